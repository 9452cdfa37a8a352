// Readiness for a service manager: with NOTIFY_SOCKET naming a datagram
// socket (a path or an abstract name), the service sends READY=1 once it
// listens and never when listening fails; without the variable, or with one
// that names nothing usable, it serves as ever and prints nothing more.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/un.h>

#include <map>
#include <string>

#include "integration/harness.h"

namespace {

using harness::Clock;
using std::chrono::milliseconds;

// How a NOTIFY_SOCKET value names the test's socket.
enum class Form { kPath, kAbstract, kRelative };

// A datagram socket the test receives the notices on.
struct NotifySocket {
  std::string dir, name;  // name: the NOTIFY_SOCKET value; kRelative: relative to `dir`
  int fd = -1;

  explicit NotifySocket(Form form) {
    char tmpl[] = "/tmp/cas-notify-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const bool abstract = form == Form::kAbstract;
    std::string path = abstract ? dir.substr(4) + "-abstract" : dir + "/notify";
    name = abstract ? "@" + path : form == Form::kRelative ? "notify" : path;
    socklen_t len = sizeof(sa_family_t) + path.size();
    if (abstract) {
      std::memcpy(addr.sun_path + 1, path.data(), path.size());
      len += 1;  // the leading NUL
    } else {
      std::memcpy(addr.sun_path, path.data(), path.size());
    }
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~NotifySocket() {
    if (fd >= 0) close(fd);
    if (!dir.empty()) {
      unlink((dir + "/notify").c_str());
      rmdir(dir.c_str());
    }
  }

  // The next datagram within `limit`, or "" when none came.
  std::string Receive(milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // Fills the socket's queue as a manager that stopped reading leaves it:
  // datagrams are sent to it until one does not fit. Returns how many fit.
  int Fill() const {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int sent = 0;
    while (sent < 100000 && sendto(sender, "FULL", 4, 0, reinterpret_cast<sockaddr*>(&addr), len) == 4) ++sent;
    const bool full = errno == EAGAIN;
    close(sender);
    return full ? sent : -1;
  }
};

// Starts the service on a free port with NOTIFY_SOCKET set to `value` (unset
// for nullptr), in the working directory `cwd` ("": this one's).
void StartWith(harness::Server& s, const char* value, const std::string& cwd = "") {
  s.port = harness::FreePort();
  const std::string notify = value != nullptr ? value : "";
  const bool set = value != nullptr;
  s.Start({"callback-api-server", "-listen_addr=127.0.0.1:" + std::to_string(s.port), "-key=K", "-secret=S"},
          [notify, set, cwd] {
            if (set) {
              setenv("NOTIFY_SOCKET", notify.c_str(), 1);
            } else {
              unsetenv("NOTIFY_SOCKET");
            }
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
          });
}

// The service answers a request on a fresh connection, retried until it
// accepts.
void ExpectServes(harness::Server& s) {
  int fd = -1;
  for (auto end = Clock::now() + harness::kWait; fd < 0 && Clock::now() < end;) {
    fd = s.Connect();
    if (fd < 0) usleep(10000);
  }
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(harness::SendAll(fd, "GET /x HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(harness::MaskDate(harness::ReadResponses(fd, 1)), harness::NotFound());
  close(fd);
  EXPECT_TRUE(s.WaitOut("come GET /x\n"));
}

const std::string kBanner = "CallbackApiSvrCommand Run\nlisten_addr: 127.0.0.1:";

TEST(ServiceNotify, ReadyOnceListening) {
  for (Form form : {Form::kPath, Form::kAbstract}) {
    SCOPED_TRACE(form == Form::kAbstract ? "abstract name" : "path");
    NotifySocket manager(form);
    ASSERT_GE(manager.fd, 0);
    harness::Server s;
    StartWith(s, manager.name.c_str());
    EXPECT_EQ(manager.Receive(harness::kWait), "READY=1");
    // Ready means listening: the first connection succeeds, no retry.
    int fd = s.Connect();
    ASSERT_GE(fd, 0) << "READY=1 came before the service listened";
    ASSERT_TRUE(harness::SendAll(fd, "GET /x HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(harness::MaskDate(harness::ReadResponses(fd, 1)), harness::NotFound());
    close(fd);
    EXPECT_EQ(manager.Receive(milliseconds(200)), "") << "one notice only";
    EXPECT_TRUE(s.WaitOut("come GET /x\n"));
    EXPECT_EQ(s.outText.rfind(kBanner, 0), 0U) << s.outText;
    EXPECT_EQ(s.NewErr(), "");
  }
}

TEST(ServiceNotify, NoneWhenListeningFails) {
  NotifySocket manager(Form::kPath);
  ASSERT_GE(manager.fd, 0);
  harness::Server holder;
  ASSERT_TRUE(holder.Run()) << holder.outText << holder.errText;
  harness::Server s;
  s.Start({"callback-api-server", "-listen_addr=127.0.0.1:" + std::to_string(holder.port), "-key=K", "-secret=S"},
          [&manager] { setenv("NOTIFY_SOCKET", manager.name.c_str(), 1); });
  EXPECT_EQ(harness::Describe(s.Wait()), "exit status 1");
  EXPECT_NE(s.outText.find("ListenAndServe err: listen tcp4 127.0.0.1:" + std::to_string(holder.port) +
                           ": bind: address already in use\n"),
            std::string::npos)
      << s.outText;
  EXPECT_EQ(manager.Receive(milliseconds(200)), "");
}

// Without the variable, or with one that names no socket the notice can
// reach, the service starts and serves with the same console as ever.
TEST(ServiceNotify, WithoutAUsableSocketNothingChanges) {
  const std::string tooLong = "/" + std::string(200, 'n');
  const char* const values[] = {nullptr, "", "relative/notify", "@", "/nonexistent/cas-notify", tooLong.c_str()};
  for (const char* value : values) {
    SCOPED_TRACE(value == nullptr ? "unset" : "\"" + std::string(value) + "\"");
    harness::Server s;
    StartWith(s, value);
    ASSERT_TRUE(s.WaitOut("channelkey: K\n")) << s.outText << s.errText;
    ExpectServes(s);
    EXPECT_EQ(s.outText, kBanner + std::to_string(s.port) + "\nchannelkey: K\ncome GET /x\n");
    EXPECT_EQ(s.NewErr(), "");
  }
}

// A relative value is no name a manager gives, though a socket of that name
// is bound in the service's working directory: nothing is sent to it.
TEST(ServiceNotify, RelativeNameNotTakenAsAPath) {
  NotifySocket manager(Form::kRelative);
  ASSERT_GE(manager.fd, 0);
  harness::Server s;
  StartWith(s, manager.name.c_str(), manager.dir);
  ASSERT_TRUE(s.WaitOut("channelkey: K\n")) << s.outText << s.errText;
  ExpectServes(s);
  EXPECT_EQ(manager.Receive(milliseconds(200)), "");
  EXPECT_EQ(s.NewErr(), "");
}

// A manager that stopped reading leaves its socket's queue full: the notice
// is dropped at once and the service serves, and nothing waits for the queue
// to drain.
TEST(ServiceNotify, FullQueueDoesNotHoldTheStart) {
  for (Form form : {Form::kPath, Form::kAbstract}) {
    SCOPED_TRACE(form == Form::kAbstract ? "abstract name" : "path");
    NotifySocket manager(form);
    ASSERT_GE(manager.fd, 0);
    const int queued = manager.Fill();
    ASSERT_GT(queued, 0);
    harness::Server s;
    StartWith(s, manager.name.c_str());
    ExpectServes(s);
    // What the queue holds is the filling only: the notice was dropped, not
    // left waiting for room.
    std::map<std::string, int> held;
    for (std::string got; !(got = manager.Receive(milliseconds(200))).empty() && held.size() <= 2;) ++held[got];
    EXPECT_EQ(held, (std::map<std::string, int>{{"FULL", queued}}));
    EXPECT_EQ(s.NewErr(), "");
  }
}

}  // namespace

// How many "WATCHDOG=1" notices come within `span`; any other notice fails.
int WatchdogNotices(const NotifySocket& manager, milliseconds span) {
  int count = 0;
  for (auto end = Clock::now() + span; Clock::now() < end;) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    const std::string got = manager.Receive(std::max(left, milliseconds(1)));
    if (got.empty()) continue;
    EXPECT_EQ(got, "WATCHDOG=1");
    ++count;
  }
  return count;
}

// Under a watchdog the notices come four times an interval while nothing
// holds the console up, idle or serving; when console lines wait longer than
// half the interval they stop, so that the manager restarts the service, and
// they come again once the console takes lines again.
TEST(ServiceNotify, WatchdogStopsWhileTheConsoleIsStuck) {
  NotifySocket manager(Form::kPath);
  ASSERT_GE(manager.fd, 0);
  harness::Server s;
  ASSERT_TRUE(s.Run({},
                    [&manager] {
                      setenv("NOTIFY_SOCKET", manager.name.c_str(), 1);
                      setenv("WATCHDOG_USEC", "400000", 1);
                      unsetenv("WATCHDOG_PID");
                    }))
      << s.outText << s.errText;
  ASSERT_EQ(manager.Receive(harness::kWait), "READY=1");
  EXPECT_GE(WatchdogNotices(manager, milliseconds(1000)), 5) << "idle";

  // The console is a small pipe nobody reads: one batch of requests fills it.
  ASSERT_GE(fcntl(s.out, F_SETPIPE_SZ, 4096), 4096);
  int fd = s.Connect();
  ASSERT_GE(fd, 0);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "GET /d HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(harness::SendAll(fd, many));
  // Past half the interval and one check, no notice comes.
  usleep(400000);
  while (!manager.Receive(milliseconds(0)).empty()) {
  }
  EXPECT_EQ(WatchdogNotices(manager, milliseconds(800)), 0) << "stuck";

  // Read again, the console takes lines and the notices come back.
  std::string answers;
  for (auto end = Clock::now() + harness::kWait; Clock::now() < end && harness::CompleteResponses(answers) < 2000;) {
    s.Drain(0);
    harness::ReadSome(fd, answers, 5);
  }
  EXPECT_EQ(harness::CompleteResponses(answers), 2000U);
  EXPECT_GE(WatchdogNotices(manager, milliseconds(1000)), 5) << "served again";
  close(fd);
  EXPECT_EQ(s.NewErr(), "");
}

// The watchdog is the manager's only where it names this process, or none,
// and with a whole positive interval.
TEST(ServiceNotify, WatchdogOnlyWhenAskedOfThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;  // "self": this process's; nullptr: unset
    bool notices;
  };
  const Case cases[] = {
      {"400000", nullptr, true}, {"400000", "self", true},  {"400000", "1", false},
      {"400000", "x", false},    {nullptr, nullptr, false}, {"0", nullptr, false},
      {"", nullptr, false},      {"4e5", nullptr, false},   {"-400000", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("WATCHDOG_USEC=") + (c.usec ? c.usec : "(unset)") +
                 " WATCHDOG_PID=" + (c.pid ? c.pid : "(unset)"));
    NotifySocket manager(Form::kPath);
    ASSERT_GE(manager.fd, 0);
    harness::Server s;
    ASSERT_TRUE(s.Run({},
                      [&manager, c] {
                        setenv("NOTIFY_SOCKET", manager.name.c_str(), 1);
                        if (c.usec != nullptr)
                          setenv("WATCHDOG_USEC", c.usec, 1);
                        else
                          unsetenv("WATCHDOG_USEC");
                        const std::string self = std::to_string(getpid());
                        if (c.pid != nullptr)
                          setenv("WATCHDOG_PID", std::string(c.pid) == "self" ? self.c_str() : c.pid, 1);
                        else
                          unsetenv("WATCHDOG_PID");
                      }))
        << s.outText << s.errText;
    ASSERT_EQ(manager.Receive(harness::kWait), "READY=1");
    const int notices = WatchdogNotices(manager, milliseconds(500));
    if (c.notices) {
      EXPECT_GE(notices, 2);
    } else {
      EXPECT_EQ(notices, 0);
    }
    EXPECT_EQ(s.NewErr(), "");
  }
}
