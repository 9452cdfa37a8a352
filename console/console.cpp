#include "console/console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "console/stream.h"

namespace support {
namespace {

using console_detail::Kind;
using console_detail::kOnePiece;
using console_detail::kStandardStreams;
using console_detail::StandardStream;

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

// What a thread is writing right now, in `busy`: its count of lines written
// (`lines`, in steps of kLineStep) plus, in the low bits, the exclusion's
// index + 1 while it writes a short line, kLongMark while it writes (or waits
// to write) any other line, 0 while it writes none. The count tells a line
// that has been under way for a while from another line under way by chance
// when looked at again (LongestWriteUnderWay). Only its own thread writes
// `busy` and `lines`, and each Writer sits on a cache line of its own, so the
// short path touches nothing that other short writers write. A long writer
// waits for every thread busy on its exclusion.
constexpr uint32_t kMarkBits = 7;
constexpr uint32_t kLineStep = kMarkBits + 1;
constexpr uint32_t kLongMark = kMarkBits;
static_assert(kStandardStreams + 1 < kLongMark, "a short writer's mark is no long writer's");

struct alignas(64) Writer {
  std::atomic<uint32_t> busy{0};
  uint32_t lines = 0;
  Writer* prev = nullptr;
  Writer* next = nullptr;
  // What LongestWriteUnderWay saw last, under registryLock: `busy`, and since
  // when it has been that.
  uint32_t watched = 0;
  std::chrono::steady_clock::time_point watchedSince{};

  uint32_t writing(uint32_t mark) const { return lines | mark; }
  // The line is written (or given up): the next one counts anew.
  void done() {
    lines += kLineStep;
    busy.store(lines);
  }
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
  if (own == kNotOpened) own = console_detail::OpenOwn(fd, stream);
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
void waitForShortWriters(uint32_t mark) {
  std::lock_guard<std::mutex> lock(registryLock);
  for (Writer* w = registry; w != nullptr; w = w->next) {
    for (uint32_t seen = w->busy.load(); (seen & kMarkBits) == mark; seen = w->busy.load()) w->busy.wait(seen);
  }
}

// Where one line goes: the descriptor it is written through, and for the
// standard stream it belongs to, the exclusion and the state of that stream.
struct Target {
  int fd;
  Kind kind;
  uint32_t mark;  // the exclusion's index + 1, as a busy writer shows it
  Exclusion& exclusion;
  const StandardStream* standard;  // null for a descriptor that is not a standard stream
};

// Writes the line with every other line to the exclusion held back: short
// lines wait from now on, and those already being written are waited for.
[[gnu::noinline]] void writeAlone(Writer& me, const Target& to, const char* data, size_t size) {
  me.busy.store(me.writing(kLongMark));
  {
    std::lock_guard<std::mutex> one(to.exclusion.longWriters);
    to.exclusion.held.fetch_add(1);
    waitForShortWriters(to.mark);
    writeRest(to.fd, to.kind, data, size);
    to.exclusion.release();
  }
  me.done();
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
  me.done();
  me.busy.notify_all();
}

std::atomic<void (*)()> standAsideHook{nullptr};

// A short writer that found the exclusion held (`held` threads holding it)
// stops being busy and waits until that changes. A long writer may have seen
// it busy in the moment before and be waiting for it: it is woken here.
[[gnu::noinline]] void standAside(Writer& me, Exclusion& exclusion, int held) {
  if (void (*hook)() = standAsideHook.load(std::memory_order_relaxed)) hook();
  me.busy.store(me.lines);
  me.busy.notify_all();
  exclusion.held.wait(held);
}

// A line the stream takes in one piece, written without a lock.
void writeShort(Writer& me, const Target& to, const char* data, size_t size) {
  // The flags are stored and loaded in one total order (seq_cst): either a
  // thread that holds the exclusion sees this thread busy and waits, or this
  // thread sees the exclusion held and waits for it.
  for (;;) {
    me.busy.store(me.writing(to.mark));
    const int held = to.exclusion.held.load();
    if (held == 0) break;
    standAside(me, to.exclusion, held);
  }
  ssize_t n = writePiece(to.fd, to.kind, data, size);
  if (n >= 0 && static_cast<size_t>(n) < size) {
    writeShortRest(me, to, data + n, size - static_cast<size_t>(n));
    return;
  }
  me.done();
  if (to.exclusion.held.load() != 0) me.busy.notify_all();
}

// Where this thread writes a line to `fd`.
Target lineTarget(ThreadWriter& thread, int fd) {
  if (fd < 0 || fd >= kStandardStreams) {
    return Target{fd, Kind::kShared, kStandardStreams + 1, exclusions[kStandardStreams], nullptr};
  }
  StandardStream& standard = console_detail::StandardStreamOf(fd);
  return Target{ownTarget(thread, fd, standard), standard.kind, static_cast<uint32_t>(standard.exclusion + 1),
                exclusions[standard.exclusion], &standard};
}

void writeLine(int fd, const char* data, size_t size) {
  ThreadWriter& thread = threadWriter();
  const Target to = lineTarget(thread, fd);
  const size_t onePiece = to.standard != nullptr ? to.standard->onePiece : kOnePiece;
  if (size <= onePiece) {
    writeShort(thread.writer, to, data, size);
  } else {
    writeAlone(thread.writer, to, data, size);
  }
}

}  // namespace

std::chrono::nanoseconds LongestWriteUnderWay(std::chrono::steady_clock::time_point now) {
  std::chrono::nanoseconds longest{0};
  std::lock_guard<std::mutex> lock(registryLock);
  for (Writer* w = registry; w != nullptr; w = w->next) {
    const uint32_t seen = w->busy.load(std::memory_order_relaxed);
    if (seen != w->watched || (seen & kMarkBits) == 0) {
      w->watched = seen;
      w->watchedSince = now;
      continue;
    }
    longest = std::max(longest, now - w->watchedSince);
  }
  return longest;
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
