// Connection churn while another process looks at the server's descriptors.
// Reading /proc/PID/fd/N (as `ls -l /proc/PID/fd` does) holds the socket's
// open file for a moment, and so does a process that takes a duplicate of
// it; a socket closed in that moment stays in its epoll set until the other
// lets go, and an event for it (the client's end, arriving right then) must
// not reach a connection that is gone. Under AddressSanitizer or
// ThreadSanitizer such an event is a heap-use-after-free report; in any
// build a crash fails the test. The readers alone hit that moment seldom;
// the duplicates, held for a millisecond, hit it within a second.

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "integration/harness.h"

namespace {

constexpr int kChurnThreads = 4;
constexpr int kConnectionsPerThread = 64;
constexpr int kReaders = 2;
constexpr auto kRunFor = std::chrono::seconds(10);

const std::string kRequest = "GET /churn HTTP/1.1\r\nConnection: close\r\n\r\n";

// The answer with its Date value replaced by "*".
std::string withoutDate(std::string got) {
  size_t at = got.find("\r\nDate: ");
  if (at == std::string::npos) return got;
  at += 8;
  size_t end = got.find("\r\n", at);
  if (end != std::string::npos) got.replace(at, end - at, 1, '*');
  return got;
}

struct Tally {
  std::atomic<long> answers{0};
  std::atomic<long> wrong{0};
  std::atomic<long> failedConnects{0};
  std::string firstWrong;  // written once, by whoever raises `wrong` from 0
};

// Every loop below runs until `end`, or until `over` is raised when the server
// has ended.
std::atomic<bool> over{false};
bool running(harness::Clock::time_point end) { return !over && harness::Clock::now() < end; }

// One connection at a time per slot: connect, send the request, read the
// answer, check it, close, start over.
void churn(uint16_t port, harness::Clock::time_point end, Tally& tally) {
  const std::string want = harness::NotFound("Connection: close\r\n");
  int ep = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  struct Slot {
    int fd = -1;
    bool sent = false;
    std::string got;
  };
  std::vector<Slot> slots(kConnectionsPerThread);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto start = [&](size_t i) {
    Slot& s = slots[i];
    s = Slot{};
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      tally.failedConnects++;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  };
  auto finish = [&](size_t i) {
    Slot& s = slots[i];
    if (withoutDate(s.got) == want) {
      tally.answers++;
    } else if (tally.wrong++ == 0) {
      tally.firstWrong = s.got;
    }
    close(s.fd);  // also leaves the epoll set: nothing else holds it
  };
  for (size_t i = 0; i < slots.size(); ++i) start(i);
  epoll_event events[kConnectionsPerThread];
  while (running(end)) {
    int n = epoll_wait(ep, events, kConnectionsPerThread, 100);
    for (int k = 0; k < n; ++k) {
      const size_t i = events[k].data.u64;
      Slot& s = slots[i];
      if (!s.sent && (events[k].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        // One small request: the socket's buffer takes it whole.
        s.sent = send(s.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size());
        if (!s.sent) {
          finish(i);
          start(i);
          continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        continue;
      }
      char buf[4096];
      ssize_t got;
      while ((got = recv(s.fd, buf, sizeof buf, 0)) > 0) s.got.append(buf, static_cast<size_t>(got));
      // As soon as the answer is whole the client closes, as load generators
      // do: its end reaches the server while the server closes its own.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) || harness::CompleteResponses(s.got) >= 1) {
        finish(i);
        start(i);
      }
    }
  }
  for (Slot& s : slots) close(s.fd);
  close(ep);
}

// Lists the server's descriptors and looks at each one's file, as `ls -l`
// does: every stat and readlink of /proc/PID/fd/N takes a
// reference to that open file for the length of the call.
void lookAtDescriptors(pid_t pid, harness::Clock::time_point end, std::atomic<long>& looks) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  while (running(end)) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;  // the server has gone
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = dir + "/" + e->d_name;
      struct stat st {};
      (void)stat(path.c_str(), &st);
      char target[256];
      (void)readlink(path.c_str(), target, sizeof target);
      looks++;
    }
    closedir(d);
  }
}

// Takes a duplicate of each of the server's sockets (pidfd_getfd) and holds
// them for a millisecond: the same hold as a reader's, only
// longer, as another process sharing the socket would. Does nothing where the
// call is refused.
void holdSockets(pid_t pid, harness::Clock::time_point end, std::atomic<long>& held) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<int> dups;
  while (running(end)) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) break;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[64] = {};
      const std::string path = dir + "/" + e->d_name;
      if (readlink(path.c_str(), target, sizeof target - 1) <= 0 || std::strncmp(target, "socket:", 7) != 0) continue;
      const int dup = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
      if (dup >= 0) dups.push_back(dup);
    }
    closedir(d);
    held += static_cast<long>(dups.size());
    usleep(1000);
    for (int fd : dups) close(fd);
    dups.clear();
  }
  close(pidfd);
}

TEST(ProcFdReader, ChurnWhileDescriptorsAreListedServesOnlyLiveConnections) {
  harness::Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  const auto end = harness::Clock::now() + kRunFor;

  // The console lines of the churn are read and dropped, so that the server
  // never waits for its pipe; standard error is kept for a sanitizer's report.
  std::atomic<bool> stop{false};
  std::string errText;
  std::thread drain([&] {
    std::string out;
    while (!stop) {
      harness::ReadSome(s.out, out, 20);
      if (out.size() > (1 << 20)) out.clear();
      harness::ReadSome(s.err, errText, 0);
    }
    harness::ReadAvailable(s.err, errText);
  });

  Tally tally;
  std::atomic<long> looks{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kChurnThreads; ++i) threads.emplace_back(churn, s.port, end, std::ref(tally));
  for (int i = 0; i < kReaders; ++i) threads.emplace_back(lookAtDescriptors, s.pid, end, std::ref(looks));
  std::atomic<long> held{0};
  threads.emplace_back(holdSockets, s.pid, end, std::ref(held));
  // A server that ends early ends the wait too.
  int status = -1;
  while (harness::Clock::now() < end) {
    int st;
    if (waitpid(s.pid, &st, WNOHANG) == s.pid) {
      status = st;
      s.pid = -1;
      over = true;
      break;
    }
    usleep(50000);
  }
  for (std::thread& t : threads) t.join();
  // A report written just before the end.
  usleep(200000);
  stop = true;
  drain.join();
  s.errText += errText;

  ASSERT_EQ(status, -1) << "the server ended: " << harness::Describe(status) << "\n" << s.errText.substr(0, 6000);
  EXPECT_EQ(s.errText.find("Sanitizer"), std::string::npos) << s.errText.substr(0, 6000);
  EXPECT_EQ(s.errText.find("runtime error"), std::string::npos) << s.errText.substr(0, 6000);
  EXPECT_GT(tally.answers.load(), 1000);
  EXPECT_GT(looks.load(), 1000);
  EXPECT_EQ(tally.wrong.load(), 0) << harness::MaskDate(tally.firstWrong);
  EXPECT_EQ(tally.failedConnects.load(), 0);
  std::printf("churn: %ld answers, %ld looks at descriptors, %ld sockets held\n", tally.answers.load(), looks.load(),
              held.load());
}

}  // namespace
