#pragma once
// Starts the real binary and speaks raw bytes to it over loopback. Every wait
// is bounded in time.

#include <arpa/inet.h>
#include <dirent.h>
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

// A loopback port that was free a moment ago. Without one the test cannot
// run: the binary stops, saying why.
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("no free loopback port");
    std::abort();
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Reading. ReadSome is the one read; every reader below is ReadSome in a
// loop bounded in time, stopping for its own purpose: a condition on what has
// been read (ReadUntil), nothing more to read now (ReadAvailable), the end of
// the stream (ReadUntilClose), a time (ReadFor), a byte count (ReadBytes),
// whole responses (ReadResponses), one read (ReadOnce). They serve sockets and
// the child's console pipes alike.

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

// Reads into `got` until `enough(got)` holds, the stream ends or `limit`
// passes. Returns true iff the stream ended (or reading failed).
template <class Enough>
bool ReadUntil(int fd, std::string& got, Enough enough, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!enough(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    if (!ReadSome(fd, got, static_cast<int>(left < 20 ? left : 20))) return true;
  }
  return false;
}

// Appends what has arrived on `fd` without waiting for more. Bounded: a
// writer that never pauses cannot keep us here. Returns true iff the stream
// ended.
inline bool ReadAvailable(int fd, std::string& got) {
  for (int i = 0; i < 1000; ++i) {
    const size_t before = got.size();
    if (!ReadSome(fd, got, 0)) return true;
    if (got.size() == before) return false;
  }
  return false;
}

inline bool Never(const std::string&) { return false; }

// A wait status in words, as test failures print it: "still running" for -1.
inline std::string Describe(int status) {
  if (status == -1) return "still running";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "wait status " + std::to_string(status);
}
// What Describe says of a process ended by `sig`.
inline std::string Killed(int sig) { return "killed by signal " + std::to_string(sig); }

// The child's standard output and standard error are pipes read only here.
// Each stream keeps all it has sent (outText, errText) and a mark: NewOut and
// NextOutLine hand out what follows the mark and move it; WaitOut looks at
// everything.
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
  // `beforeExec` runs in the child (for limits, signal dispositions, what
  // descriptors 0 to 2 are). Then the child keeps descriptors 0, 1 and 2 only,
  // whatever this process inherited, so that its descriptor counts are its own.
  void Start(const std::vector<std::string>& argv, const std::function<void()>& beforeExec = nullptr,
             const char* binary = CAS_SERVER_BINARY) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(o[1], 1);
      dup2(e[1], 2);
      if (beforeExec) beforeExec();
      if (close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
      }
      std::vector<char*> args;
      args.reserve(argv.size() + 1);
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

  // The next whole line after the mark, line feed included, waiting for it at
  // most `limit`; "" when none came (the mark then stays).
  std::string NextOutLine(std::chrono::milliseconds limit = kWait) { return nextLine(out, outText, outMark, limit); }
  std::string NextErrLine(std::chrono::milliseconds limit = kWait) { return nextLine(err, errText, errMark, limit); }

  // Waits for the process to end by itself; returns its wait status, or -1.
  // Its output is read all along, and to the end of both streams after.
  int Wait(std::chrono::milliseconds limit = kWait) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int st;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        status = st;
        // Bounded: a descendant may still hold the pipes open.
        ReadUntil(out, outText, Never, std::chrono::seconds(1));
        ReadUntil(err, errText, Never, std::chrono::milliseconds(200));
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
    ReadAvailable(fd, buffer);
    std::string fresh = buffer.substr(mark);
    mark = buffer.size();
    return fresh;
  }

  static std::string nextLine(int fd, std::string& buffer, size_t& mark, std::chrono::milliseconds limit) {
    auto whole = [mark](const std::string& b) { return b.find('\n', mark) != std::string::npos; };
    ReadUntil(fd, buffer, whole, limit);
    if (!whole(buffer)) return "";
    const size_t end = buffer.find('\n', mark) + 1;
    std::string line = buffer.substr(mark, end - mark);
    mark = end;
    return line;
  }

  static bool waitFor(int fd, std::string& buffer, const std::string& text, std::chrono::milliseconds limit) {
    auto holds = [&text](const std::string& b) { return b.find(text) != std::string::npos; };
    ReadUntil(fd, buffer, holds, limit);
    return holds(buffer);
  }
};

// The server started with key K and secret S on a free loopback port, after
// its banner.
struct Server : Process {
  uint16_t port = 0;
  std::string key = "K", secret = "S";

  // `beforeExec` as for Process::Start.
  bool Run(std::vector<std::string> extra = {}, const std::function<void()>& beforeExec = nullptr) {
    port = FreePort();
    std::vector<std::string> argv = {"callback-api-server", "-listen_addr=127.0.0.1:" + std::to_string(port),
                                     "-key=" + key, "-secret=" + secret};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunArgv(argv, beforeExec);
  }

  // Starts with `argv` as given and waits until it serves. REQUIRES: `port`
  // is set and the listen address in `argv` reaches it on 127.0.0.1; `key` is
  // the channel key in `argv`.
  // `binary` may be a launcher that runs ours (argv then names both).
  bool RunArgv(const std::vector<std::string>& argv, const std::function<void()>& beforeExec = nullptr,
               const char* binary = CAS_SERVER_BINARY) {
    Start(argv, beforeExec, binary);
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

  // A send on the connection waits at most kWait (SendAll then fails). A
  // `receiveBuffer` above 0 fixes the socket's receive buffer at about that
  // size, so a peer that does not read fills it soon.
  int Connect(int receiveBuffer = 0) const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kWait).count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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
  const bool eof = ReadUntil(fd, got, Never, limit);
  if (closed) *closed = eof;
  return got;
}

// How many complete responses `got` begins with (by Content-Length, or a head
// alone when it has none or `headOnly`).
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

// Reads until the bytes hold `count` complete responses, the peer closes or
// `limit` passes.
inline std::string ReadResponses(int fd, size_t count, bool headOnly = false, std::chrono::milliseconds limit = kWait) {
  std::string got;
  ReadUntil(
      fd, got, [&](const std::string& g) { return CompleteResponses(g, headOnly) >= count; }, limit);
  return got;
}

// What one read gives once bytes arrive, waiting at most `limit`: how the
// bytes were sent together.
inline std::string ReadOnce(int fd, std::chrono::milliseconds limit = kWait) {
  std::string got;
  ReadUntil(
      fd, got, [](const std::string& g) { return !g.empty(); }, limit);
  return got;
}

// Figures of a running process, from /proc.

// Resident memory in KiB (VmRSS), or -1.
inline long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Open descriptors, or 0 when the process is not there.
inline size_t OpenDescriptors(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// CPU time (user + system, all threads) in clock ticks, or -1.
inline long CpuTicks(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* p = strrchr(buf, ')');
  long utime = 0, stime = 0;
  // Fields after the command name: state is the 3rd field, utime the 14th.
  if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) {
    return -1;
  }
  return utime + stime;
}

// Bytes received on the local port `serverPort` and not yet read by the
// server, from the kernel's socket table: on its connection with the peer's
// port `clientPort`, or summed over all its connections when `clientPort` is
// 0; -1 when there is no such connection.
inline long UnreadByServer(uint16_t serverPort, uint16_t clientPort = 0) {
  std::ifstream table("/proc/net/tcp");
  char local[16], remote[16];
  std::snprintf(local, sizeof local, ":%04X", serverPort);
  std::snprintf(remote, sizeof remote, ":%04X", clientPort);
  std::string line;
  std::getline(table, line);  // the column names
  long sum = -1;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues;
    fields >> slot >> l >> r >> state >> queues;
    // State 0A is a listening socket.
    if (l.size() <= 5 || r.size() <= 5 || state == "0A" || l.substr(l.size() - 5) != local) continue;
    if (clientPort != 0 && r.substr(r.size() - 5) != remote) continue;
    sum = (sum < 0 ? 0 : sum) + std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    if (clientPort != 0) break;
  }
  return sum;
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

// The port of the TCP socket that process `pid` listens on, as the kernel
// chose it for a listen address with port 0: its descriptors' sockets looked
// up in the tables of the process's network namespace. Waits at most `limit`
// for it to listen; 0 when it does not.
inline uint16_t ListeningPort(pid_t pid, std::chrono::milliseconds limit = kWait) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (auto end = Clock::now() + limit; Clock::now() < end; usleep(10000)) {
    std::vector<std::string> inodes;  // of the process's sockets
    if (DIR* d = opendir((proc + "/fd").c_str())) {
      while (dirent* e = readdir(d)) {
        char link[64];
        const ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n > 9 && std::string_view(link, 8) == "socket:[") inodes.emplace_back(link + 8, static_cast<size_t>(n) - 9);
      }
      closedir(d);
    }
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      std::ifstream rows(proc + table);
      std::string row;
      std::getline(rows, row);  // the titles
      while (std::getline(rows, row)) {
        // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
        std::istringstream fields(row);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const size_t colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
        for (const std::string& mine : inodes) {
          if (mine == inode) return static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
        }
      }
    }
  }
  return 0;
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
inline std::string ReadFor(int fd, int ms) { return ReadUntilClose(fd, nullptr, std::chrono::milliseconds(ms)); }

// Reads until `got` holds at least `size` bytes, the peer closes or `limit`
// passes.
inline std::string ReadBytes(int fd, size_t size, std::chrono::milliseconds limit = kWait) {
  std::string got;
  ReadUntil(
      fd, got, [size](const std::string& g) { return g.size() >= size; }, limit);
  return got;
}

// The server's own answers and the request entry's, Date masked (MaskDate).
inline const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nServer: cbapi\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 26\r\nConnection: close\r\n\r\nError when parsing request";
inline const std::string kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nServer: cbapi\r\nDate: *\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
    "Too big request header";
// The request entry's answer; `fields` go after Content-Length.
inline std::string Answer(const std::string& status, const std::string& body, const std::string& fields = "") {
  return "HTTP/1.1 " + status +
         "\r\nServer: cbapi\r\nDate: *\r\nContent-Type: text/plain; charset=utf8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body;
}
inline std::string NotFound(const std::string& fields = "") { return Answer("404 Not Found", "", fields); }
// The answer to HEAD: no Content-Length for the empty body, and no body.
inline std::string HeadNotFound(const std::string& fields = "") {
  return "HTTP/1.1 404 Not Found\r\nServer: cbapi\r\nDate: *\r\nContent-Type: text/plain; charset=utf8\r\n" + fields +
         "\r\n";
}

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
