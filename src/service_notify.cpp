#include "src/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::string_view kReady = "READY=1";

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

void NotifyReady(std::string_view socketName) {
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
  // Without waiting: a manager that has stopped reading keeps its queue full,
  // and a send that waited for room would hold back the first accept.
  (void)sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
               len);
  close(fd);
}
