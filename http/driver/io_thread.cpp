#include "http/driver/io_thread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include "console/server_log.h"
#include "http/machine/connection_driver.h"
#include "http/os/date.h"
#include "http/os/listen_addr.h"
#include "http/os/listener.h"
#include "http/os/socket_close.h"
#include "http/wire/diagnostics.h"
#include "support/error.h"

namespace http {

// What the thread keeps of a connection: its socket, its peer, its place in
// the thread's list and the protocol machine. An idle connection holds
// nothing more: the fields are packed into one 72-byte slot of the thread's
// pool.
struct IoThread::Conn {
  static constexpr uint32_t kNotTaken = ~uint32_t{0};
  Conn* next = nullptr;       // the link of the stack that hands it over (adopted_)
  int fd = -1;                // -1 once closed
  uint32_t slot = kNotTaken;  // in conns_, once the thread has taken it in
  uint32_t peerAddr = 0;      // network order
  uint16_t peerPort = 0;      // network order
  Connection machine;
  static_assert(ServerSettings::kMaxConcurrency < kNotTaken, "a connection's place must fit its 32 bits");

  sockaddr_in Peer() const {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = peerAddr;
    peer.sin_port = peerPort;
    return peer;
  }
};

namespace {

// The line about a connection that ends with an error names both its ends.
class ConnDiagnostics final : public DiagnosticsWriter {
 public:
  ConnDiagnostics(int fd, const sockaddr_in& peer, int logFd) : fd_(fd), peer_(peer), logFd_(logFd) {}
  void ServeError(std::string_view error) override {
    support::LogServerLine(ServeErrorLine(LocalAddressText(fd_), AddressText(peer_), error), logFd_);
  }

 private:
  int fd_;
  sockaddr_in peer_;
  int logFd_;
};

// A connection's socket and its registration in the thread's epoll set.
class SocketPort {
 public:
  SocketPort(int fd, EventLoop& loop, void* owner) : fd_(fd), loop_(loop), owner_(owner) {}

  IoResult Receive(char* into, size_t size) { return result(recv(fd_, into, size, 0)); }
  IoResult Send(std::string_view bytes, bool more) {
    return result(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0)));
  }
  void Push() { PushHeldOutput(fd_); }
  int Watch(bool write) { return loop_.Modify(fd_, owner_, !write, write); }
  void Close() {
    // Out of the set before the descriptor goes: the open file may outlive
    // it (a tool reading /proc/PID/fd, a duplicate), and its events with it.
    (void)loop_.Remove(fd_);
    DrainAndClose(fd_);
  }

 private:
  static IoResult result(ssize_t n) { return n >= 0 ? IoResult{static_cast<size_t>(n), 0} : IoResult{0, errno}; }
  int fd_;
  EventLoop& loop_;
  void* owner_;
};
static_assert(Port<SocketPort>);

}  // namespace

IoThread::IoThread(ServerSettings settings, std::shared_ptr<std::atomic<size_t>> active)
    : settings_(std::move(settings)), active_(std::move(active)) {}

IoThread::~IoThread() {
  Stop();
  // The loop frees its closed connections after each batch, so none is left
  // but those still open and those not yet taken in.
  takeAdopted();
  for (Conn* c : conns_) {
    ConnDiagnostics diagnostics(c->fd, c->Peer(), settings_.logFd);
    ConnectionEnv env{settings_, ctx_, pools_, CopyCurrentDate, diagnostics};
    SocketPort port(c->fd, loop_, c);
    c->machine.Close(env);
    port.Close();
    active_->fetch_sub(1, std::memory_order_relaxed);
    connMemory_.Delete(c);
  }
}

int IoThread::Start() {
  if (int err = loop_.Error(); err != 0) return err;
  StartDateClock();
  thread_ = std::thread([this] { run(); });
  return 0;
}

void IoThread::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true, std::memory_order_release);
  loop_.Wake();
  thread_.join();
}

bool IoThread::Adopt(int fd, const sockaddr_in& peer) {
  static_assert(sizeof(void*) != 8 || sizeof(Conn) <= 72, "an idle connection grew past its 72-byte slot");
  Conn* c = connMemory_.New();
  c->fd = fd;
  c->peerAddr = peer.sin_addr.s_addr;
  c->peerPort = peer.sin_port;
  if (int err = loop_.Add(fd, c, true, false); err != 0) {
    support::LogServerLine(
        ServeErrorLine(LocalAddressText(fd), AddressText(peer), support::SysErrorText("epoll_ctl", err)),
        settings_.logFd);
    ::close(fd);
    connMemory_.Delete(c);
    return false;
  }
  // Its events may be handled, and it may even close, before the thread
  // takes it in; it is freed only once taken.
  adopted_.Push(c);
  return true;
}

void IoThread::takeAdopted() {
  for (Conn* c = adopted_.TakeAll(); c != nullptr;) {
    Conn* next = c->next;
    if (c->fd < 0) {
      connMemory_.Delete(c);  // closed before it was taken in
    } else {
      c->slot = static_cast<uint32_t>(conns_.size());
      conns_.push_back(c);
    }
    c = next;
  }
}

void IoThread::run() {
  constexpr size_t kMaxEvents = 256;
  FiredEvent events[kMaxEvents];
  bool waitFailed = false;
  while (!stopping_.load(std::memory_order_acquire)) {
    EventLoop::WaitResult r = loop_.Wait(events, kMaxEvents, -1);
    if (r.error != 0) {
      // Such a failure does not pass by itself: said once for a run of
      // failures, then tried again each second rather than in a spin.
      if (!waitFailed)
        support::LogServerLine(WaitFailedText(support::SysErrorText("epoll_wait", r.error)), settings_.logFd);
      waitFailed = true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    // A failure after a wait that succeeded is a new one, said again.
    waitFailed = false;
    takeAdopted();
    for (size_t i = 0; i < r.count; ++i) {
      onEvent(static_cast<Conn*>(events[i].owner), events[i].readable, events[i].writable);
    }
    // Closed connections are freed only here, so no event of this batch
    // reaches freed memory; one not yet taken in is freed when it is.
    for (Conn* c : dead_) {
      if (c->slot != Conn::kNotTaken) connMemory_.Delete(c);
    }
    dead_.clear();
  }
}

void IoThread::onEvent(Conn* c, bool readable, bool writable) {
  if (c->fd < 0) return;  // closed earlier in this batch
  ConnDiagnostics diagnostics(c->fd, c->Peer(), settings_.logFd);
  ConnectionEnv env{settings_, ctx_, pools_, CopyCurrentDate, diagnostics};
  SocketPort port(c->fd, loop_, c);
  DriveEvent(c->machine, env, port, readable, writable);
  if (c->machine.State() == ConnState::kClosed) retire(c);
}

// The driver has closed the connection's socket.
void IoThread::retire(Conn* c) {
  c->fd = -1;
  active_->fetch_sub(1, std::memory_order_relaxed);
  if (c->slot != Conn::kNotTaken) {
    Conn* last = conns_.back();
    conns_[c->slot] = last;
    last->slot = c->slot;
    conns_.pop_back();
  }
  dead_.push_back(c);
}

}  // namespace http
