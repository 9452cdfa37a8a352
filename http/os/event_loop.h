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
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool Ok() const { return epfd_ >= 0; }
  // Each returns the errno of a failed epoll_ctl, or 0.
  [[nodiscard]] int Add(int fd, void* owner, bool read, bool write);
  [[nodiscard]] int Modify(int fd, void* owner, bool read, bool write);
  // Waits for events, retrying EINTR; fills at most `max` and returns how many.
  size_t Wait(FiredEvent* events, size_t max, int timeoutMs);

 private:
  int epfd_;
};

}  // namespace http
