#include "http/os/socket_close.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace http {

void DrainAndClose(int fd) { DrainAndClose(fd, recv); }

void DrainAndClose(int fd, DrainReceive receive) {
  // Bounded: a peer that keeps sending gets its reset after 64 KiB. An
  // interruption does not end the drain: bytes left unread make the close a
  // reset, which can destroy an answer the peer has not read yet. A storm of
  // them does, after 16, so that a close never spins.
  char sink[4096];
  for (int i = 0, interrupted = 0; i < 16;) {
    ssize_t n = receive(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      ++i;
      continue;
    }
    if (n < 0 && errno == EINTR && ++interrupted < 16) continue;
    break;
  }
  close(fd);
}

}  // namespace http
