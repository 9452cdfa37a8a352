#include "http/os/socket_close.h"

#include <sys/socket.h>
#include <unistd.h>

namespace http {

void DrainAndClose(int fd) {
  // Bounded: a peer that keeps sending gets its reset after 64 KiB.
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  close(fd);
}

}  // namespace http
