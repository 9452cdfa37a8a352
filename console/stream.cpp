#include "console/stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "console/console.h"

namespace support::console_detail {
namespace {

// What a UNIX stream socket queues whole whatever any holder of it sets its
// send buffer to later: what one with the least send buffer the kernel allows
// takes whole (the kernel raises a smaller size asked for to that least). 0,
// so that every line takes the exclusion, when no scratch socket can be had.
size_t leastUnixStreamWholeWrite() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int least = 0;
  const size_t whole =
      ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &least, sizeof least) == 0 ? UnixStreamWholeWrite(fds[0]) : 0;
  ::close(fds[0]);
  ::close(fds[1]);
  return whole;
}

// The longest line written to a socket without the exclusion: what the
// kernel queues whole or not at all now and after any later change of the
// send buffer, within kOnePiece; 0 (every line takes the exclusion) for a
// socket that may take a write in pieces of any size, such as TCP. The bound
// is read once: a blocking send cut into pieces still returns the full count,
// so a shrunk buffer would not show itself by a short write.
size_t socketOnePiece(int fd) {
  const size_t now = UnixStreamWholeWrite(fd);
  return now == 0 ? 0 : std::min({kOnePiece, now, leastUnixStreamWholeWrite()});
}

StandardStream standardStreams[kStandardStreams];
std::once_flag standardOnce;
std::atomic<bool> standardExamined{false};

// A stream whose every write lands whole and in place through any
// description of it: a pipe or FIFO, a terminal or /dev/null, a regular file
// opened for appending. A file without O_APPEND must keep its one shared
// offset, a socket cannot be reopened, and other devices may act on an open.
bool ownDescriptionsKeepLines(int fd, const struct stat& st, int statusFlags) {
  if (S_ISFIFO(st.st_mode)) return true;
  if (S_ISCHR(st.st_mode)) return st.st_rdev == makedev(1, 3) || ::isatty(fd) == 1;
  return S_ISREG(st.st_mode) && (statusFlags & O_APPEND) != 0;
}

void examine(int fd, StandardStream& stream) {
  struct stat st {};
  const int statusFlags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || statusFlags < 0) return;
  stream.known = true;
  stream.dev = st.st_dev;
  stream.ino = st.st_ino;
  stream.rdev = st.st_rdev;
  if (S_ISSOCK(st.st_mode)) {
    stream.kind = Kind::kSocket;
    stream.onePiece = socketOnePiece(fd);
  } else if ((statusFlags & O_ACCMODE) != O_RDONLY && ownDescriptionsKeepLines(fd, st, statusFlags)) {
    stream.kind = Kind::kOwn;
    // No controlling terminal is gained by the open, and it does not wait for
    // a reader of a FIFO: without one it fails and the shared descriptor
    // serves (where the line ends the process as it should).
    stream.ownFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (statusFlags & (O_APPEND | O_SYNC | O_DSYNC));
  }
}

void examineStandardStreams() {
  for (int fd = 0; fd < kStandardStreams; ++fd) {
    StandardStream& stream = standardStreams[fd];
    examine(fd, stream);
    stream.exclusion = fd;
    for (int before = 0; before < fd; ++before) {
      const StandardStream& other = standardStreams[before];
      if (stream.known && other.known && stream.dev == other.dev && stream.ino == other.ino) {
        stream.exclusion = other.exclusion;
        break;
      }
    }
  }
  standardExamined.store(true, std::memory_order_release);
}

}  // namespace

StandardStream& StandardStreamOf(int fd) {
  if (!standardExamined.load(std::memory_order_acquire)) std::call_once(standardOnce, examineStandardStreams);
  return standardStreams[fd];
}

int OpenOwn(int fd, const StandardStream& stream) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = ::open(path, stream.ownFlags);
  if (own < 0) return -1;
  struct stat st {};
  const int statusFlags = ::fcntl(own, F_GETFL);
  // The same object, and writes that wait while it is full.
  if (::fstat(own, &st) != 0 || st.st_dev != stream.dev || st.st_ino != stream.ino || st.st_rdev != stream.rdev ||
      statusFlags < 0 || ::fcntl(own, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
    ::close(own);
    return -1;
  }
  return own;
}

}  // namespace support::console_detail

namespace support {

size_t UnixStreamWholeWrite(int fd) {
  int domain = 0, type = 0, sendBuffer = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) return 0;
  size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return 0;
  size = sizeof sendBuffer;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size) != 0) return 0;
  // The kernel queues a write as buffers of up to half the send buffer less
  // 64 bytes, and of at most one head and 32 KiB of pages; it waits for room
  // for a buffer before it queues any of it.
  constexpr int kPerBuffer = 64;
  constexpr int kPagesPerBuffer = 32768;
  return static_cast<size_t>(std::clamp(sendBuffer / 2 - kPerBuffer, 0, kPagesPerBuffer));
}

}  // namespace support
