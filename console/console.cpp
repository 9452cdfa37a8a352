#include "console/console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace support {
namespace {

// A pipe takes a write of up to this many bytes whole, never mixed with other
// writes; other streams take a line this short whole in practice, except a
// stream socket, which takes whole only what UnixStreamWholeWrite says.
constexpr size_t kOnePiece = PIPE_BUF;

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

// How a stream is written. Every thread that writes to the shared
// description of a stream makes the kernel take and drop a reference to that
// one description on every write, a cache line that bounces between cores;
// where the stream's semantics allow, each thread writes through a
// description of its own for the same stream instead.
enum class Kind : unsigned char {
  kShared,  // the descriptor as it is
  kSocket,  // the descriptor, with send(2): cannot be reopened
  kOwn,     // a description per thread, opened from /proc/self/fd
};

constexpr int kStandardStreams = 3;

// What the console found out about a standard stream, once, at the first line
// to any of them; published by `standardExamined`.
struct StandardStream {
  Kind kind = Kind::kShared;
  // The object the descriptor refers to; for kOwn, the one a thread's own
  // description must turn out to be.
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  int ownFlags = 0;  // for kOwn: how a thread opens its own description
  // The longest line written without the exclusion.
  size_t onePiece = kOnePiece;
  // The exclusion its long lines take: that of the first standard stream
  // that is the same object, so that after 2>&1 the long lines of standard
  // output and standard error stay apart too.
  int exclusion = 0;
};
StandardStream standardStreams[kStandardStreams];
std::once_flag standardOnce;
std::atomic<bool> standardExamined{false};

// Per exclusion: one for each standard stream, one shared by every other
// descriptor.
struct Exclusion {
  // How many threads are writing a line that the others' short lines must
  // not land in: a long line, a line to a socket that may cut it, the rest
  // of a short line taken in part. Short writers wait while it is above 0.
  std::atomic<int> held{0};
  // One long line (or line to such a socket) at a time, and one rest of a
  // short line. A thread that waits for either sleeps at once and is woken
  // alone: a spin first cost more CPU per line than it saved (bench/load,
  // TCP).
  std::mutex longWriters;
  std::mutex rests;

  // Lets the short writers go once the last holder is done: each is woken
  // once, when it can write.
  void release() {
    if (held.fetch_sub(1) == 1) held.notify_all();
  }
};
Exclusion exclusions[kStandardStreams + 1];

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

// REQUIRES: 0 <= fd < kStandardStreams.
StandardStream& standardStream(int fd) {
  if (!standardExamined.load(std::memory_order_acquire)) std::call_once(standardOnce, examineStandardStreams);
  return standardStreams[fd];
}

// This thread's own description of a standard stream of kind kOwn, or -1
// when it cannot be had and the shared descriptor serves.
int openOwn(int fd, const StandardStream& stream) {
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

// What a thread is writing right now: the exclusion's index + 1 while it
// writes a short line, else 0. Only its own thread writes it, and each sits on a cache
// line of its own, so the short path touches nothing that other short writers
// write. A long writer waits for every thread busy on its exclusion.
struct alignas(64) Writer {
  std::atomic<int> busy{0};
  Writer* prev = nullptr;
  Writer* next = nullptr;
};

// Every thread that has written a line, for long writers to wait on. The lock
// is taken when a thread writes its first line or ends, and by long writers.
std::mutex registryLock;
Writer* registry = nullptr;

// The thread's console state: its flag, and its own descriptions of the
// standard streams (kNotOpened until its first line to one, then a descriptor
// or -1), closed when the thread ends.
constexpr int kNotOpened = -2;
struct ThreadWriter {
  Writer writer;
  int own[kStandardStreams] = {kNotOpened, kNotOpened, kNotOpened};

  ThreadWriter() {
    std::lock_guard<std::mutex> lock(registryLock);
    writer.next = registry;
    if (registry != nullptr) registry->prev = &writer;
    registry = &writer;
  }
  ~ThreadWriter() {
    for (int fd : own) {
      if (fd >= 0) ::close(fd);
    }
    std::lock_guard<std::mutex> lock(registryLock);
    if (writer.prev != nullptr) writer.prev->next = writer.next;
    if (writer.next != nullptr) writer.next->prev = writer.prev;
    if (registry == &writer) registry = writer.next;
  }
};

ThreadWriter& threadWriter() {
  thread_local ThreadWriter w;
  return w;
}

// The descriptor this thread writes a line for the standard stream `fd`
// through.
int ownTarget(ThreadWriter& thread, int fd, const StandardStream& stream) {
  if (stream.kind != Kind::kOwn) return fd;
  int& own = thread.own[fd];
  if (own == kNotOpened) own = openOwn(fd, stream);
  return own >= 0 ? own : fd;
}

// The broken-pipe signal's default action, for a write to a pipe without a
// reader that did not end the process itself (the signal was ignored or
// blocked, or the process is the first of its PID namespace).
[[noreturn]] void endByBrokenPipe() {
  // The first process of a PID namespace is not sent a signal whose action
  // is default, its own included: it ends with the status the signal gives.
  if (::getpid() == 1) ::_exit(128 + SIGPIPE);
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  raise(SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipeSignal, nullptr);
  for (;;) pause();
}

// Waits until `fd` may take more bytes. False when it never will.
bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) return (p.revents & POLLNVAL) == 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Decides on a write to `fd` that failed with errno: true when it is to be
// made again (it was interrupted, or the full stream has room now), false when
// the line is given up. A write to a pipe whose reader has gone ends the
// process. Out of line, as are the other paths that fail or wait, so that
// the short line's write, which every request makes, carries none of them.
[[gnu::noinline]] bool retryWrite(int fd, Kind kind) {
  switch (errno) {
    case EINTR:
      return true;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return waitWritable(fd);
    case EPIPE:
      // write(2) fails so only on a pipe (or a socket, which has raised the
      // signal already) whose reader has gone.
      if (kind != Kind::kSocket) endByBrokenPipe();
      return false;
    default:
      return false;
  }
}

// One write of up to `size` bytes, waiting while the stream is full. Returns
// the number of bytes written, or -1 when the write failed. A socket is sent
// to without the broken-pipe signal: a peer that has gone fails the write.
ssize_t writePiece(int fd, Kind kind, const char* data, size_t size) {
  for (;;) {
    ssize_t n = kind == Kind::kSocket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n >= 0) return n;
    if (!retryWrite(fd, kind)) return -1;
  }
}

void writeRest(int fd, Kind kind, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = writePiece(fd, kind, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Waits until no other thread is writing a short line under the exclusion
// `mark` names. REQUIRES: the caller has raised that exclusion's `held`.
void waitForShortWriters(int mark) {
  std::lock_guard<std::mutex> lock(registryLock);
  for (Writer* w = registry; w != nullptr; w = w->next) {
    while (w->busy.load() == mark) w->busy.wait(mark);
  }
}

// Where one line goes: the descriptor it is written through, and for the
// standard stream it belongs to, the exclusion and the state of that stream.
struct Target {
  int fd;
  Kind kind;
  int mark;  // the exclusion's index + 1, as a busy writer shows it
  Exclusion& exclusion;
  const StandardStream* standard;  // null for a descriptor that is not a standard stream
};

// Writes the line with every other line to the exclusion held back: short
// lines wait from now on, and those already being written are waited for.
[[gnu::noinline]] void writeAlone(const Target& to, const char* data, size_t size) {
  std::lock_guard<std::mutex> one(to.exclusion.longWriters);
  to.exclusion.held.fetch_add(1);
  waitForShortWriters(to.mark);
  writeRest(to.fd, to.kind, data, size);
  to.exclusion.release();
}

// The rest of a short line that the kernel took only in part (a signal, a file
// size limit, a descriptor that is not a standard stream), written at once.
// This thread stays busy until it is written, so a long writer keeps waiting
// for it, and raising `held` makes the lines that start from now on wait too.
// It waits only for the rest of another line taken in part, never for a long
// writer, so no two threads wait for each other.
[[gnu::noinline]] void writeShortRest(Writer& me, const Target& to, const char* data, size_t size) {
  Exclusion& exclusion = to.exclusion;
  exclusion.held.fetch_add(1);
  {
    std::lock_guard<std::mutex> one(exclusion.rests);
    writeRest(to.fd, to.kind, data, size);
  }
  exclusion.release();
  me.busy.store(0);
  me.busy.notify_all();
}

std::atomic<void (*)()> standAsideHook{nullptr};

// A short writer that found the exclusion held (`held` threads holding it)
// stops being busy and waits until that changes. A long writer may have seen
// it busy in the moment before and be waiting for it: it is woken here.
[[gnu::noinline]] void standAside(Writer& me, Exclusion& exclusion, int held) {
  if (void (*hook)() = standAsideHook.load(std::memory_order_relaxed)) hook();
  me.busy.store(0);
  me.busy.notify_all();
  exclusion.held.wait(held);
}

// A line the stream takes in one piece, written without a lock.
void writeShort(Writer& me, const Target& to, const char* data, size_t size) {
  // The flags are stored and loaded in one total order (seq_cst): either a
  // thread that holds the exclusion sees this thread busy and waits, or this
  // thread sees the exclusion held and waits for it.
  for (;;) {
    me.busy.store(to.mark);
    const int held = to.exclusion.held.load();
    if (held == 0) break;
    standAside(me, to.exclusion, held);
  }
  ssize_t n = writePiece(to.fd, to.kind, data, size);
  if (n >= 0 && static_cast<size_t>(n) < size) {
    writeShortRest(me, to, data + n, size - static_cast<size_t>(n));
    return;
  }
  me.busy.store(0);
  if (to.exclusion.held.load() != 0) me.busy.notify_all();
}

// Where this thread writes a line to `fd`.
Target lineTarget(ThreadWriter& thread, int fd) {
  if (fd < 0 || fd >= kStandardStreams) {
    return Target{fd, Kind::kShared, kStandardStreams + 1, exclusions[kStandardStreams], nullptr};
  }
  StandardStream& standard = standardStream(fd);
  return Target{ownTarget(thread, fd, standard), standard.kind, standard.exclusion + 1, exclusions[standard.exclusion],
                &standard};
}

void writeLine(int fd, const char* data, size_t size) {
  ThreadWriter& thread = threadWriter();
  const Target to = lineTarget(thread, fd);
  const size_t onePiece = to.standard != nullptr ? to.standard->onePiece : kOnePiece;
  if (size <= onePiece) {
    writeShort(thread.writer, to, data, size);
  } else {
    writeAlone(to, data, size);
  }
}

}  // namespace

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

void SetStandAsideHookForTests(void (*hook)()) { standAsideHook.store(hook, std::memory_order_relaxed); }

void ConsoleLine::Write() {
  const std::string_view line = text_.Finish();
  writeLine(fd_, line.data(), line.size());
}

void WriteWhole(int fd, std::string_view text) { ConsoleLine(fd).Add(text).Write(); }

void WriteLines(int fd, std::string_view lines) {
  if (!lines.empty()) writeLine(fd, lines.data(), lines.size());
}

}  // namespace support
