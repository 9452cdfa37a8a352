#include "support/console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace support {
namespace {

// A pipe takes a write of up to this many bytes whole, never mixed with other
// writes; other streams take a line this short whole in practice.
constexpr size_t kOnePiece = PIPE_BUF;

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
  // not land in: a long line, a line to a socket, the rest of a short line
  // taken in part. Short writers wait while it is above 0.
  std::atomic<int> held{0};
  std::mutex longWriters;  // one long line (or line to a socket) at a time
  std::mutex rests;        // one rest of a short line at a time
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
const StandardStream& standardStream(int fd) {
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
int target(ThreadWriter& thread, int fd, const StandardStream& stream) {
  if (stream.kind != Kind::kOwn) return fd;
  int& own = thread.own[fd];
  if (own == kNotOpened) own = openOwn(fd, stream);
  return own >= 0 ? own : fd;
}

// The buffer of the thread's last console line, kept for its next one so that
// a line costs no allocation once the thread has written one as long. A line
// takes it while it is built and gives it back once written; a line built
// meanwhile on the same thread (a diagnostic written while another line is
// half built) finds it taken and grows one of its own.
std::string& spareLineBuffer() {
  thread_local std::string spare;
  return spare;
}

std::string takeLineBuffer() {
  std::string buffer;
  buffer.swap(spareLineBuffer());
  buffer.clear();
  return buffer;
}

void giveBackLineBuffer(std::string& buffer) {
  if (buffer.capacity() > spareLineBuffer().capacity()) spareLineBuffer().swap(buffer);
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

// Writes the line with every other line to the exclusion held back: short
// lines wait from now on, and those already being written are waited for.
[[gnu::noinline]] void writeAlone(int fd, Kind kind, int mark, Exclusion& exclusion, const char* data, size_t size) {
  std::lock_guard<std::mutex> one(exclusion.longWriters);
  exclusion.held.fetch_add(1);
  waitForShortWriters(mark);
  writeRest(fd, kind, data, size);
  exclusion.held.fetch_sub(1);
  exclusion.held.notify_all();
}

// The rest of a short line that the kernel took only in part (a signal, a file
// size limit, a socket that is not a standard stream), written at once. This
// thread stays busy until it is written, so a long writer keeps waiting for
// it, and raising `held` makes the lines that start from now on wait too. It
// waits only for the rest of another line taken in part, never for a long
// writer, so no two threads wait for each other.
[[gnu::noinline]] void writeShortRest(Writer& me, int fd, Kind kind, Exclusion& exclusion, const char* data,
                                      size_t size) {
  exclusion.held.fetch_add(1);
  {
    std::lock_guard<std::mutex> one(exclusion.rests);
    writeRest(fd, kind, data, size);
  }
  exclusion.held.fetch_sub(1);
  exclusion.held.notify_all();
  me.busy.store(0);
  me.busy.notify_all();
}

// A short writer that found the exclusion held (`held` threads holding it)
// stops being busy and waits until that changes.
[[gnu::noinline]] void standAside(Writer& me, Exclusion& exclusion, int held) {
  me.busy.store(0);
  me.busy.notify_all();
  exclusion.held.wait(held);
}

// A line of up to kOnePiece bytes, written without a lock.
void writeShort(Writer& me, int fd, Kind kind, int mark, Exclusion& exclusion, const char* data, size_t size) {
  // The flags are stored and loaded in one total order (seq_cst): either a
  // thread that holds the exclusion sees this thread busy and waits, or this
  // thread sees the exclusion held and waits for it.
  for (;;) {
    me.busy.store(mark);
    const int held = exclusion.held.load();
    if (held == 0) break;
    standAside(me, exclusion, held);
  }
  ssize_t n = writePiece(fd, kind, data, size);
  if (n >= 0 && static_cast<size_t>(n) < size) {
    writeShortRest(me, fd, kind, exclusion, data + n, size - static_cast<size_t>(n));
    return;
  }
  me.busy.store(0);
  if (exclusion.held.load() != 0) me.busy.notify_all();
}

void writeLine(int fd, const char* data, size_t size) {
  ThreadWriter& thread = threadWriter();
  Kind kind = Kind::kShared;
  int index = kStandardStreams;
  if (fd >= 0 && fd < kStandardStreams) {
    const StandardStream& standard = standardStream(fd);
    kind = standard.kind;
    index = standard.exclusion;
    fd = target(thread, fd, standard);
  }
  const int mark = index + 1;
  Exclusion& exclusion = exclusions[index];
  // A stream socket may take a line of any length in pieces, and another
  // thread's line may land between them: each line to one holds the
  // exclusion.
  if (size <= kOnePiece && kind != Kind::kSocket) {
    writeShort(thread.writer, fd, kind, mark, exclusion, data, size);
  } else {
    writeAlone(fd, kind, mark, exclusion, data, size);
  }
}

// The bytes a peer's text may need escaped for: the C0 controls, DEL, the
// backslash, and 0xC2, the lead byte of a C1 control's encoding.
constexpr std::array<bool, 256> kMayNeedEscape = [] {
  std::array<bool, 256> care{};
  for (int b = 0; b < 0x20; ++b) care[b] = true;
  care[0x7f] = care['\\'] = care[0xc2] = true;
  return care;
}();

#if defined(__SSE2__)
// One bit for each of the 16 bytes of `v`, in their order from the lowest bit,
// set where the byte may need an escape.
uint32_t careBits(__m128i v) {
  // Unsigned, b < 0x20 exactly when min(b, 0x1f) == b.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i lead = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xc2)));
  const __m128i care = _mm_or_si128(_mm_or_si128(control, del), _mm_or_si128(backslash, lead));
  return static_cast<uint32_t>(_mm_movemask_epi8(care));
}

__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
__m128i load8(const char* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

size_t lowestBit(uint32_t bits) { return static_cast<size_t>(std::countr_zero(bits)); }
#else
// True when one of the eight bytes of `w` may need an escape; false only when
// none does. Bytes below 0x20 set the high bit of (w - 0x20..); a byte equal
// to v leaves a zero byte in w ^ v..
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr bool hasZeroByte(uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }
constexpr bool mayNeedEscape(uint64_t w) {
  return ((w - 0x20 * kOnes) & ~w & kHighs) != 0 || hasZeroByte(w ^ (0x7f * kOnes)) ||
         hasZeroByte(w ^ ('\\' * kOnes)) || hasZeroByte(w ^ (0xc2 * kOnes));
}
#endif

// The index of the first byte at or after `i` that may need an escape, or
// the size: many bytes at a time while none does. Inlined, since a call
// costs about as much as the scan of a short text.
[[gnu::always_inline]] inline size_t nextCare(std::string_view text, size_t i) {
  const char* p = text.data();
  const size_t n = text.size();
#if defined(__SSE2__)
  // No load reaches past the text: where fewer bytes are left than a load
  // takes, the last load ends with the text and so overlaps bytes seen
  // already, which are clean or, before `i`, dropped.
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      if (const uint32_t care = careBits(load16(p + i))) return i + lowestBit(care);
    }
    if (i == n) return n;
    const uint32_t care = careBits(load16(p + n - 16)) >> (i - (n - 16));
    return care != 0 ? i + lowestBit(care) : n;
  }
  if (n - i >= 8) {
    // The eight bytes from `i` and the last eight, as one vector.
    const uint32_t care = careBits(_mm_unpacklo_epi64(load8(p + i), load8(p + n - 8)));
    if ((care & 0xff) != 0) return i + lowestBit(care);
    return care != 0 ? n - 8 + lowestBit(care >> 8) : n;
  }
#else
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (mayNeedEscape(w)) break;
  }
#endif
  while (i < n && !kMayNeedEscape[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Escapes as AppendEscapedControls says, appending runs of plain bytes whole
// to `sink` (anything with Append(const char*, size_t)).
template <class Sink>
void escapeControls(Sink& sink, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&sink](unsigned char b) {
    const char e[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
    sink.Append(e, sizeof e);
  };
  size_t plain = 0;  // start of the bytes not yet appended
  for (size_t i = nextCare(text, 0); i < text.size(); i = nextCare(text, i)) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool c1 = b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (b == 0xc2 && !c1) {
      ++i;  // the lead byte of some other character
      continue;
    }
    sink.Append(text.data() + plain, i - plain);
    escape(b);
    if (c1) escape(static_cast<unsigned char>(text[++i]));
    plain = ++i;
  }
  sink.Append(text.data() + plain, text.size() - plain);
}

struct StringSink {
  std::string& out;
  void Append(const char* data, size_t size) { out.append(data, size); }
};

}  // namespace

void ConsoleLine::grow(size_t size) {
  if (data_ == inPlace_) {
    spill_ = takeLineBuffer();
    spill_.resize(size_ + size);
    std::memcpy(spill_.data(), inPlace_, size_);
  } else {
    // The string grows its capacity by doubling, so that a line built of many
    // operands is copied a few times only.
    spill_.resize(size_ + size);
  }
  data_ = spill_.data();
  capacity_ = spill_.size();
}

void ConsoleLine::giveBack() { giveBackLineBuffer(spill_); }

ConsoleLine& ConsoleLine::AddPeer(std::string_view text) {
  *room(1) = ' ';
  struct Sink {
    ConsoleLine& line;
    void Append(const char* data, size_t size) {
      // An empty view may have no data at all, which memcpy must not see.
      if (size != 0) std::memcpy(line.room(size), data, size);
    }
  } sink{*this};
  escapeControls(sink, text);
  return *this;
}

ConsoleLine& ConsoleLine::Add(long long number) {
  constexpr size_t kMost = 1 + 1 + std::numeric_limits<long long>::digits10 + 1;  // a space, a sign, the digits
  char* at = room(kMost);
  *at = ' ';
  char* end = std::to_chars(at + 1, at + kMost, number).ptr;
  size_ -= static_cast<size_t>(at + kMost - end);
  return *this;
}

void ConsoleLine::Write() {
  *room(1) = '\n';
  // The first operand's space is not written; a line of no operand is its
  // line feed alone.
  const size_t skip = size_ > 1 ? 1 : 0;
  writeLine(fd_, data_ + skip, size_ - skip);
  size_ = 0;
}

void WriteWhole(int fd, std::string_view text) {
  std::string line = takeLineBuffer();
  line.assign(text);
  line.push_back('\n');
  writeLine(fd, line.data(), line.size());
  giveBackLineBuffer(line);
}

void WriteLines(int fd, std::string_view lines) {
  if (!lines.empty()) writeLine(fd, lines.data(), lines.size());
}

void AppendEscapedControls(std::string& out, std::string_view text) {
  StringSink sink{out};
  escapeControls(sink, text);
}

}  // namespace support
