#include "http/os/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace http {
namespace {

// The peer's half-close is watched only with read interest: level-triggered,
// it would otherwise be reported on every wait while we wait to write.
uint32_t interest(bool read, bool write) {
  uint32_t events = 0;
  if (read) events |= EPOLLIN | EPOLLRDHUP;
  if (write) events |= EPOLLOUT;
  return events;
}

int control(int epfd, int op, int fd, void* owner, bool read, bool write) {
  epoll_event ev{};
  ev.events = interest(read, write);
  ev.data.ptr = owner;
  return epoll_ctl(epfd, op, fd, &ev) == 0 ? 0 : errno;
}

}  // namespace

// The wake-up descriptor is registered with a null owner, which no
// connection has.
EventLoop::EventLoop() : epfd_(epoll_create1(EPOLL_CLOEXEC)), wakeFd_(-1), createError_(0) {
  if (epfd_ < 0) {
    createError_ = errno;
    return;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    createError_ = errno;
  } else if (int err = Add(wakeFd_, nullptr, true, false); err != 0) {
    createError_ = err;
  }
}

EventLoop::~EventLoop() {
  if (wakeFd_ >= 0) close(wakeFd_);
  if (epfd_ >= 0) close(epfd_);
}

void EventLoop::Wake() {
  const uint64_t one = 1;
  // A full counter still wakes the loop; nothing else can fail here.
  (void)!write(wakeFd_, &one, sizeof one);
}

int EventLoop::Add(int fd, void* owner, bool read, bool write) {
  return control(epfd_, EPOLL_CTL_ADD, fd, owner, read, write);
}

int EventLoop::Modify(int fd, void* owner, bool read, bool write) {
  return control(epfd_, EPOLL_CTL_MOD, fd, owner, read, write);
}

int EventLoop::Remove(int fd) {
  epoll_event unused{};  // kernels before 2.6.9 required one
  return epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &unused) == 0 ? 0 : errno;
}

EventLoop::WaitResult EventLoop::Wait(FiredEvent* events, size_t max, int timeoutMs) {
  constexpr size_t kBatch = 256;
  epoll_event fired[kBatch];
  int want = static_cast<int>(max < kBatch ? max : kBatch);
  int n;
  do {
    n = epoll_wait(epfd_, fired, want, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, errno, false};
  size_t count = 0;
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    if (fired[i].data.ptr == nullptr) {
      uint64_t wakes;
      (void)!read(wakeFd_, &wakes, sizeof wakes);
      woken = true;
      continue;
    }
    uint32_t e = fired[i].events;
    bool failed = (e & (EPOLLERR | EPOLLHUP)) != 0;
    events[count].owner = fired[i].data.ptr;
    events[count].readable = failed || (e & (EPOLLIN | EPOLLRDHUP)) != 0;
    events[count].writable = failed || (e & EPOLLOUT) != 0;
    ++count;
  }
  return {count, 0, woken};
}

}  // namespace http
