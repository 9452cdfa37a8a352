#include "console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/console_line.h"

namespace {

using namespace std::string_view_literals;

TEST(AppendEscapedControls, Cases) {
  struct Case {
    int line;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {__LINE__, "", ""},
      {__LINE__, "/my/callback/api?echostr=T", "/my/callback/api?echostr=T"},
      {__LINE__, "a\x00\x01\n\r\x1f\x7f"sv, "a\\x00\\x01\\x0a\\x0d\\x1f\\x7f"},
      // A backslash is escaped too, so that no text logs like an escape.
      {__LINE__, "\\", "\\x5c"},
      {__LINE__, "\\x0a", "\\x5cx0a"},
      // C1 controls, U+0080 to U+009F: both bytes escaped.
      {__LINE__, "\u0080\u0085\u009b\u009f", "\\xc2\\x80\\xc2\\x85\\xc2\\x9b\\xc2\\x9f"},
      {__LINE__, "x\u009by", "x\\xc2\\x9by"},
      // Their neighbours and other non-ASCII text pass as they are.
      {__LINE__, "\u00a0\u00ff\u0100 鉴听 😀", "\u00a0\u00ff\u0100 鉴听 😀"},
      {__LINE__, "\x7e\x20", "\x7e\x20"},
      // Invalid UTF-8 passes as it is; a lone C2 is not a C1 control.
      {__LINE__, "\xc2", "\xc2"},
      {__LINE__, "\xc2\xc2\x80", "\xc2\\xc2\\x80"},
      {__LINE__, "\xc2\x7f", "\xc2\\x7f"},
      {__LINE__, "\xc2\xa0\xff\xfe\x80\x9f", "\xc2\xa0\xff\xfe\x80\x9f"},
      {__LINE__, "\xe2\x80\x9f", "\xe2\x80\x9f"},  // 80 9F inside another character
  };
  for (const Case& c : cases) {
    std::string out = "prefix ";
    support::AppendEscapedControls(out, c.in);
    EXPECT_EQ(out, "prefix " + std::string(c.want)) << "case at line " << c.line;
    // Plain bytes are passed over several at a time: the same wherever the
    // case stands among them.
    for (size_t before = 1; before <= 17; ++before) {
      const std::string pad(before, 'p'), tail(17 - before + 1, 'q');
      out.clear();
      support::AppendEscapedControls(out, pad + std::string(c.in) + tail);
      EXPECT_EQ(out, pad + std::string(c.want) + tail) << "case at line " << c.line << " after " << before;
    }
  }
}

// The escape rule byte by byte, as plainly as it can be said.
std::string EscapedByteByByte(std::string_view in) {
  std::string out;
  auto hex = [&out](unsigned char b) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    const auto next = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
    if (b == 0xc2 && next >= 0x80 && next <= 0x9f) {
      hex(b);
      hex(next);
      ++i;
    } else if (b < 0x20 || b == 0x7f || b == '\\') {
      hex(b);
    } else {
      out += in[i];
    }
  }
  return out;
}

// Texts of every length up to 40 (two and a half of the widest step the scan
// takes), with one or two bytes needing care at every position, among plain
// bytes of every value: each escaped as the byte-by-byte rule says. Each text
// sits in an allocation of its own size, so that the sanitizer build faults a
// read past its end.
TEST(AppendEscapedControls, EveryPositionOfEveryLength) {
  std::string plain;  // every byte that needs no escape, high ones included
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x20 && b != 0x7f && b != '\\' && b != 0xc2) plain += static_cast<char>(b);
  }
  // What is set at a position: bytes needing care, a C1 control's two bytes,
  // a C2 that leads no C1 control, and their plain neighbours.
  const std::string_view marks[] = {"\x00"sv,   "\x1f",     "\n", "\x7f", "\\",   "\xc2\x80", "\xc2\x9f", "\xc2",
                                    "\xc2\xa0", "\xc2\x7f", " ",  "\x7e", "\x80", "\xc1",     "\xc3"};
  int wrong = 0;
  auto check = [&wrong](const std::string& text) {
    const std::unique_ptr<char[]> own(new char[text.size()]);
    std::copy(text.begin(), text.end(), own.get());
    std::string out;
    support::AppendEscapedControls(out, std::string_view(own.get(), text.size()));
    if (out != EscapedByteByByte(text) && ++wrong <= 10) {
      ADD_FAILURE() << "wrong escape of " << ::testing::PrintToString(text);
    }
  };
  for (size_t length = 0; length <= 40; ++length) {
    const std::string base = plain.substr(length * 5 % (plain.size() - 40), length);
    check(base);
    for (size_t at = 0; at < length; ++at) {
      for (std::string_view mark : marks) {
        std::string text = base;
        text.replace(at, std::min(mark.size(), length - at), mark.substr(0, length - at));
        check(text);
      }
      // A second byte needing care after the first, where the scan starts again.
      for (size_t second = at + 1; second < length; ++second) {
        std::string text = base;
        text[at] = '\n';
        text[second] = '\x7f';
        check(text);
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "texts escaped wrongly";
}

// What the console wrote to `fds[1]`, read from `fds[0]` until `want` lines
// arrived or the time is up, `chunk` bytes at a time with `pauseUs` between
// reads.
std::string ReadLines(int fd, size_t want, size_t chunk, int pauseUs) {
  std::string got;
  std::vector<char> buf(chunk);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t lines = 0;
  while (lines < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
    lines += static_cast<size_t>(std::count(buf.data(), buf.data() + n, '\n'));
    usleep(static_cast<useconds_t>(pauseUs));
  }
  return got;
}

TEST(ConsoleLine, Operands) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  support::ConsoleLine(fds[1]).Add("Check return").Add(500LL).AddPeer("").Write();
  support::ConsoleLine(fds[1]).Add("a").Add("").Add("b").Add(-7LL).AddPeer("\n").Write();
  support::WriteWhole(fds[1], "whole");
  support::WriteLines(fds[1], "");
  support::WriteLines(fds[1], "two\n\\x0a\n");
  // A line written while another is half built on the same thread leaves it
  // as it was.
  // Short lines are built in place, longer ones in the thread's spare buffer.
  const std::string longer(600, 'f');
  support::ConsoleLine outer(fds[1]);
  outer.Add("outer").Add(longer);
  support::ConsoleLine(fds[1]).Add("inner").Write();
  support::ConsoleLine(fds[1]).Add("inner").AddPeer(longer + "\n").Write();
  support::WriteWhole(fds[1], "whole again");
  outer.Add("last").Write();
  EXPECT_EQ(ReadLines(fds[0], 9, 4096, 0), "Check return 500 \na  b -7 \\x0a\nwhole\ntwo\n\\x0a\ninner\ninner " +
                                               longer + "\\x0a\nwhole again\nouter " + longer + " last\n");
  close(fds[0]);
  close(fds[1]);
}

// A line escapes a peer's text as AppendEscapedControls does, also where the
// escapes carry the line past the bytes it holds in place.
TEST(ConsoleLine, PeerTextsEscaped) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::vector<std::string> texts;
  for (size_t length = 0; length <= 40; ++length) {
    std::string text(length, 'a');
    if (length > 0) text[length / 2] = '\n';
    texts.push_back(text);
  }
  texts.push_back(std::string(300, '\x01'));  // 1200 bytes once escaped
  texts.push_back(std::string(100, 'a') + "\xc2\x85" + std::string(400, '\\') + "\xc2");
  std::string want;
  for (const std::string& text : texts) {
    support::ConsoleLine(fds[1]).Add("peer").AddPeer(text).Add(7LL).Write();
    want += "peer " + EscapedByteByByte(text) + " 7\n";
  }
  EXPECT_EQ(ReadLines(fds[0], texts.size(), 4096, 0), want);
  close(fds[0]);
  close(fds[1]);
}

// Several threads write short and long lines into a non-blocking pipe read
// slowly: writes that would block are waited for and partial ones continued,
// and no line is cut, lost or mixed with another.
TEST(ConsoleLine, WholeThroughAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // Lines below, at and above the size a pipe writes in one piece.
  const size_t lengths[] = {10, 4095, 4096, 4097, 20000, 70000};
  constexpr int kLinesPerThread = 10;
  std::map<std::string, int> sent;
  std::map<size_t, int> sentByLength;
  std::vector<std::thread> writers;
  for (size_t i = 0; i < std::size(lengths); ++i) {
    std::string text(lengths[i] - 1, static_cast<char>('A' + i));  // with its line feed, lengths[i]
    sent[text] = kLinesPerThread;
    sentByLength[lengths[i]] = kLinesPerThread;
    writers.emplace_back([fd = fds[1], text, i] {
      for (int k = 0; k < kLinesPerThread; ++k) {
        if (i % 2 == 0) {
          support::ConsoleLine(fd).Add(text).Write();
        } else {
          support::WriteWhole(fd, text);
        }
      }
    });
  }
  usleep(100000);  // the pipe is full and every writer waits on it
  std::string got = ReadLines(fds[0], std::size(lengths) * kLinesPerThread, 3000, 100);
  for (std::thread& t : writers) t.join();
  std::map<size_t, int> seen;  // whole lines by length, line feed included
  int other = 0;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = got.substr(at, nl - at);
    if (sent.count(line) != 0) {
      ++seen[line.size() + 1];
    } else {
      ++other;
    }
  }
  EXPECT_EQ(other, 0);
  EXPECT_EQ(seen, sentByLength);
  EXPECT_TRUE(!got.empty() && got.back() == '\n');
  close(fds[0]);
  close(fds[1]);
}

extern "C" void ignoreSignal(int) {}

// Interrupts one thread's system calls every 200 us with a signal whose
// handler does not restart them, until stopped; the disposition is restored
// on destruction.
class Interrupter {
 public:
  Interrupter() {
    struct sigaction handler {};
    handler.sa_handler = ignoreSignal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0;  // no SA_RESTART
    installed_ = sigaction(SIGUSR1, &handler, &before_) == 0;
  }
  ~Interrupter() {
    Stop();
    if (installed_) sigaction(SIGUSR1, &before_, nullptr);
  }
  bool Installed() const { return installed_; }
  void Start(pthread_t target) {
    signaller_ = std::thread([this, target] {
      while (!stop_) {
        pthread_kill(target, SIGUSR1);
        usleep(200);
      }
    });
  }
  // REQUIRES: the target has not been joined yet.
  void Stop() {
    stop_ = true;
    if (signaller_.joinable()) signaller_.join();
  }

 private:
  bool installed_ = false;
  struct sigaction before_ {};
  std::atomic<bool> stop_{false};
  std::thread signaller_;
};

// A thread writing lines into a full pipe is interrupted again and again: a
// short line's write fails with EINTR and a long line's returns short. Each
// is written again or continued, and every line arrives whole and in order.
TEST(ConsoleLine, WholeThroughInterruptedWrites) {
  Interrupter interrupter;
  ASSERT_TRUE(interrupter.Installed());
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // A one-page pipe, filled up: every write waits for our reads.
  (void)fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(512, 'f');
  std::string fill;
  while (write(fds[1], block.data(), block.size()) > 0) fill += block;
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
  std::string sent;
  std::vector<std::string> lines;
  for (size_t length : {10, 4096, 100, 10000, 4000, 70000, 20}) {
    lines.push_back(std::string(length - 1, static_cast<char>('a' + lines.size())));
    sent += lines.back() + "\n";
  }
  std::thread writer([&] {
    for (const std::string& line : lines) support::WriteWhole(fds[1], line);
  });
  interrupter.Start(writer.native_handle());
  usleep(50000);  // the writer waits on the full pipe, interrupted meanwhile
  std::string got = ReadLines(fds[0], lines.size(), 1000, 500);
  interrupter.Stop();
  writer.join();
  EXPECT_EQ(got.size(), fill.size() + sent.size());
  EXPECT_TRUE(got == fill + sent) << "lines cut, lost or out of order";
  close(fds[0]);
  close(fds[1]);
}

// A socket with little room takes a short line only in part: when it is
// non-blocking and full, or when a signal interrupts a write that waits for
// room. The rest goes out at once: no part is dropped, and the long lines of
// other threads, which wait while the short line is being written, do not
// land between its parts.
TEST(ConsoleLine, ShortLineTakenInPartStaysWhole) {
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted while waiting" : "non-blocking");
    Interrupter interrupter;
    ASSERT_TRUE(interrupter.Installed());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (interrupted ? 0 : SOCK_NONBLOCK), 0, fds), 0);
    const int small = 1;  // the least the kernel allows, a few KiB
    ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    constexpr int kLines = 100;
    const std::string shortLine(3000, 's');  // below the size a pipe writes in one piece, above the socket's room
    const std::string longLines[] = {std::string(9000, 'L'), std::string(20000, 'M')};
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
      for (int k = 0; k < kLines; ++k) support::ConsoleLine(fds[1]).Add(shortLine).Write();
    });
    if (interrupted) interrupter.Start(writers.back().native_handle());
    for (const std::string& line : longLines) {
      writers.emplace_back([&] {
        for (int k = 0; k < kLines; ++k) support::WriteWhole(fds[1], line);
      });
    }
    std::string got = ReadLines(fds[0], kLines * (1 + std::size(longLines)), 1000, 100);
    interrupter.Stop();
    for (std::thread& t : writers) t.join();
    std::map<std::string, int> seen;
    int other = 0;
    for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = got.substr(at, nl - at);
      if (line == shortLine || line == longLines[0] || line == longLines[1]) {
        ++seen[line.substr(0, 1)];
      } else {
        ++other;
      }
    }
    EXPECT_EQ(other, 0) << "lines cut or mixed";
    EXPECT_EQ(seen, (std::map<std::string, int>{{"L", kLines}, {"M", kLines}, {"s", kLines}}));
    close(fds[0]);
    close(fds[1]);
  }
}

// What UnixStreamWholeWrite says of a socket holds in the kernel: a write of
// that length is queued whole or not at all, so lines of many threads written
// without a lock cannot land inside each other, at every send buffer size. A
// write one byte longer can be cut, so the limit is not set low to be safe.
TEST(UnixStreamWholeWrite, KernelTakesWritesUpToItWholeOrNotAtAll) {
  // Send buffer sizes asked for: the least the kernel allows, two small
  // ones, and the default (0: not set).
  bool longerCut = false;
  for (int ask : {1, 8192, 20000, 0}) {
    SCOPED_TRACE("SO_SNDBUF asked " + std::to_string(ask));
    auto pair = [ask](int flags, int fds[2]) {
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0, fds) != 0) return false;
      return ask == 0 || setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &ask, sizeof ask) == 0;
    };
    int fds[2];
    ASSERT_TRUE(pair(SOCK_NONBLOCK, fds));
    const size_t limit = support::UnixStreamWholeWrite(fds[1]);
    ASSERT_GT(limit, 0u);
    // Filled without a reader: each write is taken whole until one is not
    // taken at all.
    const std::string block(limit + 1, 'b');
    for (size_t length : {limit, limit + 1}) {
      int writes = 0;
      ssize_t n = 0;
      for (; writes < 10000; ++writes) {
        n = send(fds[1], block.data(), length, MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(length)) break;
      }
      if (length == limit) {
        EXPECT_EQ(n, -1) << "a write of " << length << " was cut after " << writes << " whole";
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_GT(writes, 0);
      } else {
        longerCut = longerCut || n > 0;
      }
      close(fds[0]);
      close(fds[1]);
      ASSERT_TRUE(pair(SOCK_NONBLOCK, fds));
    }
    close(fds[0]);
    close(fds[1]);
    // Blocking writers, a slow reader: the stream is whole records of one
    // thread each.
    ASSERT_TRUE(pair(0, fds));
    constexpr int kThreads = 8, kRecords = 40;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([fd = fds[1], record = std::string(limit, static_cast<char>('A' + t))] {
        for (int k = 0; k < kRecords; ++k) {
          if (send(fd, record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size())) return;
        }
      });
    }
    std::string got;
    std::vector<char> buf(1000);
    const size_t want = limit * kThreads * kRecords;
    for (int reads = 0; got.size() < want && reads < 1000000; ++reads) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      const ssize_t n = read(fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
      if (reads % 16 == 0) usleep(50);
    }
    for (std::thread& th : writers) th.join();
    ASSERT_EQ(got.size(), want);
    int mixed = 0;
    for (size_t at = 0; at < got.size(); at += limit) {
      mixed += got.find_first_not_of(got[at], at) < at + limit ? 1 : 0;
    }
    EXPECT_EQ(mixed, 0) << "records of " << limit << " bytes mixed";
    close(fds[0]);
    close(fds[1]);
  }
  EXPECT_TRUE(longerCut) << "no write one byte longer than the limit was cut at any send buffer size";
}

// Only a UNIX stream socket has such a limit; other descriptors say 0.
TEST(UnixStreamWholeWrite, OtherDescriptors) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(support::UnixStreamWholeWrite(fds[1]), 0u);
  close(fds[0]);
  close(fds[1]);
  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_EQ(support::UnixStreamWholeWrite(tcp), 0u);
  close(tcp);
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(support::UnixStreamWholeWrite(fds[1]), 0u);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(support::UnixStreamWholeWrite(-1), 0u);
}

}  // namespace

namespace {

// A pipe whose buffer is full, with a write end that blocks.
bool FillPipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return false;
  const std::string block(4096, 'f');
  while (write(fds[1], block.data(), block.size()) > 0) {
  }
  return errno == EAGAIN && fcntl(fds[1], F_SETFL, 0) == 0;
}

}  // namespace

// A line that waits for the stream is timed from the first look that finds it
// under way, a short line and one written alone alike; the next line that
// waits is timed anew, and while a thread writes nothing it is not counted.
TEST(LongestWriteUnderWay, TimesTheLineThatWaits) {
  using std::chrono::hours;
  const auto start = std::chrono::steady_clock::now();
  for (size_t length : {10, 70000}) {
    SCOPED_TRACE(length);
    int fds[2];
    ASSERT_TRUE(FillPipe(fds));
    std::atomic<int> written{0};
    std::atomic<bool> more{false}, end{false};
    std::thread writer([&, fd = fds[1], length] {
      support::WriteWhole(fd, std::string(length - 1, 'w'));
      written = 1;
      for (int i = 0; i < 20000 && !more; ++i) usleep(1000);
      support::WriteWhole(fd, std::string(length - 1, 'v'));
      written = 2;
      for (int i = 0; i < 20000 && !end; ++i) usleep(1000);
    });
    auto drain = [&](int lines) {
      std::vector<char> buf(65536);
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           written < lines && std::chrono::steady_clock::now() < until;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 10) == 1 && read(fds[0], buf.data(), buf.size()) <= 0) break;
      }
      ASSERT_EQ(written, lines);
    };
    usleep(50000);  // the line waits on the full pipe
    EXPECT_EQ(support::LongestWriteUnderWay(start), hours(0)) << "first seen now";
    EXPECT_EQ(support::LongestWriteUnderWay(start + hours(1)), hours(1));
    EXPECT_EQ(support::LongestWriteUnderWay(start + hours(2)), hours(2));
    // Line 1 written and the pipe full again, line 2 waits: unseen between
    // the looks, it is timed from when it is seen.
    drain(1);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'f');
    while (write(fds[1], block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
    more = true;
    usleep(50000);
    EXPECT_EQ(support::LongestWriteUnderWay(start + hours(3)), hours(0)) << "another line";
    EXPECT_EQ(support::LongestWriteUnderWay(start + hours(4)), hours(1));
    drain(2);
    EXPECT_EQ(support::LongestWriteUnderWay(start + hours(5)), hours(0)) << "written";
    EXPECT_EQ(support::LongestWriteUnderWay(start + hours(6)), hours(0)) << "idle";
    end = true;
    writer.join();
    close(fds[0]);
    close(fds[1]);
  }
}
