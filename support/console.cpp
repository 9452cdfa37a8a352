#include "support/console.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>

namespace support {
namespace {

// A pipe takes a write of up to this many bytes whole, never mixed with other
// writes; other streams take a line this short whole in practice.
constexpr size_t kOnePiece = PIPE_BUF;

enum class Kind : unsigned char { kUnknown, kSocket, kOther };

// The console's state per stream: each standard stream has its own, every
// other descriptor shares the last one.
struct Stream {
  std::atomic<Kind> kind{Kind::kUnknown};
  // Raised while a line that cannot go in one piece is being written; short
  // writers read it, only long writers write it.
  std::atomic<bool> longLine{false};
  std::mutex longWriters;  // one long line at a time
};
constexpr int kStandardStreams = 3;
Stream streams[kStandardStreams + 1];

int streamIndex(int fd) { return fd >= 0 && fd < kStandardStreams ? fd : kStandardStreams; }

Kind kindOf(int fd, Stream& stream) {
  if (streamIndex(fd) == kStandardStreams) return Kind::kOther;
  Kind kind = stream.kind.load(std::memory_order_relaxed);
  if (kind != Kind::kUnknown) return kind;
  struct stat st {};
  kind = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? Kind::kSocket : Kind::kOther;
  stream.kind.store(kind, std::memory_order_relaxed);
  return kind;
}

// What a thread is writing right now: the stream index + 1 while it writes a
// short line, else 0. Only its own thread writes it, and each sits on a cache
// line of its own, so the short path touches nothing that other short writers
// write. A long writer waits for every thread busy on its stream.
struct alignas(64) Writer {
  std::atomic<int> busy{0};
  Writer* prev = nullptr;
  Writer* next = nullptr;
};

// Every thread that has written a line, for long writers to wait on. The lock
// is taken when a thread writes its first line or ends, and by long writers.
std::mutex registryLock;
Writer* registry = nullptr;

struct ThreadWriter {
  Writer writer;
  ThreadWriter() {
    std::lock_guard<std::mutex> lock(registryLock);
    writer.next = registry;
    if (registry != nullptr) registry->prev = &writer;
    registry = &writer;
  }
  ~ThreadWriter() {
    std::lock_guard<std::mutex> lock(registryLock);
    if (writer.prev != nullptr) writer.prev->next = writer.next;
    if (writer.next != nullptr) writer.next->prev = writer.prev;
    if (registry == &writer) registry = writer.next;
  }
};

Writer& threadWriter() {
  thread_local ThreadWriter w;
  return w.writer;
}

std::string& lineBuffer() {
  thread_local std::string buffer;
  return buffer;
}

// The broken-pipe signal's default action, for a write to a pipe without a
// reader that did not end the process itself (the signal was ignored or
// blocked).
[[noreturn]] void endByBrokenPipe() {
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

// One write of up to `size` bytes, waiting while the stream is full. Returns
// the number of bytes written, or -1 when the write failed. A socket is sent
// to without the broken-pipe signal: a peer that has gone fails the write.
ssize_t writePiece(int fd, Kind kind, const char* data, size_t size) {
  for (;;) {
    ssize_t n = kind == Kind::kSocket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n >= 0) return n;
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        if (waitWritable(fd)) continue;
        return -1;
      case EPIPE:
        // write(2) fails so only on a pipe (or a socket, which has raised the
        // signal already) whose reader has gone.
        if (kind != Kind::kSocket) endByBrokenPipe();
        return -1;
      default:
        return -1;
    }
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

// Waits until no other thread is writing a short line to the stream `mark`
// names. REQUIRES: the caller has raised that stream's longLine flag.
void waitForShortWriters(int mark) {
  std::lock_guard<std::mutex> lock(registryLock);
  for (Writer* w = registry; w != nullptr; w = w->next) {
    while (w->busy.load() == mark) w->busy.wait(mark);
  }
}

void writeLine(int fd, const char* data, size_t size) {
  const int index = streamIndex(fd);
  const int mark = index + 1;
  Stream& stream = streams[index];
  const Kind kind = kindOf(fd, stream);
  if (size <= kOnePiece) {
    // The flags are stored and loaded in one total order (seq_cst): either a
    // long writer sees this thread busy and waits, or this thread sees the
    // long line and waits for it.
    Writer& me = threadWriter();
    for (;;) {
      me.busy.store(mark);
      if (!stream.longLine.load()) break;
      me.busy.store(0);
      me.busy.notify_all();
      std::lock_guard<std::mutex> waitOut(stream.longWriters);
    }
    ssize_t n = writePiece(fd, kind, data, size);
    me.busy.store(0);
    if (stream.longLine.load()) me.busy.notify_all();
    if (n < 0 || static_cast<size_t>(n) == size) return;
    // Taken only in part (a full socket buffer, a signal): the rest goes out
    // as a long line would.
    data += n;
    size -= static_cast<size_t>(n);
  }
  std::lock_guard<std::mutex> one(stream.longWriters);
  stream.longLine.store(true);
  waitForShortWriters(mark);
  writeRest(fd, kind, data, size);
  stream.longLine.store(false);
}

}  // namespace

ConsoleLine::ConsoleLine(int fd) : fd_(fd) { lineBuffer().clear(); }

void ConsoleLine::separate() {
  if (!first_) lineBuffer().push_back(' ');
  first_ = false;
}

ConsoleLine& ConsoleLine::Add(std::string_view text) {
  separate();
  lineBuffer().append(text);
  return *this;
}

ConsoleLine& ConsoleLine::AddPeer(std::string_view text) {
  separate();
  AppendEscapedControls(lineBuffer(), text);
  return *this;
}

ConsoleLine& ConsoleLine::Add(long long number) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  (void)ec;
  return Add(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void ConsoleLine::Write() {
  std::string& line = lineBuffer();
  line.push_back('\n');
  writeLine(fd_, line.data(), line.size());
  line.clear();
}

void WriteWhole(int fd, std::string_view text) {
  std::string& line = lineBuffer();
  line.assign(text);
  line.push_back('\n');
  writeLine(fd, line.data(), line.size());
  line.clear();
}

void AppendEscapedControls(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&out](unsigned char b) {
    const char e[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
    out.append(e, sizeof e);
  };
  size_t plain = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    const bool c1 = b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (b >= 0x20 && b != 0x7f && b != '\\' && !c1) continue;
    out.append(text.data() + plain, i - plain);
    escape(b);
    if (c1) escape(static_cast<unsigned char>(text[++i]));
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

}  // namespace support
