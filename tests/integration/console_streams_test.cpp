// The console streams whatever the process inherits: a closed standard stream,
// a stream of any kind (pipe, socket, terminal, file, /dev/null) written by
// many threads with lines of any length, a stream whose reader has gone, and an
// inherited signal mask or ignored broken-pipe signal.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "integration/harness.h"

namespace {

using harness::Clock;
using harness::Describe;
using harness::Killed;
using harness::Server;

const std::string kVerify = "GET /my/callback/api?echostr=T HTTP/1.1\r\nAuthorization: Basic " +
                            harness::Base64("K:S") + "\r\nConnection: close\r\n\r\n";
const std::string kVerified = harness::Answer("200 OK", "T", "Connection: close\r\n");

// Starts the server with key K and secret S; `setUp` runs in the child after
// the harness has put its pipes on standard output and standard error. Waits
// until it accepts, without looking for the banner, which may go anywhere.
bool StartServing(Server& s, const std::function<void()>& setUp) {
  s.port = harness::FreePort();
  s.Start({"callback-api-server", "-listen_addr=127.0.0.1:" + std::to_string(s.port), "-key=K", "-secret=S"}, setUp);
  for (auto end = Clock::now() + harness::kWait; Clock::now() < end;) {
    if (s.Wait(std::chrono::milliseconds(1)) != -1) return false;
    int fd = s.Connect();
    if (fd >= 0) {
      close(fd);
      return true;
    }
    usleep(10000);
  }
  return false;
}

bool Verifies(const Server& s) { return harness::Exchange(s, kVerify) == kVerified; }

TEST(ConsoleStreams, ClosedAtStart) {
  struct Case {
    int line;
    int closed;
    std::string first;  // sent before the verification; "" for none
    std::string firstAnswer;
  };
  const Case cases[] = {
      {__LINE__, STDIN_FILENO, "", ""},
      {__LINE__, STDOUT_FILENO, "", ""},
      // A malformed request makes a line on standard error.
      {__LINE__, STDERR_FILENO, "GET\r\n\r\n", harness::kBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Server s;
    const int closed = c.closed;
    ASSERT_TRUE(StartServing(s, [closed] { close(closed); })) << Describe(s.status);
    if (!c.first.empty()) {
      EXPECT_EQ(harness::Exchange(s, c.first), c.firstAnswer);
    }
    EXPECT_TRUE(Verifies(s));
    EXPECT_TRUE(Verifies(s));
    EXPECT_EQ(Describe(s.Wait(std::chrono::milliseconds(200))), "still running");
  }
}

size_t CountLines(const char* data, size_t size) { return static_cast<size_t>(std::count(data, data + size, '\n')); }

// The kinds of stream a standard stream can be.
enum class Kind { kPipe, kSocket, kTcpSocket, kTerminal, kAppendFile, kFile, kNull };

// One stream for the child: `child` goes onto its descriptor, `ours` reads
// what arrived (for a file, from its start).
struct Stream {
  Kind kind;
  int child = -1;
  int ours = -1;

  explicit Stream(Kind k) : kind(k) {
    int fds[2];
    switch (kind) {
      case Kind::kPipe:
        if (pipe2(fds, O_CLOEXEC) == 0) ours = fds[0], child = fds[1];
        break;
      case Kind::kSocket:
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) ours = fds[0], child = fds[1];
        break;
      case Kind::kTcpSocket: {
        // A loopback connection: `child` the connecting end, `ours` the
        // accepted one.
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
          child = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (child >= 0 && connect(child, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            ours = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          }
        }
        if (listener >= 0) close(listener);
        break;
      }
      case Kind::kTerminal: {
        ours = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ours < 0 || grantpt(ours) != 0 || unlockpt(ours) != 0) break;
        child = open(ptsname(ours), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        // Lines arrive as written, without a carriage return added.
        if (child >= 0 && tcgetattr(child, &raw) == 0) {
          cfmakeraw(&raw);
          tcsetattr(child, TCSANOW, &raw);
        }
        break;
      }
      case Kind::kAppendFile:
      case Kind::kFile: {
        char path[] = "/tmp/cas-console-XXXXXX";
        ours = mkostemp(path, O_CLOEXEC);
        if (ours < 0) break;
        child = open(path, O_WRONLY | O_CLOEXEC | (kind == Kind::kAppendFile ? O_APPEND : 0));
        unlink(path);
        break;
      }
      case Kind::kNull:
        child = open("/dev/null", O_WRONLY | O_CLOEXEC);
        break;
    }
  }
  ~Stream() {
    CloseChild();
    CloseOurs();
  }
  bool Ok() const { return child >= 0 && (kind == Kind::kNull || ours >= 0); }
  bool Readable() const { return kind != Kind::kNull; }
  bool Flowing() const {
    return kind == Kind::kPipe || kind == Kind::kSocket || kind == Kind::kTcpSocket || kind == Kind::kTerminal;
  }
  // Each thread may write through a description of its own: every write
  // lands whole and in place through any of them.
  bool Reopened() const { return kind != Kind::kSocket && kind != Kind::kTcpSocket && kind != Kind::kFile; }
  void CloseChild() {
    if (child >= 0) close(child);
    child = -1;
  }
  void CloseOurs() {
    if (ours >= 0) close(ours);
    ours = -1;
  }

  // Puts the child's end onto `fd` in the child.
  std::function<void()> Onto(int fd) const {
    const int from = child;
    return [from, fd] { dup2(from, fd); };
  }

  // What arrived, up to `want` lines or until the time is up. A flowing
  // stream is read `chunk` bytes at a time with `pauseUs` between reads.
  std::string Collect(size_t want, size_t chunk, int pauseUs) {
    std::string got;
    auto end = Clock::now() + std::chrono::seconds(30);
    if (!Flowing()) {
      while (Clock::now() < end) {
        got = ReadFile();
        if (CountLines(got.data(), got.size()) >= want) break;
        usleep(20000);
      }
      return got;
    }
    std::vector<char> buf(chunk);
    for (size_t lines = 0; lines < want && Clock::now() < end;) {
      pollfd p{ours, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(ours, buf.data(), buf.size());
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
      lines += CountLines(buf.data(), static_cast<size_t>(n));
      if (pauseUs > 0) usleep(static_cast<useconds_t>(pauseUs));
    }
    return got;
  }

  std::string ReadFile() const {
    std::string got;
    char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = pread(ours, buf, sizeof buf, at);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return got;
  }
};

const char* Name(Kind k) {
  switch (k) {
    case Kind::kPipe:
      return "pipe";
    case Kind::kSocket:
      return "socket";
    case Kind::kTcpSocket:
      return "TCP socket";
    case Kind::kTerminal:
      return "terminal";
    case Kind::kAppendFile:
      return "file opened for appending";
    case Kind::kFile:
      return "file";
    case Kind::kNull:
      return "/dev/null";
  }
  return "?";
}

// How many of the process's descriptors above 2 refer to what its
// descriptor `fd` refers to.
int OtherDescriptors(pid_t pid, int fd) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  auto target = [&dir](const std::string& name) {
    char buf[512];
    ssize_t n = readlink((dir + "/" + name).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  const std::string want = target(std::to_string(fd));
  int count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && atoi(e->d_name) > 2 && target(e->d_name) == want) ++count;
    }
    closedir(d);
  }
  return want.empty() ? -1 : count;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  if (at < text.size()) lines.push_back(text.substr(at) + "<no line feed>");
  return lines;
}

// The letters that fill long operands; none appears in the fixed texts of the
// lines they end up in.
constexpr std::string_view kFill = "KLMNOPQRSUVWXYZ";

// The fill letter of `line` and how often it appears, or '?' when letters of
// several operands are in one line.
std::pair<char, size_t> Fill(const std::string& line) {
  char letter = 0;
  size_t count = 0;
  for (char c : line) {
    if (kFill.find(c) == std::string_view::npos) continue;
    if (letter != 0 && c != letter) return {'?', 0};
    letter = c;
    ++count;
  }
  return {letter, count};
}

// URI lengths around the size a pipe writes in one piece (a "come" line is
// the URI's length plus 10 bytes), and far above it.
constexpr size_t kUriLengths[] = {4085, 4086, 9000, 9000, 100, 6000, 9950, 3000};
constexpr int kRequestsPerConnection = 6;

// Connections that each send their pipelined requests for long URIs of one
// letter; returns the "come" lines they make, by letter.
struct LongUris {
  std::vector<int> fds;
  std::vector<std::thread> senders;
  std::map<char, std::string> lineOf;

  bool Send(const Server& s) {
    for (size_t i = 0; i < std::size(kUriLengths); ++i) {
      const char letter = kFill[i];
      const std::string uri = std::string("/").append(kUriLengths[i] - 1, letter);
      lineOf[letter] = "come GET " + uri;
      std::string requests;
      for (int r = 0; r < kRequestsPerConnection; ++r) requests += "GET " + uri + " HTTP/1.1\r\n\r\n";
      int fd = s.Connect();
      if (fd < 0) return false;
      fds.push_back(fd);
      // Our sends run on their own threads: the server may stop reading while
      // its console is blocked.
      senders.emplace_back([fd, requests] { harness::SendAll(fd, requests); });
    }
    return true;
  }
  // Every answer arrived.
  bool Answered() {
    bool all = true;
    for (int fd : fds) {
      std::string got = harness::ReadResponses(fd, kRequestsPerConnection);
      all = all && harness::CompleteResponses(got) == kRequestsPerConnection;
    }
    return all;
  }
  ~LongUris() {
    for (std::thread& t : senders) t.join();
    for (int fd : fds) close(fd);
  }
  size_t Expected() const { return lineOf.size() * kRequestsPerConnection; }
};

// Requests whose request line has no space, each filling its line with one
// letter: each makes a diagnostic on standard error that quotes all of it and
// its first and last 200 bytes.
constexpr size_t kHeadLength = 9000;
constexpr int kHeadsPerLetter = 3;
constexpr size_t kHeadLetters = kFill.size() - std::size(kUriLengths);  // the letters the URIs leave
char HeadLetter(size_t i) { return kFill[std::size(kUriLengths) + i]; }

bool WholeDiagnostic(const std::string& line) {
  static const std::regex start(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error when serving connection )");
  return std::regex_search(line.substr(0, 100), start, std::regex_constants::match_continuous) &&
         Fill(line).second == kHeadLength + 200 + 196;
}

// Checks that every line is whole, one of the banner, the connections' "come"
// lines or the heads' diagnostics, and that each arrived as often as it was
// sent (`heads`: whether the heads were sent).
void ExpectWholeLines(const std::string& text, const LongUris& load, bool heads) {
  std::map<char, int> come, diagnostics;
  int torn = 0;
  for (const std::string& line : Lines(text)) {
    const char letter = Fill(line).first;
    auto it = load.lineOf.find(letter);
    if (it != load.lineOf.end() && line == it->second) {
      ++come[letter];
    } else if (WholeDiagnostic(line)) {
      ++diagnostics[letter];
    } else if (line.rfind("CallbackApiSvrCommand Run", 0) != 0 && line.rfind("listen_addr:", 0) != 0 &&
               line.rfind("channelkey:", 0) != 0) {
      ++torn;
    }
  }
  EXPECT_EQ(torn, 0) << "lines torn or mixed";
  for (const auto& [letter, line] : load.lineOf) EXPECT_EQ(come[letter], kRequestsPerConnection) << letter;
  for (size_t i = 0; i < kHeadLetters; ++i) {
    EXPECT_EQ(diagnostics[HeadLetter(i)], heads ? kHeadsPerLetter : 0) << HeadLetter(i);
  }
}

// Standard output of every kind, written by many I/O threads at once with
// lines around and above the size a pipe keeps whole, read slowly where the
// stream lets the reader set the pace.
TEST(ConsoleStreams, LongLinesStayWholeOnEveryKindOfStream) {
  for (Kind kind : {Kind::kPipe, Kind::kSocket, Kind::kTerminal, Kind::kAppendFile, Kind::kFile, Kind::kNull}) {
    SCOPED_TRACE(Name(kind));
    Stream out(kind);
    ASSERT_TRUE(out.Ok()) << strerror(errno);
    Server s;
    ASSERT_TRUE(StartServing(s, out.Onto(STDOUT_FILENO))) << Describe(s.status);
    out.CloseChild();
    LongUris load;
    ASSERT_TRUE(load.Send(s));
    // Let the stream fill up and the writers pile up behind it.
    usleep(300000);
    const size_t want = load.Expected() + 3;  // with the banner
    std::string text = out.Readable() ? out.Collect(want, 1000, 200) : "";
    EXPECT_TRUE(load.Answered());
    if (out.Readable()) {
      ExpectWholeLines(text, load, false);
    }
    // The main thread and the I/O threads that served wrote through
    // descriptions of their own, or all through the one shared.
    const int others = OtherDescriptors(s.pid, STDOUT_FILENO);
    if (out.Reopened()) {
      EXPECT_GE(others, 2);
    } else {
      EXPECT_EQ(others, 0);
    }
    EXPECT_EQ(Describe(s.Wait(std::chrono::milliseconds(100))), "still running");
  }
}

// Many connections at once each send a few requests whose "come" lines (a
// URI's length plus 10 bytes) have the lengths `lineLengths` take in turn,
// while the stream is read slowly; every line must arrive whole and apart
// from the others, and every answer must come. `banner`: whether the banner
// is still to be read.
void ExpectComeLinesWhole(const Server& s, Stream& out, const std::vector<size_t>& lineLengths, bool banner) {
  constexpr int kRequests = 8;
  const size_t connections = std::min<size_t>(size_t{2} * std::max(1u, std::thread::hardware_concurrency()), 48);
  std::map<std::string, int> sent;  // each "come" line and how often it is due
  std::vector<int> fds;
  std::vector<std::thread> senders;
  for (size_t i = 0; i < std::max(connections, lineLengths.size()); ++i) {
    const std::string uri = std::string("/").append(lineLengths[i % lineLengths.size()] - 11, kFill[i % kFill.size()]);
    sent["come GET " + uri] += kRequests;
    std::string requests;
    for (int r = 0; r < kRequests; ++r) requests += "GET " + uri + " HTTP/1.1\r\n\r\n";
    const int fd = s.Connect();
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    senders.emplace_back([fd, requests] { harness::SendAll(fd, requests); });
  }
  usleep(200000);
  const std::string text = out.Collect(fds.size() * kRequests + (banner ? 3 : 0), 1000, 200);
  for (std::thread& t : senders) t.join();
  for (int fd : fds) {
    EXPECT_EQ(harness::CompleteResponses(harness::ReadResponses(fd, kRequests)), size_t{kRequests});
    close(fd);
  }
  // Counted, not listed: a torn line is kilobytes of one letter.
  int torn = 0, whole = 0;
  for (const std::string& line : Lines(text)) {
    auto it = sent.find(line);
    if (it != sent.end() && it->second > 0) {
      --it->second;
      ++whole;
    } else if (line != "CallbackApiSvrCommand Run" && line.rfind("listen_addr: 127.0.0.1:", 0) != 0 &&
               line != "channelkey: K") {
      ++torn;
    }
  }
  EXPECT_EQ(torn, 0) << "lines torn or mixed, " << whole << " whole";
  EXPECT_EQ(whole, static_cast<int>(fds.size()) * kRequests);
}

// Standard output a stream socket that takes lines in pieces: its send
// buffer is small and it is read slowly. TCP keeps no write whole, however
// short; a UNIX stream socket keeps whole only a write of up to its limit
// (support::UnixStreamWholeWrite), which lines up to it are written within
// without waiting for each other. Each of the many I/O threads' lines, those
// at the limit and one byte above it included, must still arrive whole and
// apart from the others, also when the socket does not wait (a full one
// fails the write at once).
TEST(ConsoleStreams, SocketTakingLinesInPieces) {
  for (auto [kind, nonBlocking] : {std::pair{Kind::kSocket, false}, std::pair{Kind::kSocket, true},
                                   std::pair{Kind::kTcpSocket, false}, std::pair{Kind::kTcpSocket, true}}) {
    SCOPED_TRACE(std::string(Name(kind)) + (nonBlocking ? ", non-blocking" : ""));
    Stream out(kind);
    ASSERT_TRUE(out.Ok()) << strerror(errno);
    const int small = 2048;
    ASSERT_EQ(setsockopt(out.child, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    if (nonBlocking) {
      ASSERT_EQ(fcntl(out.child, F_SETFL, O_NONBLOCK), 0);
    }
    // Lines below the size a pipe writes in one piece, most of them above
    // the piece the socket takes; for the UNIX socket, half of them at its
    // limit and one byte above.
    std::vector<size_t> lengths = {310, 1510, 2510, 3010, 3510, 4096};
    if (const size_t limit = support::UnixStreamWholeWrite(out.child); limit > 0) {
      ASSERT_LT(limit, 3000u);
      lengths.insert(lengths.end(), {limit, limit + 1, limit, limit + 1, limit, limit + 1});
    }
    Server s;
    ASSERT_TRUE(StartServing(s, out.Onto(STDOUT_FILENO))) << Describe(s.status);
    out.CloseChild();
    ExpectComeLinesWhole(s, out, lengths, true);
    EXPECT_EQ(Describe(s.Wait(std::chrono::milliseconds(100))), "still running");
  }
}

// Another holder of the UNIX stream socket that is standard output (a
// supervisor that hands it over, a tool tuning it) shrinks its send buffer
// to the least the kernel allows after the service has written its first
// lines. A blocking send then queues a longer line in pieces and still
// returns its full count, so nothing the service sees tells it; yet every
// line, on both sides of the size that least buffer takes whole and of the
// size a pipe writes in one piece, stays whole, blocking or not.
TEST(ConsoleStreams, SocketBufferShrunkAfterStart) {
  // What a socket with the least send buffer takes whole.
  int scratch[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, scratch), 0);
  const int least = 1;
  ASSERT_EQ(setsockopt(scratch[1], SOL_SOCKET, SO_SNDBUF, &least, sizeof least), 0);
  const size_t limit = support::UnixStreamWholeWrite(scratch[1]);
  close(scratch[0]);
  close(scratch[1]);
  ASSERT_GT(limit, 300u);
  ASSERT_LT(limit, 4000u);
  const std::vector<size_t> lengths = {300, limit - 1, limit, limit + 1, 4095, 4096, 4097, limit, limit + 1};
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    Stream out(Kind::kSocket);
    ASSERT_TRUE(out.Ok()) << strerror(errno);
    if (nonBlocking) {
      ASSERT_EQ(fcntl(out.child, F_SETFL, O_NONBLOCK), 0);
    }
    Server s;
    ASSERT_TRUE(StartServing(s, out.Onto(STDOUT_FILENO))) << Describe(s.status);
    EXPECT_NE(harness::Exchange(s, "GET /x HTTP/1.1\r\n\r\n").find("HTTP/1.1 404 "), std::string::npos);
    const std::string first = out.Collect(4, 65536, 0);
    EXPECT_NE(first.find("\ncome GET /x\n"), std::string::npos) << first;
    ASSERT_EQ(setsockopt(out.child, SOL_SOCKET, SO_SNDBUF, &least, sizeof least), 0);
    ASSERT_EQ(support::UnixStreamWholeWrite(out.child), limit);
    out.CloseChild();
    ExpectComeLinesWhole(s, out, lengths, false);
    EXPECT_EQ(Describe(s.Wait(std::chrono::milliseconds(100))), "still running");
  }
}

// The server's own long lines on standard error; and with standard output
// on the same pipe (as after 2>&1), long lines of both streams at once.
TEST(ConsoleStreams, LongDiagnosticsStayWhole) {
  for (bool withOutput : {false, true}) {
    SCOPED_TRACE(withOutput ? "standard output on the same pipe" : "standard error alone");
    Stream err(Kind::kPipe);
    ASSERT_TRUE(err.Ok());
    auto ontoErr = err.Onto(STDERR_FILENO), ontoOut = err.Onto(STDOUT_FILENO);
    Server s;
    ASSERT_TRUE(StartServing(s, [=] {
      ontoErr();
      if (withOutput) ontoOut();
    })) << Describe(s.status);
    err.CloseChild();
    LongUris load;
    if (withOutput) {
      ASSERT_TRUE(load.Send(s));
    }
    std::vector<int> fds;
    for (size_t i = 0; i < kHeadLetters; ++i) {
      for (int k = 0; k < kHeadsPerLetter; ++k) {
        int fd = s.Connect();
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_TRUE(harness::SendAll(fd, std::string(kHeadLength, HeadLetter(i)) + "\r\n\r\n"));
      }
    }
    usleep(300000);
    const size_t want = fds.size() + (withOutput ? load.Expected() + 3 : 0);
    std::string text = err.Collect(want, 1000, 200);
    for (int fd : fds) close(fd);
    if (withOutput) {
      EXPECT_TRUE(load.Answered());
    }
    ExpectWholeLines(text, load, true);
    EXPECT_EQ(Describe(s.Wait(std::chrono::milliseconds(100))), "still running");
  }
}

// A standard stream whose reader has gone: a pipe ends the process by the
// broken-pipe signal at its first line, whatever the signal's disposition at
// start; any other stream loses the line and serving goes on.
TEST(ConsoleStreams, ReaderGone) {
  struct Case {
    int line;
    int fd;
    Kind kind;
    bool sigpipeIgnoredAtStart;
    bool killed;
  };
  const Case cases[] = {
      // Standard output: the banner is the first line.
      {__LINE__, STDOUT_FILENO, Kind::kPipe, false, true},
      {__LINE__, STDOUT_FILENO, Kind::kPipe, true, true},
      {__LINE__, STDOUT_FILENO, Kind::kSocket, false, false},
      {__LINE__, STDOUT_FILENO, Kind::kSocket, true, false},
      {__LINE__, STDOUT_FILENO, Kind::kTerminal, false, false},
      // Standard error: the first line is a malformed request's.
      {__LINE__, STDERR_FILENO, Kind::kPipe, false, true},
      {__LINE__, STDERR_FILENO, Kind::kPipe, true, true},
      {__LINE__, STDERR_FILENO, Kind::kSocket, false, false},
      {__LINE__, STDERR_FILENO, Kind::kSocket, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Stream stream(c.kind);
    ASSERT_TRUE(stream.Ok());
    stream.CloseOurs();
    auto onto = stream.Onto(c.fd);
    const bool ignore = c.sigpipeIgnoredAtStart;
    Server s;
    bool serving = StartServing(s, [onto, ignore] {
      onto();
      signal(SIGPIPE, ignore ? SIG_IGN : SIG_DFL);
    });
    stream.CloseChild();
    if (c.fd == STDERR_FILENO && serving) (void)harness::Exchange(s, "GET\r\n\r\n");
    if (c.killed) {
      EXPECT_EQ(Describe(s.status != -1 ? s.status : s.Wait()), Killed(SIGPIPE));
    } else {
      EXPECT_TRUE(serving) << Describe(s.status);
      if (!serving) continue;
      EXPECT_TRUE(Verifies(s));
      EXPECT_EQ(harness::Exchange(s, "GET\r\n\r\n"), harness::kBadRequest);
      EXPECT_TRUE(Verifies(s));
      EXPECT_EQ(Describe(s.Wait(std::chrono::milliseconds(200))), "still running");
    }
  }
}

// Standard output a file that reaches the process's file size limit: the
// write past the limit fails instead of ending the process, the lines from
// then on are lost, and serving goes on.
TEST(ConsoleStreams, FileSizeLimit) {
  constexpr rlim_t kLimit = 4096;
  for (Kind kind : {Kind::kFile, Kind::kAppendFile}) {
    SCOPED_TRACE(Name(kind));
    Stream out(kind);
    ASSERT_TRUE(out.Ok()) << strerror(errno);
    auto onto = out.Onto(STDOUT_FILENO);
    Server s;
    ASSERT_TRUE(StartServing(s, [onto] {
      onto();
      const rlimit limit{kLimit, kLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    })) << Describe(s.status);
    out.CloseChild();
    // "come" lines of 1011 bytes, enough to pass the limit several times.
    const std::string uri = std::string("/").append(1000, 'K');
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    int answered = 0;
    while (answered < 10 && harness::SendAll(fd, "GET " + uri + " HTTP/1.1\r\n\r\n") &&
           harness::CompleteResponses(harness::ReadResponses(fd, 1)) == 1) {
      ++answered;
    }
    close(fd);
    EXPECT_EQ(Describe(s.Wait(std::chrono::milliseconds(200))), "still running");
    EXPECT_EQ(answered, 10);
    EXPECT_TRUE(Verifies(s));
    // The lines up to the limit are whole; the one that crosses it is cut
    // there, and none follows.
    const std::string text = out.ReadFile();
    EXPECT_EQ(text.size(), kLimit);
    const std::vector<std::string> lines = Lines(text);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "CallbackApiSvrCommand Run");
    for (size_t i = 3; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], "come GET " + uri) << i;
  }
}

// Standard output's reader goes after many threads have written to it through
// descriptions of their own: the next line ends the process all the same.
TEST(ConsoleStreams, PipeReaderGoneWhileServing) {
  for (bool ignoredAtStart : {false, true}) {
    SCOPED_TRACE(ignoredAtStart);
    Server s;
    ASSERT_TRUE(s.Run({}, [ignoredAtStart] { signal(SIGPIPE, ignoredAtStart ? SIG_IGN : SIG_DFL); }))
        << s.outText << s.errText;
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
      int fd = s.Connect();
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_TRUE(harness::SendAll(fd, "GET /x HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(harness::CompleteResponses(harness::ReadResponses(fd, 1)), 1u);
    }
    EXPECT_GE(OtherDescriptors(s.pid, STDOUT_FILENO), 2);
    close(s.out);
    s.out = -1;
    for (int fd : fds) (void)harness::SendAll(fd, "GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Describe(s.Wait()), Killed(SIGPIPE));
    for (int fd : fds) close(fd);
  }
}

// Signals blocked in the inherited mask still end the process.
TEST(ConsoleStreams, InheritedSignalMask) {
  struct Case {
    int line;
    int sent;  // 0: none, standard output's reader goes instead
    int expected;
  };
  const Case cases[] = {
      {__LINE__, SIGTERM, SIGTERM},
      {__LINE__, SIGINT, SIGINT},
      {__LINE__, SIGHUP, SIGHUP},
      {__LINE__, 0, SIGPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Server s;
    ASSERT_TRUE(s.Run({},
                      [] {
                        sigset_t blocked;
                        sigemptyset(&blocked);
                        for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) sigaddset(&blocked, sig);
                        sigprocmask(SIG_BLOCK, &blocked, nullptr);
                      }))
        << s.outText << s.errText;
    if (c.sent != 0) {
      ASSERT_EQ(kill(s.pid, c.sent), 0);
    } else {
      close(s.out);
      s.out = -1;
      (void)harness::Exchange(s, "GET /x HTTP/1.1\r\n\r\n");
    }
    EXPECT_EQ(Describe(s.Wait()), Killed(c.expected));
  }
}

}  // namespace
