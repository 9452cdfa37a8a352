// socket_stdout: runs a program with its standard output one end of a UNIX
// stream socket pair, as systemd gives a service whose output goes to the
// journal, and reads the other end as fast as it comes, discarding it: a
// reader that never sets the pace.
//
// usage: socket_stdout [--cpus LIST] [--tcp] PROG [ARGS...]
//   --cpus LIST  the reader runs on these CPUs (sched_setaffinity; a list as
//                taskset -c takes it, "0-3,8"); the program keeps the CPUs
//                socket_stdout was started on.
//   --tcp        a TCP connection over loopback instead (as to a network log
//                collector), on a port the kernel picks.
//
// The program is exec'd in this process, so it keeps the PID the caller
// started: its CPU time and its signals are its own. The reader is a child
// process that ends when the program's end of the socket is closed. It counts
// what it read and, at its end, writes "socket_stdout: N bytes" to standard
// error.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool parseCpus(const char* list, cpu_set_t* set) {
  CPU_ZERO(set);
  std::string text(list);
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string range = text.substr(at, comma - at);
    char* end = nullptr;
    const long first = std::strtol(range.c_str(), &end, 10);
    long last = first;
    if (end == range.c_str()) return false;
    if (*end == '-') {
      const char* from = end + 1;
      last = std::strtol(from, &end, 10);
      if (end == from) return false;
    }
    if (*end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), set);
    at = comma + 1;
  }
  return true;
}

[[noreturn]] void drain(int fd) {
  constexpr size_t kRead = size_t{4} << 20;
  std::vector<char> buf(kRead);
  unsigned long long total = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) {
      total += static_cast<unsigned long long>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  std::fprintf(stderr, "socket_stdout: %llu bytes\n", total);
  _exit(0);
}

// A connected loopback TCP pair: fds[0] the accepted end, fds[1] the
// connecting one.
bool tcpPair(int fds[2]) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  fds[1] = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && fds[1] >= 0 && connect(fds[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  fds[0] = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (listener >= 0) close(listener);
  return fds[0] >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const char* cpus = nullptr;
  if (arg + 1 < argc && std::strcmp(argv[arg], "--cpus") == 0) {
    cpus = argv[arg + 1];
    arg += 2;
  }
  bool tcp = false;
  if (arg < argc && std::strcmp(argv[arg], "--tcp") == 0) {
    tcp = true;
    ++arg;
  }
  if (arg >= argc) {
    std::fprintf(stderr, "usage: socket_stdout [--cpus LIST] [--tcp] PROG [ARGS...]\n");
    return 2;
  }
  cpu_set_t readerCpus;
  if (cpus != nullptr && !parseCpus(cpus, &readerCpus)) {
    std::fprintf(stderr, "socket_stdout: not a CPU list: %s\n", cpus);
    return 2;
  }
  int fds[2];
  if (tcp ? !tcpPair(fds) : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror(tcp ? "socket_stdout: loopback connection" : "socket_stdout: socketpair");
    return 1;
  }
  const pid_t reader = fork();
  if (reader < 0) {
    std::perror("socket_stdout: fork");
    return 1;
  }
  if (reader == 0) {
    close(fds[1]);
    if (cpus != nullptr && sched_setaffinity(0, sizeof readerCpus, &readerCpus) != 0) {
      std::perror("socket_stdout: sched_setaffinity");
    }
    drain(fds[0]);
  }
  close(fds[0]);
  if (dup2(fds[1], STDOUT_FILENO) != STDOUT_FILENO) {
    std::perror("socket_stdout: dup2");
    return 1;
  }
  close(fds[1]);
  execvp(argv[arg], argv + arg);
  std::fprintf(stderr, "socket_stdout: cannot run %s: %s\n", argv[arg], std::strerror(errno));
  return 127;
}
