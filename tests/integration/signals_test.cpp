// How the process ends: interrupt, hang-up and termination by their default
// action (interrupt and hang-up stay ignored when ignored at start), a console
// line written to a pipe without a reader by the broken-pipe signal, and never
// because a peer went away.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "integration/harness.h"

namespace {

using harness::Describe;
using harness::Killed;
using harness::Server;

// The child starts with every signal unblocked and the default action for all
// but `ignored` (0 for none), whatever this test process inherited.
std::function<void()> Dispositions(int ignored) {
  return [ignored] {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) signal(sig, sig == ignored ? SIG_IGN : SIG_DFL);
  };
}

bool Serves(const Server& s) {
  return harness::MaskDate(harness::Exchange(s, "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n")) ==
         harness::NotFound("Connection: close\r\n");
}

TEST(Signals, InterruptHangUpTermination) {
  struct Case {
    int line;
    int ignoredAtStart;  // 0: none
    int sent;
    bool ends;
  };
  const Case cases[] = {
      {__LINE__, 0, SIGINT, true},
      {__LINE__, 0, SIGHUP, true},
      {__LINE__, 0, SIGTERM, true},
      {__LINE__, SIGINT, SIGINT, false},
      {__LINE__, SIGHUP, SIGHUP, false},
      {__LINE__, SIGTERM, SIGTERM, true},
      // Ignoring one does not ignore another.
      {__LINE__, SIGINT, SIGHUP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Server s;
    ASSERT_TRUE(s.Run({}, Dispositions(c.ignoredAtStart))) << s.outText << s.errText;
    // A connection in progress when the signal comes.
    int held = s.Connect();
    ASSERT_GE(held, 0);
    ASSERT_TRUE(harness::SendAll(held, "GET /held HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(harness::CompleteResponses(harness::ReadResponses(held, 1)), 1u);
    s.NewOut();
    s.NewErr();
    ASSERT_EQ(kill(s.pid, c.sent), 0);
    if (c.ends) {
      EXPECT_EQ(Describe(s.Wait()), Killed(c.sent));
      // Cut, without an answer or a console line.
      bool closed = false;
      EXPECT_EQ(harness::ReadUntilClose(held, &closed, std::chrono::seconds(5)), "");
      EXPECT_TRUE(closed);
    } else {
      EXPECT_EQ(Describe(s.Wait(std::chrono::milliseconds(300))), "still running");
      EXPECT_TRUE(Serves(s));
      ASSERT_TRUE(harness::SendAll(held, "GET /held HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(harness::MaskDate(harness::ReadResponses(held, 1)), harness::NotFound());
      s.NewOut();
    }
    EXPECT_EQ(s.NewOut(), "");
    EXPECT_EQ(s.NewErr(), "");
    close(held);
  }
}

// As the first process of a PID namespace (a container without an init),
// the kernel drops signals whose action is default: interrupt, hang-up and
// termination must still end the process at once, with the status a shell
// shows for the signal; one ignored at start stays ignored, and a console
// pipe without a reader still ends it.
TEST(Signals, FirstProcessOfPidNamespace) {
  if (access("/usr/bin/unshare", X_OK) != 0 || system("unshare --pid --fork true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no PID namespace can be made here (unshare --pid --fork needs root or user namespaces)";
  }
  struct Case {
    int line;
    int ignoredAtStart;  // 0: none
    int sent;            // 0: a console line to a standard output without a reader
    int status;          // the launcher's exit status, -1 for still running
  };
  const Case cases[] = {
      {__LINE__, 0, SIGTERM, 128 + SIGTERM}, {__LINE__, 0, SIGINT, 128 + SIGINT},
      {__LINE__, 0, SIGHUP, 128 + SIGHUP},   {__LINE__, SIGTERM, SIGTERM, 128 + SIGTERM},
      {__LINE__, SIGHUP, SIGHUP, -1},        {__LINE__, 0, 0, 128 + SIGPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Server s;
    s.port = harness::FreePort();
    // The launcher forks our binary as PID 1 of a new namespace and ends with
    // its status; the child dies with the launcher.
    const std::string listen = "-listen_addr=127.0.0.1:" + std::to_string(s.port);
    const std::vector<std::string> argv = {"unshare",         "--pid", "--fork", "--kill-child",
                                           CAS_SERVER_BINARY, listen,  "-key=K", "-secret=S"};
    ASSERT_TRUE(s.RunArgv(argv, Dispositions(c.ignoredAtStart), "/usr/bin/unshare")) << s.outText << s.errText;
    EXPECT_TRUE(Serves(s));
    if (c.sent == 0) {
      close(s.out);
      s.out = -1;
      int fd = s.Connect();
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(harness::SendAll(fd, "GET /x HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(Describe(s.Wait()), "exit status " + std::to_string(c.status));
      close(fd);
      continue;
    }
    // The signal goes to our binary itself, the launcher's only child.
    std::ifstream children("/proc/" + std::to_string(s.pid) + "/task/" + std::to_string(s.pid) + "/children");
    pid_t server = 0;
    ASSERT_TRUE(children >> server);
    ASSERT_EQ(kill(server, c.sent), 0);
    if (c.status < 0) {
      EXPECT_EQ(Describe(s.Wait(std::chrono::milliseconds(300))), "still running");
      EXPECT_TRUE(Serves(s));
    } else {
      // At once: within milliseconds, though ThreadSanitizer runs the
      // handler only when a thread next wakes, up to a second later; without
      // the handler the process never ends.
      EXPECT_EQ(Describe(s.Wait(std::chrono::seconds(5))), "exit status " + std::to_string(c.status));
    }
    EXPECT_EQ(s.NewErr(), "");
  }
}

// A console line to standard output or standard error whose reader has gone
// ends the process by the broken-pipe signal.
TEST(Signals, ConsoleWithoutReader) {
  struct Case {
    int line;
    bool closeOut;        // else standard error loses its reader
    std::string request;  // makes the server write a line to that stream
  };
  const Case cases[] = {
      {__LINE__, true, "GET /x HTTP/1.1\r\n\r\n"},
      {__LINE__, false, "GET\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Server s;
    ASSERT_TRUE(s.Run({}, Dispositions(0))) << s.outText << s.errText;
    int& stream = c.closeOut ? s.out : s.err;
    close(stream);
    stream = -1;
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(harness::SendAll(fd, c.request));
    EXPECT_EQ(Describe(s.Wait()), Killed(SIGPIPE));
    close(fd);
  }
}

// Peers that go away while their answers are written cost their connection,
// not the process.
TEST(Signals, PeerGoneWhileWriting) {
  Server s;
  ASSERT_TRUE(s.Run({}, Dispositions(0))) << s.outText << s.errText;
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "GET /many HTTP/1.1\r\n\r\n";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    // The server stops reading once its answers back up; our send may then
    // time out, which is fine: the point is a server with answers to write.
    (void)harness::SendAll(fd, many);
    // Half the rounds read a little first, so that the server is mid-answer.
    if (round % 2 == 1) harness::ReadBytes(fd, 1000);
    if (round < 3) {
      harness::CloseWithReset(fd);
    } else {
      close(fd);  // our unread receive queue makes this a reset too
    }
    // Keep standard output flowing, so the server is never stuck on it.
    for (auto end = harness::Clock::now() + std::chrono::milliseconds(200); harness::Clock::now() < end;) s.Drain(20);
  }
  EXPECT_EQ(Describe(s.Wait(std::chrono::milliseconds(200))), "still running");
  EXPECT_TRUE(Serves(s));
}

}  // namespace
