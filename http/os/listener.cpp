#include "http/os/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/error.h"

namespace http {
namespace {

constexpr int kDefaultBacklog = 128;
constexpr int kMaxBacklog = 65535;

// Closes `fd` (if open) and returns "listen tcp4 <display>: <call>: <errno text>".
ListenResult failure(int fd, const ListenAddr& addr, const char* call) {
  int err = errno;
  if (fd >= 0) close(fd);
  std::string error = "listen tcp4 ";
  error.append(addr.display).append(": ").append(support::SysErrorText(call, err));
  return {-1, std::move(error)};
}

constexpr int kKeepAliveSeconds = 15;

// The options every connection is served with: no delay, and keep-alive
// probes after 15 idle seconds, every 15 seconds. Set on the listener, they
// are inherited by every socket it accepts, so accepting costs no call for
// them. A failure costs nothing but the option: connections are served all
// the same.
void setConnectionOptions(int fd) {
  int on = 1;
  int seconds = kKeepAliveSeconds;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

void PushHeldOutput(int fd) {
  // Setting no-delay, which the socket has already, sends what is held.
  int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ListenResult OpenListener(const ListenAddr& addr, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(fd, addr, "socket");
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failure(fd, addr, "setsockopt");
  setConnectionOptions(fd);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr.addr), sizeof addr.addr) != 0) {
    return failure(fd, addr, "bind");
  }
  if (listen(fd, backlog) != 0) return failure(fd, addr, "listen");
  return {fd, {}};
}

int ListenBacklog(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kDefaultBacklog;
  char text[32];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  close(fd);
  long value = 0;
  bool digits = false;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    digits = true;
    if (value <= kMaxBacklog) value = value * 10 + (text[i] - '0');
  }
  if (!digits || value == 0) return kDefaultBacklog;
  return value > kMaxBacklog ? kMaxBacklog : static_cast<int>(value);
}

}  // namespace http
