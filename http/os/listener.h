#pragma once
// Opening the listening socket, and the backlog it is given.

#include <string>

#include "http/os/listen_addr.h"

namespace http {

struct ListenResult {
  int fd;  // the listening socket, or -1
  // When fd is -1, the whole error text, such as
  // "listen tcp4 127.0.0.1:80: bind: permission denied".
  std::string error;
};

// Opens a blocking IPv4 TCP socket with close-on-exec and address reuse, binds
// it to `addr` and listens with `backlog`. The caller owns the descriptor.
// Every socket accepted from it has no-delay and keep-alive probes after 15
// idle seconds, every 15 seconds (inherited from the listener).
[[nodiscard]] ListenResult OpenListener(const ListenAddr& addr, int backlog);

// The number in `path`, at most 65535; 128 when the file cannot be read, does
// not begin with a number, or holds 0.
int ListenBacklog(const char* path = "/proc/sys/net/core/somaxconn");

// Sends at once what sends with MSG_MORE left held in an accepted socket. A
// socket of another kind holds nothing back and is left as it is.
void PushHeldOutput(int fd);

}  // namespace http
