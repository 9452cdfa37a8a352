// The server at its limits: the connection limit (a server of our own with a
// small limit) and the open-descriptor limit (the real binary started with a
// low hard limit).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "harness.h"
#include "http/driver/server.h"

namespace {

using harness::Clock;

constexpr std::string_view kRequest = "GET /x HTTP/1.1\r\n\r\n";

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A connection that has been served once, so the server holds it.
int servedConnection(const harness::Server& where) {
  int fd = where.Connect();
  if (fd < 0) return -1;
  harness::SendAll(fd, kRequest);
  std::string got = harness::ReadResponses(fd, 1);
  if (got.rfind("HTTP/1.1 404 Not Found\r\n", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(ConnectionLimit, RefusesWith503AndLogsOnce) {
  int log[2];
  ASSERT_EQ(pipe2(log, O_CLOEXEC | O_NONBLOCK), 0);
  harness::Server where;  // only for its port and Connect()
  where.port = harness::FreePort();
  http::ServerSettings settings;
  settings.handler = [](http::RequestCtx& ctx) { ctx.SetStatusCode(404); };
  settings.readBufferSize = 10000;
  settings.writeBufferSize = 2000;
  settings.concurrency = 2;
  settings.ioThreads = 2;
  settings.logFd = log[1];
  // The server never returns while it serves; the thread ends with the test process.
  std::thread([settings, port = where.port] {
    http::Server server(settings);
    (void)server.ListenAndServe("127.0.0.1:" + std::to_string(port));
  }).detach();

  int first = -1;
  for (auto end = Clock::now() + harness::kWait; first < 0 && Clock::now() < end;) {
    first = servedConnection(where);
    if (first < 0) usleep(10000);
  }
  ASSERT_GE(first, 0);
  int second = servedConnection(where);
  ASSERT_GE(second, 0);

  const std::string refusal =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nServer: cbapi\r\nDate: *\r\n"
      "Content-Type: text/plain\r\nContent-Length: 91\r\n\r\n"
      "The connection cannot be served because the limit of connections served at once is exceeded";
  for (int i = 0; i < 3; ++i) {
    int fd = where.Connect();
    ASSERT_GE(fd, 0);
    bool closed = false;
    std::string got = harness::ReadUntilClose(fd, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(harness::MaskDate(got), refusal) << "refusal " << i;
  }
  std::string lines = harness::ReadFor(log[0], 200);
  EXPECT_EQ(count(lines, "\n"), 1u) << lines;
  EXPECT_NE(lines.find("2 connections are being served"), std::string::npos) << lines;

  // A freed place is taken again.
  close(first);
  int again = -1;
  for (auto end = Clock::now() + harness::kWait; again < 0 && Clock::now() < end;) {
    again = servedConnection(where);
    if (again < 0) usleep(20000);
  }
  EXPECT_GE(again, 0);
  close(again);
  close(second);
  close(log[0]);
}

TEST(DescriptorLimit, TemporaryFailureOnceASecondThenServesAgain) {
  constexpr rlim_t kLimit = 64;
  harness::Server server;
  server.port = harness::FreePort();
  server.Start({"callback-api-server", "-listen_addr=127.0.0.1:" + std::to_string(server.port), "-key=K", "-secret=S"},
               [] {
                 rlimit limit{kLimit, kLimit};
                 setrlimit(RLIMIT_NOFILE, &limit);
               });
  ASSERT_TRUE(server.WaitOut("channelkey: K\n"));
  std::vector<int> held;
  int probe = -1;
  for (auto end = Clock::now() + harness::kWait; probe < 0 && Clock::now() < end;) {
    probe = servedConnection(server);
    if (probe < 0) usleep(10000);
  }
  ASSERT_GE(probe, 0);
  held.push_back(probe);
  // Fill every descriptor the server has left, and queue a few more.
  size_t free = kLimit - harness::OpenDescriptors(server.pid);
  for (size_t i = 0; i < free + 3; ++i) {
    int fd = server.Connect();
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  const std::string line =
      "Temporary error when accepting new connections: accept tcp4 127.0.0.1:" + std::to_string(server.port) +
      ": accept4: too many open files\n";
  ASSERT_TRUE(server.WaitErr(line)) << server.errText << " free=" << free;
  auto start = Clock::now();
  size_t before = count(server.errText, line);
  while (Clock::now() - start < std::chrono::milliseconds(2500)) server.Drain(50);
  size_t more = count(server.errText, line) - before;
  EXPECT_GE(more, 2u) << server.errText;
  EXPECT_LE(more, 3u) << server.errText;

  for (int fd : held) close(fd);
  held.clear();
  int again = -1;
  for (auto end = Clock::now() + harness::kWait; again < 0 && Clock::now() < end;) {
    again = servedConnection(server);
    if (again < 0) usleep(50000);
  }
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
}

// A peer that half-closes while the server waits to write to it (because the
// peer does not read) must not keep an I/O thread spinning.
TEST(BackPressure, HalfClosedPeerThatDoesNotReadCostsNoCpu) {
  harness::Server server;
  ASSERT_TRUE(server.Run()) << server.errText;
  int fd = server.Connect(2048);
  ASSERT_GE(fd, 0);
  std::string many;
  for (int i = 0; i < 17000; ++i) many += "GET / HTTP/1.1\n\n";
  ASSERT_TRUE(harness::SendAll(fd, many));
  // The server's console lines are taken all along: it waits while its
  // standard output is full.
  auto wait = [&](int ms) {
    for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) server.Drain(10);
  };
  wait(300);
  shutdown(fd, SHUT_WR);
  wait(300);
  long before = harness::CpuTicks(server.pid);
  wait(1000);
  long spent = harness::CpuTicks(server.pid) - before;
  // A spinning thread would take about one tick per 10 ms.
  EXPECT_LT(spent, 30) << "ticks in 1 s";
  // Nothing is lost once the peer reads again.
  // Nothing is lost once the peer reads again.
  std::string got;
  for (auto end = Clock::now() + harness::kWait; Clock::now() < end;) {
    server.Drain(0);
    if (!harness::ReadSome(fd, got, 10)) break;
  }
  EXPECT_EQ(harness::CompleteResponses(got), 17000u);
  close(fd);
}

}  // namespace
