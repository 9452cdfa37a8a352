#pragma once
// Starts the real binary and speaks raw bytes to it over loopback. Every wait
// is bounded in time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace harness {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

// A loopback port that was free a moment ago.
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Reads what is available on `fd` into `into`, waiting at most `ms`.
// Returns false at end of file or error, and for a descriptor already closed
// (-1).
inline bool ReadSome(int fd, std::string& into, int ms) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return true;
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

struct Process {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
  int err = -1;  // the child's standard error
  std::string outText, errText;
  int status = -1;

  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }

  // argv[0] is the program name as given to the child; the binary is ours.
  // `beforeExec` runs in the child (for limits and signal dispositions).
  void Start(const std::vector<std::string>& argv, std::function<void()> beforeExec = nullptr,
             const char* binary = CAS_SERVER_BINARY) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(o[1], 1);
      dup2(e[1], 2);
      if (beforeExec) beforeExec();
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(binary, args.data());
      _exit(127);
    }
    close(o[1]);
    close(e[1]);
    out = o[0];
    err = e[0];
  }

  // Waits until standard output holds `text` (or the time is up).
  bool WaitOut(const std::string& text, std::chrono::milliseconds limit = kWait) {
    return waitFor(out, outText, text, limit);
  }
  bool WaitErr(const std::string& text, std::chrono::milliseconds limit = kWait) {
    return waitFor(err, errText, text, limit);
  }
  // Collects output for a while without waiting for anything in particular.
  void Drain(int ms = 100) {
    ReadSome(out, outText, ms);
    ReadSome(err, errText, 0);
  }

  // What arrived on standard output (standard error) since the last call:
  // everything the child has written so far, without waiting for more. A
  // line written before the child sent a response is in the pipe by the time
  // that response has been read.
  std::string NewOut() { return takeNew(out, outText, outMark); }
  std::string NewErr() { return takeNew(err, errText, errMark); }

  // Waits for the process to end by itself; returns its wait status, or -1.
  int Wait(std::chrono::milliseconds limit = kWait) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int st;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        status = st;
        while (ReadSome(out, outText, 50)) {
        }
        while (ReadSome(err, errText, 50)) {
        }
        return st;
      }
      ReadSome(out, outText, 10);
      ReadSome(err, errText, 0);
    }
    return -1;
  }

  void Stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    out = err = -1;
  }

 private:
  size_t outMark = 0, errMark = 0;

  static std::string takeNew(int fd, std::string& buffer, size_t& mark) {
    // Bounded: a child that writes without pause cannot keep us here.
    for (int i = 0; i < 1000 && fd >= 0; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      buffer.append(buf, static_cast<size_t>(n));
    }
    std::string fresh = buffer.substr(mark);
    mark = buffer.size();
    return fresh;
  }

  static bool waitFor(int fd, std::string& buffer, const std::string& text, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (buffer.find(text) == std::string::npos) {
      if (Clock::now() >= end) return false;
      if (!ReadSome(fd, buffer, 20) && buffer.find(text) == std::string::npos) return false;
    }
    return true;
  }
};

// The server started with key K and secret S on a free loopback port, after
// its banner.
struct Server : Process {
  uint16_t port = 0;
  std::string key = "K", secret = "S";

  // `beforeExec` as for Process::Start.
  bool Run(std::vector<std::string> extra = {}, std::function<void()> beforeExec = nullptr) {
    port = FreePort();
    std::vector<std::string> argv = {"callback-api-server", "-listen_addr=127.0.0.1:" + std::to_string(port),
                                     "-key=" + key, "-secret=" + secret};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunArgv(argv, std::move(beforeExec));
  }

  // Starts with `argv` as given and waits until it serves. REQUIRES: `port`
  // is set and the listen address in `argv` reaches it on 127.0.0.1; `key` is
  // the channel key in `argv`.
  bool RunArgv(const std::vector<std::string>& argv, std::function<void()> beforeExec = nullptr) {
    Start(argv, std::move(beforeExec));
    if (!WaitOut("channelkey: " + key + "\n")) return false;
    // Serving starts right after the banner; wait until it accepts.
    auto end = Clock::now() + kWait;
    while (Clock::now() < end) {
      int fd = Connect();
      if (fd >= 0) {
        close(fd);
        return true;
      }
      usleep(10000);
    }
    return false;
  }

  // A send on the connection waits at most kWait (SendAll then fails).
  int Connect() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kWait).count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
};

inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes or `limit` passes; `closed` tells which.
inline std::string ReadUntilClose(int fd, bool* closed = nullptr, std::chrono::milliseconds limit = kWait) {
  std::string got;
  auto end = Clock::now() + limit;
  bool eof = false;
  while (Clock::now() < end) {
    if (!ReadSome(fd, got, 20)) {
      eof = true;
      break;
    }
  }
  if (closed) *closed = eof;
  return got;
}

// Reads until `got` holds `count` complete responses (by Content-Length, or
// a head alone when it has none) or `limit` passes.
inline size_t CompleteResponses(const std::string& got, bool headOnly = false) {
  size_t pos = 0, n = 0;
  for (;;) {
    size_t end = got.find("\r\n\r\n", pos);
    if (end == std::string::npos) return n;
    std::string head = got.substr(pos, end - pos);
    size_t length = 0;
    size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos && !headOnly) length = std::stoul(head.substr(cl + 16));
    if (got.size() < end + 4 + length) return n;
    pos = end + 4 + length;
    ++n;
  }
}

inline std::string ReadResponses(int fd, size_t count, bool headOnly = false, std::chrono::milliseconds limit = kWait) {
  std::string got;
  auto end = Clock::now() + limit;
  while (CompleteResponses(got, headOnly) < count && Clock::now() < end) {
    if (!ReadSome(fd, got, 20)) break;
  }
  return got;
}

// Replaces every Date value by "*", so answers compare byte for byte.
inline std::string MaskDate(const std::string& s) {
  static const std::regex date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(s, date, "Date: *\r\n");
}

// One request on a fresh connection; the answer up to the close.
inline std::string Exchange(const Server& server, std::string_view request) {
  int fd = server.Connect();
  if (fd < 0) return "<connect failed>";
  SendAll(fd, request);
  shutdown(fd, SHUT_WR);
  std::string got = ReadUntilClose(fd);
  close(fd);
  return MaskDate(got);
}

// The local port of a connected socket: the peer's port as the server sees it.
inline uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Each send goes out as its own segment, so a request sent in pieces reaches
// the server in pieces.
inline void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Closes `fd` with a reset instead of an orderly end.
inline void CloseWithReset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Everything that arrives within `ms`, or up to the peer's close.
inline std::string ReadFor(int fd, int ms) {
  std::string got;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (!ReadSome(fd, got, 10)) break;
  }
  return got;
}

// Reads until `got` holds at least `size` bytes, the peer closes or `limit`
// passes.
inline std::string ReadBytes(int fd, size_t size, std::chrono::milliseconds limit = kWait) {
  std::string got;
  auto end = Clock::now() + limit;
  while (got.size() < size && Clock::now() < end) {
    if (!ReadSome(fd, got, 20)) break;
  }
  return got;
}

// The server's own answers and the request entry's, Date masked (MaskDate).
inline const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nServer: cbapi\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 26\r\nConnection: close\r\n\r\nError when parsing request";
// The request entry's answer; `fields` go after Content-Length.
inline std::string Answer(const std::string& status, const std::string& body, const std::string& fields = "") {
  return "HTTP/1.1 " + status +
         "\r\nServer: cbapi\r\nDate: *\r\nContent-Type: text/plain; charset=utf8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body;
}
inline std::string NotFound(const std::string& fields = "") { return Answer("404 Not Found", "", fields); }

// A GET of `target` whose head, `leading` included, is exactly `size` bytes.
inline std::string HeadOf(size_t size, const std::string& leading = "", const std::string& target = "/x") {
  const std::string start = leading + "GET " + target + " HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

inline std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The bytes of one exchange case: one text, or several sent one after another.
struct Pieces {
  Pieces(std::string one) : parts{std::move(one)} {}  // NOLINT: a single text converts
  Pieces(const char* one) : parts{one} {}             // NOLINT
  Pieces(std::initializer_list<std::string> many) : parts(many) {}
  std::vector<std::string> parts;
};

struct ExchangeCase {
  int line;
  Pieces pieces;           // sent one after another, with a pause between
  std::string response;    // every answer to them, Date masked
  bool serverCloses;       // else a further request is answered on the connection
  std::string out;         // what the requests add to standard output
  bool halfClose = false;  // we end our side after sending
};

// One server with key K and secret S, one fresh connection per case. A
// request sent after the case's answers shows that the connection stayed in
// step: its bytes are read as a request, and nothing else was answered.
inline void RunExchangeCases(const std::vector<ExchangeCase>& cases) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  s.NewOut();
  const std::string again = "GET /again HTTP/1.1\r\nConnection: close\r\n\r\n";
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.line);
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    NoDelay(fd);
    for (size_t i = 0; i < c.pieces.parts.size(); ++i) {
      if (i > 0) usleep(5000);
      ASSERT_TRUE(SendAll(fd, c.pieces.parts[i]));
    }
    if (c.halfClose) shutdown(fd, SHUT_WR);
    if (c.serverCloses) {
      bool closed = false;
      std::string got = ReadUntilClose(fd, &closed, std::chrono::seconds(5));
      EXPECT_TRUE(closed);
      EXPECT_EQ(MaskDate(got), c.response);
    } else {
      std::string got = ReadResponses(fd, CompleteResponses(c.response));
      EXPECT_EQ(MaskDate(got), c.response);
      ASSERT_TRUE(SendAll(fd, again));
      bool closed = false;
      std::string next = ReadUntilClose(fd, &closed, std::chrono::seconds(5));
      EXPECT_TRUE(closed);
      EXPECT_EQ(MaskDate(next), NotFound("Connection: close\r\n"));
    }
    EXPECT_EQ(s.NewOut(), c.out + (c.serverCloses ? "" : "come GET /again\n"));
    close(fd);
    s.NewErr();  // the diagnostics have tests of their own
  }
}

}  // namespace harness
