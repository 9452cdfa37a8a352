// The drain before a close, over a socket pair whose peer has sent a request
// the server has not read and has been sent an answer it has not read. A
// close with the request unread resets the pair (the peer's read after the
// answer fails with ECONNRESET), as it makes TCP send a reset, which can cost
// the peer the answer. The drain's receive is scripted to be interrupted.

#include "http/os/socket_close.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

namespace {

// The script of the stand-in receive: true, interrupted; false, the real one.
std::deque<bool> interruptions;
int receives = 0;

ssize_t scriptedReceive(int fd, void* into, size_t size, int flags) {
  ++receives;
  const bool interrupted = !interruptions.empty() && interruptions.front();
  if (!interruptions.empty()) interruptions.pop_front();
  if (interrupted) {
    errno = EINTR;
    return -1;
  }
  return recv(fd, into, size, flags);
}

TEST(DrainAndClose, InterruptionsDoNotCostTheAnswer) {
  constexpr bool I = true, R = false;  // interrupted, real
  struct Case {
    int line;
    size_t requestSize;  // unread when the server closes
    std::deque<bool> script;
    bool reset;  // the peer loses its answer to a reset
  };
  const Case cases[] = {
      {__LINE__, 100, {}, false},
      {__LINE__, 100, {I}, false},
      {__LINE__, 100, {I, I, I}, false},
      {__LINE__, 6000, {R, I, R}, false},  // between two reads
      {__LINE__, 100, std::deque<bool>(15, I), false},
      // A storm of interruptions ends the drain: a close never spins.
      {__LINE__, 100, std::deque<bool>(16, I), true},
  };
  const std::string answer = "HTTP/1.1 400 Bad Request\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int server = sv[0], peer = sv[1];
    const std::string request(c.requestSize, 'r');
    ASSERT_EQ(write(peer, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ASSERT_EQ(write(server, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    interruptions = c.script;
    receives = 0;
    http::DrainAndClose(server, scriptedReceive);
    EXPECT_TRUE(interruptions.empty());
    EXPECT_LE(receives, 32);
    char got[256];
    EXPECT_EQ(read(peer, got, sizeof got), static_cast<ssize_t>(answer.size()));
    errno = 0;
    const ssize_t end = read(peer, got, sizeof got);
    if (c.reset) {
      EXPECT_EQ(end, -1);
      EXPECT_EQ(errno, ECONNRESET);
    } else {
      EXPECT_EQ(end, 0) << "errno " << errno;
    }
    close(peer);
  }
}

}  // namespace
