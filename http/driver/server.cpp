#include "http/driver/server.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "console/server_log.h"
#include "http/driver/io_thread.h"
#include "http/os/accept_policy.h"
#include "http/os/date.h"
#include "http/os/listen_addr.h"
#include "http/os/listener.h"
#include "http/wire/diagnostics.h"
#include "http/wire/response.h"
#include "support/error.h"

namespace http {
namespace {

constexpr auto kTemporaryFailurePause = std::chrono::seconds(1);
constexpr auto kLimitPause = std::chrono::milliseconds(100);
constexpr auto kLimitLogInterval = std::chrono::seconds(60);

// The hardware threads this process may run on: a process pinned with
// taskset gets one I/O thread per allowed CPU, not one per CPU of the machine.
unsigned hardwareThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  unsigned n = std::thread::hardware_concurrency();
  return n != 0 ? n : 1;
}

// At the limit the connection is answered 503 and closed without reading
// from it. The answer is small enough for any socket buffer, so one send.
void refuseAtLimit(int fd) {
  char date[kDateSize];
  CopyCurrentDate(date);
  std::string answer;
  AppendLimitRefusal(answer, kServerToken, std::string_view(date, kDateSize));
  (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  close(fd);
}

// Accepts until accepting fails for good, handing each connection to the
// next I/O thread in turn; returns that failure's text.
std::string acceptLoop(const ServerSettings& settings, int listenerFd, const std::vector<IoThread*>& workers,
                       std::atomic<size_t>& active) {
  const std::string display = "tcp4 " + LocalAddressText(listenerFd);
  size_t next = 0;
  bool limitLogged = false;
  auto lastLimitLog = std::chrono::steady_clock::now();
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listenerFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      std::string text = AcceptErrorText(display, err);
      AcceptFailure kind = ClassifyAcceptError(err);
      support::LogServerLine(AcceptFailureLogText(kind, text), settings.logFd);
      if (kind == AcceptFailure::kPermanent) return text;
      std::this_thread::sleep_for(kTemporaryFailurePause);
      continue;
    }
    if (active.load(std::memory_order_relaxed) >= settings.concurrency) {
      refuseAtLimit(fd);
      auto now = std::chrono::steady_clock::now();
      if (!limitLogged || now - lastLimitLog >= kLimitLogInterval) {
        support::LogServerLine(LimitRefusalLogText(settings.concurrency), settings.logFd);
        limitLogged = true;
        lastLimitLog = now;
      }
      std::this_thread::sleep_for(kLimitPause);
      continue;
    }
    active.fetch_add(1, std::memory_order_relaxed);
    if (!workers[next]->Adopt(fd, peer)) active.fetch_sub(1, std::memory_order_relaxed);
    next = (next + 1) % workers.size();
  }
}

}  // namespace

std::string Server::ListenAndServe(std::string_view addr) {
  if (std::string err = SettingsError(settings_); !err.empty()) return err;
  ResolveResult resolved = ResolveListenAddr(addr);
  if (!resolved.ok) return resolved.error;
  ListenResult listener = OpenListener(resolved.addr, ListenBacklog());
  if (listener.fd < 0) return listener.error;

  StartDateClock();
  unsigned threads = settings_.ioThreads != 0 ? settings_.ioThreads : hardwareThreads();
  // Each I/O thread has its own copy of the settings and serves until the
  // process ends; the threads are never destroyed, and nothing of this object
  // is left in them.
  auto active = std::make_shared<std::atomic<size_t>>(0);
  std::vector<IoThread*> workers;
  for (unsigned i = 0; i < threads; ++i) {
    auto* w = new IoThread(settings_, active);
    if (int err = w->Start(); err != 0) {
      delete w;
      close(listener.fd);
      return support::SysErrorText("epoll_create1", err);
    }
    workers.push_back(w);
  }

  if (listening_) listening_();
  std::string err = acceptLoop(settings_, listener.fd, workers, *active);
  close(listener.fd);
  return err;
}

}  // namespace http
