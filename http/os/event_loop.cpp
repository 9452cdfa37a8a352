#include "http/os/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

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

EventLoop::EventLoop() : epfd_(epoll_create1(EPOLL_CLOEXEC)), createError_(epfd_ < 0 ? errno : 0) {}

EventLoop::~EventLoop() {
  if (epfd_ >= 0) close(epfd_);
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
  if (n < 0) return {0, errno};
  for (int i = 0; i < n; ++i) {
    uint32_t e = fired[i].events;
    bool failed = (e & (EPOLLERR | EPOLLHUP)) != 0;
    events[i].owner = fired[i].data.ptr;
    events[i].readable = failed || (e & (EPOLLIN | EPOLLRDHUP)) != 0;
    events[i].writable = failed || (e & EPOLLOUT) != 0;
  }
  return {static_cast<size_t>(n), 0};
}

}  // namespace http
