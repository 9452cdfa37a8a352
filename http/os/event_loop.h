#pragma once
// A small level-triggered epoll loop: one per I/O thread. The only file that
// includes <sys/epoll.h>.

#include <cstddef>

namespace http {

struct FiredEvent {
  void* owner;  // what was registered with the descriptor
  bool readable;
  bool writable;  // errors and hang-ups count as both, so the normal read and write paths find them
};

class EventLoop {
 public:
  EventLoop();  // Error() tells whether it could be made
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The errno of the failed epoll_create1 or eventfd, or 0.
  int Error() const { return createError_; }
  // Each returns the errno of a failed epoll_ctl, or 0.
  [[nodiscard]] int Add(int fd, void* owner, bool read, bool write);
  [[nodiscard]] int Modify(int fd, void* owner, bool read, bool write);
  // Takes `fd` out of the set. REQUIRES: called before `fd` is closed: epoll
  // watches the open file, and a file held open elsewhere for a moment (a
  // tool reading /proc/PID/fd, a duplicate) would keep a closed descriptor's
  // registration, and its owner, alive.
  [[nodiscard]] int Remove(int fd);

  // Makes a Wait in progress, or the next one, return with `woken` set. Any
  // thread may call it.
  void Wake();

  struct WaitResult {
    size_t count;  // events filled in
    int error;     // the errno of a failed wait (never EINTR), or 0
    bool woken;    // Wake() was called since the last wait that said so
  };
  // Waits for events, retrying EINTR; fills at most `max`.
  WaitResult Wait(FiredEvent* events, size_t max, int timeoutMs);

 private:
  int epfd_;
  int wakeFd_;
  int createError_;
};

}  // namespace http
