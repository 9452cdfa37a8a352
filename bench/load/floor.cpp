// floor: the reference program of bench/load/run. It makes only the system
// calls that serving the callback check needs, and does no parsing: per
// connection, one recv per readiness; per read, one send of as many canned
// answers as complete request heads ("\r\n\r\n") arrived, byte for byte the
// form of callback-api-server's 200 answer (Server, Date, Content-Type,
// Content-Length, the token as body); and per request the four console lines
// that server writes for a verified check, each with one write(2).
//
// Shape as callback-api-server's: the main thread accepts (blocking accept4,
// TCP_NODELAY) and hands connections round robin to I/O threads, one per CPU
// the process may run on, each with its own epoll instance (level-triggered).
// When a send would block, the connection stops being read until its output
// has gone.
//
// usage: floor PORT [--threads N] [--console shared|own] [--close] [--echostr T]
//   --console shared  every thread writes to standard output itself, through
//                     the one open file description all threads share (default)
//   --console own     each thread opens /proc/self/fd/1 once, so that it writes
//                     through a description of its own: for /dev/null, a pipe,
//                     a terminal or a regular file opened for appending; a
//                     regular file without O_APPEND (its offset is shared) and
//                     a socket (which cannot be reopened) keep standard output
//   --close           answers carry "Connection: close" and the connection is
//                     closed once they are sent (for clients that send
//                     "Connection: close")
// Listens on 127.0.0.1:PORT. Runs until it is killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kReadSize = 10000;  // callback-api-server's read buffer
// The most heads one read can hold: "\r\n\r\n" alone is a head to the count.
constexpr size_t kMaxAnswersPerRead = kReadSize / 4;
constexpr int kDateSize = 29;

struct Options {
  int port = 0;
  unsigned threads = 0;
  bool ownConsole = false;
  bool close = false;
  std::string echostr = "abc";
};

// Per connection, indexed by descriptor, touched only by the thread that owns
// it. All zero is the state of a new connection.
struct Conn {
  unsigned char matched;  // bytes of "\r\n\r\n" seen at the end of the last read
  bool blocked;           // waiting for writability; not read meanwhile
  size_t pendingFrom;     // offset of unsent output in the answer stream
  size_t pending;         // unsent bytes
};
// Zero pages from calloc: memory is touched only for descriptors in use, so
// the resident size grows by what held connections cost.
Conn* conns = nullptr;
size_t connSlots = 0;

void formatDate(time_t t, char* out) {
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(out, kDateSize + 1, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

class IoThread {
 public:
  explicit IoThread(const Options& opt) : opt_(opt) {}

  bool Start() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Adopt(int fd) {
    conns[fd] = Conn{};
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) close(fd);
  }

 private:
  void Run() {
    console_ = STDOUT_FILENO;
    if (opt_.ownConsole) console_ = ownConsole();
    buildLines();
    buildAnswers(time(nullptr));
    std::vector<epoll_event> events(256);
    std::vector<char> in(kReadSize);
    for (;;) {
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) continue;  // EINTR
      timespec now;
      clock_gettime(CLOCK_REALTIME_COARSE, &now);
      if (now.tv_sec != dateSecond_) buildAnswers(now.tv_sec);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        uint32_t e = events[i].events;
        Conn& c = conns[fd];
        if (c.blocked) {
          if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) flush(fd, c);
        } else {
          serveRead(fd, c, in.data());
        }
      }
    }
  }

  // A description of its own for the stream on descriptor 1, where writes to it
  // stay whole and in place; otherwise descriptor 1 itself.
  static int ownConsole() {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0 || S_ISSOCK(st.st_mode)) return STDOUT_FILENO;
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0) return STDOUT_FILENO;
    if (S_ISREG(st.st_mode) && !(flags & O_APPEND)) return STDOUT_FILENO;
    int fd = open("/proc/self/fd/1", O_WRONLY | O_CLOEXEC | (flags & O_APPEND));
    return fd >= 0 ? fd : STDOUT_FILENO;
  }

  void buildLines() {
    lines_[0] = "come GET /my/callback/api?echostr=" + opt_.echostr + "\n";
    lines_[1] = "Check echostr: " + opt_.echostr + "\n";
    lines_[2] = "Check OK.\n";
    lines_[3] = "Check return 200 " + opt_.echostr + "\n";
  }

  // The answer stream: enough copies of the answer for the most heads one read
  // can hold, plus one so that a partly sent answer can be resumed from any offset.
  void buildAnswers(time_t second) {
    char date[kDateSize + 1];
    formatDate(second, date);
    std::string one = "HTTP/1.1 200 OK\r\nServer: cbapi\r\nDate: ";
    one.append(date, kDateSize);
    one +=
        "\r\nContent-Type: text/plain; charset=utf8\r\nContent-Length: " + std::to_string(opt_.echostr.size()) + "\r\n";
    if (opt_.close) one += "Connection: close\r\n";
    one += "\r\n" + opt_.echostr;
    if (answers_.empty()) {
      answerSize_ = one.size();
      answers_.reserve(answerSize_ * (kMaxAnswersPerRead + 1));
      for (size_t i = 0; i <= kMaxAnswersPerRead; ++i) answers_ += one;
    } else {
      for (size_t i = 0; i <= kMaxAnswersPerRead; ++i) answers_.replace(i * answerSize_, answerSize_, one);
    }
    dateSecond_ = second;
  }

  void serveRead(int fd, Conn& c, char* in) {
    ssize_t got = recv(fd, in, kReadSize, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      drop(fd);
      return;
    }
    static constexpr char kEnd[] = "\r\n\r\n";
    size_t heads = 0;
    unsigned char m = c.matched;
    for (ssize_t i = 0; i < got; ++i) {
      char b = in[i];
      if (b == kEnd[m]) {
        if (++m == 4) {
          ++heads;
          m = 0;
        }
      } else {
        m = b == '\r' ? 1 : 0;
      }
    }
    c.matched = m;
    if (heads == 0) return;
    for (size_t i = 0; i < heads; ++i) {
      for (const std::string& line : lines_) (void)!write(console_, line.data(), line.size());
    }
    c.pendingFrom = 0;
    c.pending = heads * answerSize_;
    flush(fd, c);
  }

  void flush(int fd, Conn& c) {
    ssize_t sent = send(fd, answers_.data() + c.pendingFrom, c.pending, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      drop(fd);
      return;
    }
    if (sent > 0) {
      c.pending -= static_cast<size_t>(sent);
      c.pendingFrom = (c.pendingFrom + static_cast<size_t>(sent)) % answerSize_;
    }
    if (c.pending == 0) {
      if (opt_.close) {
        drop(fd);
        return;
      }
      if (c.blocked) watch(fd, c, false);
    } else if (!c.blocked) {
      watch(fd, c, true);
    }
  }

  void watch(int fd, Conn& c, bool writable) {
    c.blocked = writable;
    epoll_event ev{};
    ev.events = writable ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    (void)epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
  }

  void drop(int fd) { close(fd); }

  const Options& opt_;
  int ep_ = -1;
  int console_ = STDOUT_FILENO;
  std::thread thread_;
  std::string lines_[4];
  std::string answers_;
  size_t answerSize_ = 0;
  time_t dateSecond_ = 0;
};

unsigned allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return 1;
}

void usage() {
  std::fprintf(stderr, "usage: floor PORT [--threads N] [--console shared|own] [--close] [--echostr T]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options opt;
  static const option longOpts[] = {{"threads", required_argument, nullptr, 't'},
                                    {"console", required_argument, nullptr, 'c'},
                                    {"close", no_argument, nullptr, 'x'},
                                    {"echostr", required_argument, nullptr, 'e'},
                                    {nullptr, 0, nullptr, 0}};
  for (int ch; (ch = getopt_long(argc, argv, "", longOpts, nullptr)) != -1;) {
    switch (ch) {
      case 't':
        opt.threads = static_cast<unsigned>(std::atoi(optarg));
        break;
      case 'c':
        if (std::strcmp(optarg, "own") == 0) {
          opt.ownConsole = true;
        } else if (std::strcmp(optarg, "shared") != 0) {
          usage();
        }
        break;
      case 'x':
        opt.close = true;
        break;
      case 'e':
        opt.echostr = optarg;
        break;
      default:
        usage();
    }
  }
  if (optind + 1 != argc) usage();
  opt.port = std::atoi(argv[optind]);
  if (opt.port <= 0 || opt.port > 65535) usage();
  if (opt.threads == 0) opt.threads = allowedCpus();
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
  connSlots = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 1 << 20;
  conns = static_cast<Conn*>(std::calloc(connSlots, sizeof(Conn)));
  if (conns == nullptr) {
    std::perror("floor: calloc");
    return 1;
  }

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  (void)setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opt.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 65535) != 0) {
    std::perror("floor: listen");
    return 1;
  }

  std::vector<IoThread*> threads;
  for (unsigned i = 0; i < opt.threads; ++i) {
    auto* t = new IoThread(opt);
    if (!t->Start()) {
      std::perror("floor: epoll_create1");
      return 1;
    }
    threads.push_back(t);
  }
  std::fprintf(stderr, "floor: 127.0.0.1:%d, %u I/O threads, console %s%s\n", opt.port, opt.threads,
               opt.ownConsole ? "own" : "shared", opt.close ? ", close" : "");
  size_t next = 0;
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("floor: accept4");
      sleep(1);
      continue;
    }
    if (static_cast<size_t>(fd) >= connSlots) {
      close(fd);
      continue;
    }
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    threads[next]->Adopt(fd);
    next = (next + 1) % threads.size();
  }
}
