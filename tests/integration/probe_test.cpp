// callback-api-probe: its exit status and its one line against a peer of the
// test's own (refused, silent, malformed, cut short, whole), and against the
// real service whose I/O thread waits on a full console pipe, where a TCP
// connect succeeds and only the probe sees that nothing is served.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "integration/harness.h"

namespace {

using harness::Clock;
using std::chrono::milliseconds;

struct ProbeRun {
  int status = -1;  // wait status
  std::string err, out;
  milliseconds took{0};
};

// Runs the probe with `args` and waits for it (at most harness::kWait).
ProbeRun RunProbe(const std::vector<std::string>& args) {
  harness::Process p;
  std::vector<std::string> argv = {"callback-api-probe"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = Clock::now();
  p.Start(argv, nullptr, CAS_PROBE_BINARY);
  ProbeRun run;
  run.status = p.Wait();
  run.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  run.err = p.errText;
  run.out = p.outText;
  return run;
}

bool ExitedWith(const ProbeRun& run, int code) { return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code; }

// A listening socket on a free loopback port.
int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// What the fake peer does with the one connection it accepts.
struct PeerCase {
  int line;
  std::vector<std::string> replies;    // sent one after another, with a pause between
  enum { kClose, kHold, kReset } end;  // after the replies: close, keep open until the probe is gone, reset
  int exitCode;
  std::string errHas;  // in the probe's line on standard error ("" for none)
};

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nServer: cbapi\r\nDate: Sat, 02 Jan 2027 12:00:00 GMT\r\n"
    "Content-Type: text/plain; charset=utf8\r\nContent-Length: 0\r\n\r\n";

TEST(Probe, AgainstAFakePeer) {
  const PeerCase cases[] = {
      {__LINE__, {kNotFound}, PeerCase::kHold, 0, ""},
      {__LINE__, {kNotFound}, PeerCase::kClose, 0, ""},
      {__LINE__, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, PeerCase::kHold, 0, ""},
      {__LINE__, {"HTTP/1.0 503 \r\ncontent-length:  2 \r\n\r\n", "ab"}, PeerCase::kHold, 0, ""},
      {__LINE__, {"HTTP/1.1 204 No Content\r\n\r\n"}, PeerCase::kHold, 0, ""},
      {__LINE__,
       {"HTTP/1.1 40", "4 Not Found\r\nContent-Le", "ngth: 3\r\n", "\r\n", "a", "bc"},
       PeerCase::kHold,
       0,
       ""},
      // Says nothing, or not all of it: the time limit decides.
      {__LINE__, {}, PeerCase::kHold, 1, "no answer within 300 ms"},
      {__LINE__,
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"},
       PeerCase::kHold,
       1,
       "answer not whole within 300 ms"},
      {__LINE__, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhell"}, PeerCase::kHold, 1, "answer not whole within"},
      // Closes or resets first.
      {__LINE__, {}, PeerCase::kClose, 1, "closed after 0 bytes, before a whole answer"},
      {__LINE__, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhell"}, PeerCase::kClose, 1, "closed after 42 bytes"},
      {__LINE__, {}, PeerCase::kReset, 1, "connection reset by peer"},
      // Not an HTTP answer, however the peer goes on.
      {__LINE__, {"SSH-2.0-OpenSSH_9.2\r\n"}, PeerCase::kHold, 1, "malformed answer: no HTTP/1.x status line"},
      {__LINE__, {"HTTP/1.1 99 Odd\r\n\r\n"}, PeerCase::kHold, 1, "malformed answer: bad status line"},
      // Only HTTP/1.0 and HTTP/1.1 are answers of the version asked.
      {__LINE__, {"HTTP/1.9 200 OK\r\nContent-Length: 0\r\n\r\n"}, PeerCase::kHold, 1, "bad status line"},
      {__LINE__, {"HTTP/1.2 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, PeerCase::kHold, 1, "bad status line"},
      {__LINE__,
       {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n"},
       PeerCase::kHold,
       1,
       "malformed answer: bad status line"},
      {__LINE__, {"HTTP/1.1 100 Continue\r\n\r\n"}, PeerCase::kHold, 1, "malformed answer: an interim answer"},
      {__LINE__, {"HTTP/1.1 404 Not Found\r\n\r\n"}, PeerCase::kHold, 1, "malformed answer: no Content-Length"},
      {__LINE__, {"HTTP/1.1 404 Not Found\r\nContent-Length: x\r\n\r\n"}, PeerCase::kHold, 1, "bad Content-Length"},
      {__LINE__,
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
       PeerCase::kHold,
       1,
       "bad Content-Length"},
      {__LINE__,
       {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
       PeerCase::kHold,
       1,
       "a Transfer-Encoding answer"},
      {__LINE__, {"HTTP/1.1 404 Not Found\r\nno colon here\r\n\r\n"}, PeerCase::kHold, 1, "bad field line"},
      {__LINE__, {"HTTP/1.1 404 Not Found\r\nBad Name: 1\r\n\r\n"}, PeerCase::kHold, 1, "bad field name"},
      {__LINE__,
       {"HTTP/1.1 404 Not Found\r\nX: a\x01z\r\nContent-Length: 0\r\n\r\n"},
       PeerCase::kHold,
       1,
       "bad field value"},
      {__LINE__, {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"}, PeerCase::kHold, 1, "body too long"},
      {__LINE__, {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x')}, PeerCase::kHold, 1, "head too long"},
      // A head that ends past the limit in the read that crosses it.
      {__LINE__,
       {"HTTP/1.1 200 OK\r\nX: " + std::string(65500, 'x'), std::string(100, 'x') + "\r\nContent-Length: 0\r\n\r\n"},
       PeerCase::kHold,
       1,
       "head too long"},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE("case at line " + std::to_string(c.line));
    uint16_t port = 0;
    int listener = Listen(&port);
    ASSERT_GE(listener, 0);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    std::string request;
    std::atomic<bool> probeDone{false};
    std::thread peer([&] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return;
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      harness::ReadUntil(
          fd, request, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; },
          milliseconds(2000));
      for (const std::string& reply : c.replies) {
        (void)harness::SendAll(fd, reply);
        usleep(20000);
      }
      if (c.end == PeerCase::kReset) {
        harness::CloseWithReset(fd);
        return;
      }
      for (auto end = Clock::now() + harness::kWait; c.end == PeerCase::kHold && !probeDone && Clock::now() < end;) {
        usleep(5000);
      }
      close(fd);
    });
    ProbeRun run = RunProbe({"-addr=" + addr, "-timeout=300ms"});
    probeDone = true;
    peer.join();
    close(listener);
    EXPECT_EQ(request, "GET /healthz HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(ExitedWith(run, c.exitCode)) << harness::Describe(run.status) << " " << run.err;
    if (c.errHas.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.err.rfind("callback-api-probe: " + addr + ": ", 0), 0U) << run.err;
      EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    }
    EXPECT_EQ(run.out, "");
    EXPECT_LT(run.took, milliseconds(300 + 2000));
  }
}

TEST(Probe, RefusedAndTimedOutConnects) {
  // Nothing listens on a port just freed: refused at once.
  const std::string closed = "127.0.0.1:" + std::to_string(harness::FreePort());
  ProbeRun refused = RunProbe({"-addr", closed});
  EXPECT_TRUE(ExitedWith(refused, 1)) << harness::Describe(refused.status);
  EXPECT_EQ(refused.err, "callback-api-probe: " + closed + ": connection refused\n");

  // A listener that never accepts: the kernel completes the connection, and
  // the time limit runs out waiting for an answer, measured from the start.
  // The limit is long enough that a probe waiting a multiple of it, or the
  // limit once more, shows beside the start of a process.
  uint16_t port = 0;
  int listener = Listen(&port);
  ASSERT_GE(listener, 0);
  ProbeRun silent = RunProbe({"--addr=:" + std::to_string(port), "--timeout=2500ms"});
  close(listener);
  EXPECT_TRUE(ExitedWith(silent, 1)) << harness::Describe(silent.status);
  EXPECT_EQ(silent.err, "callback-api-probe: 127.0.0.1:" + std::to_string(port) + ": no answer within 2500 ms\n");
  EXPECT_GE(silent.took, milliseconds(2500));
  EXPECT_LT(silent.took, milliseconds(2500 + 1000));
}

TEST(Probe, OptionErrors) {
  struct Case {
    int line;
    std::vector<std::string> args;
    std::string first;  // the first line on standard error
  } const cases[] = {
      {__LINE__, {"-addr=127.0.0.1"}, "invalid value \"127.0.0.1\" for flag -addr: missing port in address\n"},
      {__LINE__,
       {"-addr=127.0.0.1:0"},
       "invalid value \"127.0.0.1:0\" for flag -addr: the port must be a number from 1 to 65535\n"},
      {__LINE__,
       {"-addr=127.0.0.1:http"},
       "invalid value \"127.0.0.1:http\" for flag -addr: the port must be a number from 1 to 65535\n"},
      {__LINE__,
       {"-addr=example.org:80"},
       "invalid value \"example.org:80\" for flag -addr: the host must be an IPv4 address, \"localhost\" or empty\n"},
      {__LINE__, {"-timeout=1"}, "invalid value \"1\" for flag -timeout: a number and ms or s\n"},
      {__LINE__, {"-timeout=0ms"}, "invalid value \"0ms\" for flag -timeout: a number and ms or s\n"},
      {__LINE__, {"-timeout=3601s"}, "invalid value \"3601s\" for flag -timeout: a number and ms or s\n"},
      {__LINE__, {"-timeout=-1s"}, "invalid value \"-1s\" for flag -timeout: a number and ms or s\n"},
      {__LINE__, {"-path=/x"}, "flag provided but not defined: -path\n"},
      {__LINE__, {"-timeout"}, "flag needs an argument: -timeout\n"},
      {__LINE__, {"-h"}, "Usage of callback-api-probe:\n"},
      // A word that is no option is refused, not taken as nothing.
      {__LINE__,
       {"127.0.0.1:8080"},
       "unexpected argument \"127.0.0.1:8080\": the probe takes options only, such as -addr=HOST:PORT\n"},
      {__LINE__,
       {"-timeout=1s", "--", "x"},
       "unexpected argument \"x\": the probe takes options only, such as -addr=HOST:PORT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case at line " + std::to_string(c.line));
    ProbeRun run = RunProbe(c.args);
    EXPECT_TRUE(ExitedWith(run, 2)) << harness::Describe(run.status);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.first);
    EXPECT_NE(run.err.find("  -addr string\n"), std::string::npos) << run.err;
  }
}

// Standard output is a small pipe nobody reads and the service has one I/O
// thread: enough requests with a console line each make that thread wait on
// the pipe. The kernel still completes connections and the accept loop still
// accepts, so a TCP probe passes; nothing answers, so this probe fails in its
// time. Once the pipe is read the service answers the probe.
TEST(Probe, FailsWhileTheConsoleHoldsTheIoThread) {
  harness::Server s;
  ASSERT_TRUE(s.Run({},
                    [] {
                      cpu_set_t one;
                      CPU_ZERO(&one);
                      CPU_SET(sched_getcpu(), &one);
                      sched_setaffinity(0, sizeof one, &one);
                    }))
      << s.outText << s.errText;
  const std::string addr = "127.0.0.1:" + std::to_string(s.port);
  s.NewOut();  // the banner
  ASSERT_TRUE(ExitedWith(RunProbe({"-addr=" + addr}), 0)) << "the probe fails on a service that serves";
  ASSERT_EQ(s.NextOutLine(), "come GET /healthz\n") << "one console line per probe";

  ASSERT_GE(fcntl(s.out, F_SETPIPE_SZ, 4096), 4096);
  int flood = s.Connect();
  ASSERT_GE(flood, 0);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "GET /flood HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(harness::SendAll(flood, many));
  // The answers stop coming once the thread waits on the console.
  std::string answers;
  size_t before = 1;
  for (auto end = Clock::now() + harness::kWait; Clock::now() < end && answers.size() != before;) {
    before = answers.size();
    harness::ReadUntil(flood, answers, harness::Never, milliseconds(300));
  }
  ASSERT_LT(harness::CompleteResponses(answers), 2000U) << "the console never made the thread wait";

  int tcp = s.Connect();
  EXPECT_GE(tcp, 0) << "a TCP connect fails too";
  if (tcp >= 0) close(tcp);
  ProbeRun blocked = RunProbe({"-addr=" + addr, "-timeout=500ms"});
  EXPECT_TRUE(ExitedWith(blocked, 1)) << harness::Describe(blocked.status);
  EXPECT_EQ(blocked.err, "callback-api-probe: " + addr + ": no answer within 500 ms\n");
  EXPECT_LT(blocked.took, milliseconds(500 + 2000));

  // Reading the pipe lets the thread go on: the flood's lines, then the
  // probe's.
  harness::Process probe;
  probe.Start({"callback-api-probe", "-addr=" + addr, "-timeout=5s"}, nullptr, CAS_PROBE_BINARY);
  int status = -1;
  for (auto end = Clock::now() + harness::kWait; Clock::now() < end && status == -1;) {
    s.Drain(5);
    harness::ReadSome(flood, answers, 0);
    status = probe.Wait(milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << harness::Describe(status) << " " << probe.errText;
  close(flood);
}

}  // namespace
