#include "http/io_thread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "http/os/date.h"
#include "http/os/listen_addr.h"
#include "http/os/socket_close.h"
#include "http/wire/diagnostics.h"
#include "support/error.h"
#include "support/server_log.h"

namespace http {

// What the thread keeps of a connection: its socket, its peer, whether the
// socket is watched for writability instead of readability, and the protocol
// machine. An idle connection holds nothing more.
struct IoThread::Conn {
  int fd = -1;
  bool watchingWrite = false;
  sockaddr_in peer{};
  Connection machine;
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
  const sockaddr_in& peer_;
  int logFd_;
};

}  // namespace

IoThread::IoThread(ServerSettings settings, std::shared_ptr<std::atomic<size_t>> active)
    : settings_(std::move(settings)), active_(std::move(active)) {}

int IoThread::Start() {
  if (int err = loop_.Error(); err != 0) return err;
  std::thread([this] { run(); }).detach();
  return 0;
}

bool IoThread::Adopt(int fd, const sockaddr_in& peer) {
  Conn* c = new Conn;
  c->fd = fd;
  c->peer = peer;
  if (int err = loop_.Add(fd, c, true, false); err != 0) {
    support::LogServerLine(ServeErrorLine(LocalAddressText(fd), AddressText(peer), support::SysErrorText("epoll_ctl", err)),
                           settings_.logFd);
    ::close(fd);
    delete c;
    return false;
  }
  return true;
}

void IoThread::run() {
  constexpr size_t kMaxEvents = 256;
  FiredEvent events[kMaxEvents];
  bool waitFailed = false;
  for (;;) {
    EventLoop::WaitResult r = loop_.Wait(events, kMaxEvents, -1);
    if (r.error != 0) {
      // Such a failure does not pass by itself: said once, then tried again
      // each second rather than in a spin.
      if (!waitFailed) support::LogServerLine(WaitFailedText(support::SysErrorText("epoll_wait", r.error)), settings_.logFd);
      waitFailed = true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    const size_t n = r.count;
    for (size_t i = 0; i < n; ++i) {
      onEvent(static_cast<Conn*>(events[i].owner), events[i].readable, events[i].writable);
    }
    // Closed connections are freed only here, so no code on the way out of an
    // event handler touches freed memory.
    for (Conn* c : dead_) delete c;
    dead_.clear();
  }
}

void IoThread::onEvent(Conn* c, bool readable, bool writable) {
  if (c->fd < 0) return;
  ConnDiagnostics diagnostics(c->fd, c->peer, settings_.logFd);
  ConnectionEnv env{settings_, ctx_, pools_, CopyCurrentDate, diagnostics};
  if (c->watchingWrite) {
    if (writable) perform(c, env, Next::kSend);
    return;
  }
  if (readable) onReadable(c, env);
}

void IoThread::onReadable(Conn* c, ConnectionEnv& env) {
  char* space = c->machine.ReadSpace(env);
  ssize_t n;
  do {
    n = recv(c->fd, space, c->machine.ReadSpaceSize(env), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    perform(c, env, c->machine.OnReceived(env, static_cast<size_t>(n)));
    return;
  }
  if (n == 0) {
    perform(c, env, c->machine.OnPeerClosed(env));
    return;
  }
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    c->machine.ReleaseIfIdle(env);
    return;
  }
  perform(c, env, c->machine.OnReadFailed(env, err));
}

// Carries out the machine's decisions until it waits for the peer.
void IoThread::perform(Conn* c, ConnectionEnv& env, Next next) {
  for (;;) {
    switch (next) {
      case Next::kRead:
        (void)watch(c, env, false);
        return;
      case Next::kClose:
        close(c, env);
        return;
      case Next::kSend:
        switch (flush(c, env, next)) {
          case FlushResult::kAllSent:
            break;  // `next` is the machine's decision once all was taken
          case FlushResult::kWouldBlock:
            // The peer does not take our output: read nothing until it does.
            (void)watch(c, env, true);
            return;
          case FlushResult::kFailed:
            close(c, env);
            return;
        }
        break;
    }
  }
}

// Sends the machine's pending output, reporting each part taken.
IoThread::FlushResult IoThread::flush(Conn* c, ConnectionEnv& env, Next& next) {
  while (next == Next::kSend) {
    std::string_view out = c->machine.PendingOutput();
    ssize_t n = send(c->fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      next = c->machine.OnSent(env, static_cast<size_t>(n));
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return FlushResult::kWouldBlock;
    logSysError(env, "write", err);
    return FlushResult::kFailed;
  }
  return FlushResult::kAllSent;
}

// Watches the socket for writability (only) or readability (only). A failed
// change closes the connection and returns false.
bool IoThread::watch(Conn* c, ConnectionEnv& env, bool write) {
  if (c->watchingWrite == write) return true;
  c->watchingWrite = write;
  if (loop_.Modify(c->fd, c, !write, write) != 0) {
    close(c, env);
    return false;
  }
  return true;
}

void IoThread::close(Conn* c, ConnectionEnv& env) {
  c->machine.Close(env);
  // Out of the set before the descriptor goes: the open file may outlive it.
  (void)loop_.Remove(c->fd);
  DrainAndClose(c->fd);
  c->fd = -1;
  active_->fetch_sub(1, std::memory_order_relaxed);
  dead_.push_back(c);
}

void IoThread::logSysError(ConnectionEnv& env, const char* call, int err) {
  // The ordinary ways a peer goes away are decided before any text is made.
  if (IsQuietErrno(err)) return;
  env.diagnostics.ServeError(support::SysErrorText(call, err));
}

}  // namespace http
