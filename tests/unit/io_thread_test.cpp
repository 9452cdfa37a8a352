// The real I/O thread, started and stopped inside the test, serving
// connections handed to it over socket pairs: the driver as it runs, with
// its event loop and sockets.

#include "http/driver/io_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>

namespace {

std::string maskDate(const std::string& s) {
  static const std::regex date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(s, date, "Date: *\r\n");
}

std::string answer(const std::string& body, const std::string& fields = "") {
  return "HTTP/1.1 200 OK\r\nServer: cbapi\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body;
}

// Reads until `want` bytes arrived, the peer closed or two seconds passed;
// `closed` tells whether the peer closed.
std::string readFrom(int fd, size_t want, bool* closed = nullptr) {
  std::string got;
  if (closed) *closed = false;
  for (int i = 0; i < 200 && got.size() < want; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

struct Pair {
  int ours = -1, theirs = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    ours = sv[0];
    theirs = sv[1];
    (void)fcntl(ours, F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    if (theirs >= 0) close(theirs);
  }
};

TEST(IoThread, ServesThenStopsAndClosesWhatItHolds) {
  http::ServerSettings settings;
  settings.handler = [](http::RequestCtx& ctx) { ctx.AppendBody(ctx.RequestURI()); };
  settings.readBufferSize = 10000;
  settings.writeBufferSize = 2000;
  auto active = std::make_shared<std::atomic<size_t>>(0);
  Pair served, closing, idle, never;
  {
    http::IoThread thread(settings, active);
    ASSERT_EQ(thread.Start(), 0);
    for (Pair* p : {&served, &closing, &idle, &never}) {
      active->fetch_add(1);
      ASSERT_TRUE(thread.Adopt(p->ours, sockaddr_in{}));
    }
    const std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    ASSERT_EQ(write(served.theirs, two.data(), two.size()), static_cast<ssize_t>(two.size()));
    const std::string want = answer("/a") + answer("/b");
    EXPECT_EQ(maskDate(readFrom(served.theirs, want.size())), want);

    const std::string last = "GET /c HTTP/1.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(write(closing.theirs, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    bool closed = false;
    EXPECT_EQ(maskDate(readFrom(closing.theirs, 1 << 20, &closed)), answer("/c", "Connection: close\r\n"));
    EXPECT_TRUE(closed);

    // Half a head waits in a connection the thread holds when it stops.
    ASSERT_EQ(write(idle.theirs, "GET /d", 6), 6);
    usleep(20000);
    thread.Stop();
    EXPECT_EQ(active->load(), 3u);
  }
  // Destroyed: every connection it held is closed, without an answer.
  for (Pair* p : {&served, &idle, &never}) {
    bool closed = false;
    EXPECT_EQ(readFrom(p->theirs, 1 << 20, &closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(active->load(), 0u);
}

}  // namespace
