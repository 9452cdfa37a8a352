#include "src/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "console/console.h"

namespace {

constexpr std::string_view kReady = "READY=1";
constexpr std::string_view kWatchdog = "WATCHDOG=1";

// Sends `notice` to the manager's socket. Without waiting: a manager that has
// stopped reading keeps its queue full, and a send that waited for room would
// hold back the first accept or the next watchdog check.
void notify(std::string_view socketName, std::string_view notice) {
  if (socketName.empty()) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketName.data(), socketName.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
  if (socketName.front() == '@') {
    addr.sun_path[0] = '\0';
  } else {
    len += 1;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)sendto(fd, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
               len);
  close(fd);
}

// The environment variable `name` as a whole positive number, or 0.
unsigned long long positiveFromEnvironment(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called before any thread starts.
  const char* value = std::getenv(name);
  if (value == nullptr) return 0;
  const std::string_view text(value);
  unsigned long long number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return number;
}

}  // namespace

std::string NotifySocketFromEnvironment() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called before any thread starts.
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return {};
  std::string_view name(value);
  if (name.size() < 2 || (name.front() != '/' && name.front() != '@')) return {};
  // A path keeps its terminating NUL inside sun_path; an abstract name needs no NUL.
  if (name.size() + (name.front() == '/' ? 1 : 0) > sizeof(sockaddr_un::sun_path)) return {};
  return std::string(name);
}

void NotifyReady(std::string_view socketName) { notify(socketName, kReady); }

std::chrono::microseconds WatchdogIntervalFromEnvironment() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called before any thread starts.
  if (std::getenv("WATCHDOG_PID") != nullptr &&
      positiveFromEnvironment("WATCHDOG_PID") != static_cast<unsigned long long>(getpid())) {
    return {};
  }
  const unsigned long long usec = positiveFromEnvironment("WATCHDOG_USEC");
  // Beyond a year is no interval a manager means; it would overflow below.
  if (usec > 365ULL * 24 * 3600 * 1000000) return {};
  return std::chrono::microseconds(usec);
}

void StartWatchdog(std::string socketName, std::chrono::microseconds interval) {
  if (socketName.empty() || interval <= std::chrono::microseconds::zero()) return;
  std::thread([socketName = std::move(socketName), interval] {
    const auto step = std::max<std::chrono::microseconds>(interval / 4, std::chrono::milliseconds(1));
    for (auto next = std::chrono::steady_clock::now();; next += step) {
      std::this_thread::sleep_until(next);
      const auto now = std::chrono::steady_clock::now();
      if (support::LongestWriteUnderWay(now) <= interval / 2) notify(socketName, kWatchdog);
      // After the process was stopped, the missed checks are not made up for.
      if (next + step < now) next = now;
    }
  }).detach();
}
