// The HTTP service as a peer sees it: head limits, malformed request lines,
// response fields, persistent connections and pipelining.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/harness.h"

namespace {

using harness::Answer;
using harness::HeadNotFound;
using harness::HeadOf;
using harness::NotFound;
using harness::Server;

const std::string& k400 = harness::kBadRequest;
const std::string& k431 = harness::kHeadTooLarge;

const std::string kAuth = "Basic " + harness::Base64("K:S");

TEST(HttpService, HeadLimit) {
  const std::string blank(200, '\n');
  harness::RunExchangeCases({
      {__LINE__, HeadOf(10000), NotFound(), false, "come GET /x\n"},
      {__LINE__, HeadOf(10001), k431, true, ""},
      {__LINE__, HeadOf(20000), k431, true, ""},
      // Empty lines before the request line are skipped but count.
      {__LINE__, HeadOf(10000, blank), NotFound(), false, "come GET /x\n"},
      {__LINE__, HeadOf(10001, blank), k431, true, ""},
  });
}

TEST(HttpService, RequestLine) {
  harness::RunExchangeCases({
      {__LINE__, "GET\r\n\r\n", k400, true, ""},
      {__LINE__, " GET /\r\n\r\n", k400, true, ""},
      {__LINE__, "GET  HTTP/1.1\r\n\r\n", k400, true, ""},
      // Nothing after a refused request is served.
      {__LINE__, "GET\r\n\r\nGET /b HTTP/1.1\r\n\r\n", k400, true, ""},
      // The peer ends in the middle of a head.
      {__LINE__, "GET /x HTTP/1.1\r\nHost: a", k400, true, "", true},
      {__LINE__, "GET /x HTTP/1.1\r\n", k400, true, "", true},
      // The URI runs from the first to the last space.
      {__LINE__, "GET /a b HTTP/1.1\r\n\r\n", NotFound(), false, "come GET /a b\n"},
      {__LINE__, "GET /x\ry HTTP/1.1\r\n\r\n", NotFound(), false, "come GET /x\\x0dy\n"},
      // Without a protocol, or with any other text, the request is of an
      // older version.
      {__LINE__, "GET /x\r\n\r\n", NotFound("Connection: close\r\n"), true, "come GET /x\n"},
      {__LINE__, "GET \r\n\r\n", NotFound("Connection: close\r\n"), true, "come GET /\n"},
      {__LINE__, "GET /x http/1.1\r\n\r\n", NotFound("Connection: close\r\n"), true, "come GET /x\n"},
      {__LINE__, "\r\n\n\r\nGET /x HTTP/1.1\r\n\r\n", NotFound(), false, "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.1\nHost: a\n\n", NotFound(), false, "come GET /x\n"},
      {__LINE__, "DELETE /x HTTP/1.1\r\n\r\n", NotFound(), false, "come DELETE /x\n"},
  });
}

TEST(HttpService, Persistence) {
  harness::RunExchangeCases({
      {__LINE__, "GET /x HTTP/1.1\r\n\r\n", NotFound(), false, "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", NotFound("Connection: close\r\n"), true,
       "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.1\r\nconnection:   close  \r\n\r\n", NotFound("Connection: close\r\n"), true,
       "come GET /x\n"},
      // "close" in any case, anywhere in any Connection field, closes.
      {__LINE__, "GET /x HTTP/1.1\r\nConnection: Close\r\n\r\n", NotFound("Connection: close\r\n"), true,
       "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", NotFound("Connection: close\r\n"), true,
       "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.1\r\nConnection: upgrade\r\nConnection:\tclose\r\n\r\n",
       NotFound("Connection: close\r\n"), true, "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.0\r\nConnection: Keep-Alive\r\nConnection: CLOSE\r\n\r\n",
       NotFound("Connection: close\r\n"), true, "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.0\r\nConnection: upgrade\r\nConnection: keep-alive\r\n\r\n",
       NotFound("Connection: keep-alive\r\n"), false, "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", NotFound(), false, "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.0\r\n\r\n", NotFound("Connection: close\r\n"), true, "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", NotFound("Connection: keep-alive\r\n"), false,
       "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.0\r\nConnection: foo , keep-alive\r\n\r\n", NotFound("Connection: keep-alive\r\n"),
       false, "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\n", NotFound("Connection: close\r\n"), true,
       "come GET /x\n"},
      {__LINE__, "GET /x HTTP/1.0\r\nConnection: close\r\n\r\n", NotFound("Connection: close\r\n"), true,
       "come GET /x\n"},
      // A request after one that closes is not served.
      {__LINE__, "GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       NotFound("Connection: close\r\n"), true, "come GET /a\n"},
  });
}

TEST(HttpService, ResponseFields) {
  harness::RunExchangeCases({
      {__LINE__, "HEAD /x HTTP/1.1\r\n\r\n", HeadNotFound(), false, "come HEAD /x\n"},
      {__LINE__, "HEAD /my/callback/api?echostr=x HTTP/1.1\r\nAuthorization: " + kAuth + "\r\n\r\n", HeadNotFound(),
       false, "come HEAD /my/callback/api?echostr=x\n"},
      {__LINE__, "HEAD /x HTTP/1.1\r\nConnection: close\r\n\r\n", HeadNotFound("Connection: close\r\n"), true,
       "come HEAD /x\n"},
      {__LINE__, "HEAD /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", HeadNotFound("Connection: keep-alive\r\n"),
       false, "come HEAD /x\n"},
      // Only "HEAD" exactly goes without a body.
      {__LINE__, "head /x HTTP/1.1\r\n\r\n", NotFound(), false, "come HEAD /x\n"},
      // Field names in any case; values trimmed of spaces.
      {__LINE__, "GET /my/callback/api?echostr=x HTTP/1.1\r\nauthorization: " + kAuth + "\r\n\r\n",
       Answer("200 OK", "x"), false,
       "come GET /my/callback/api?echostr=x\nCheck echostr: x\nCheck OK.\nCheck return 200 x\n"},
      {__LINE__, "GET /my/callback/api?echostr=x HTTP/1.1\r\nAUTHORIZATION:    " + kAuth + "   \r\n\r\n",
       Answer("200 OK", "x"), false,
       "come GET /my/callback/api?echostr=x\nCheck echostr: x\nCheck OK.\nCheck return 200 x\n"},
  });
}

// Requests that arrive together are answered together, in order, however
// their heads fall in the read buffer.
TEST(HttpService, Pipelining) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  s.NewOut();
  const std::string check = "GET /my/callback/api?echostr=one HTTP/1.1\r\nAuthorization: " + kAuth + "\r\n\r\n";
  struct Case {
    int line;
    std::string requests;
    size_t count;
    std::string responses;
    std::string out;
  };
  const Case cases[] = {
      {__LINE__, check + "GET /b HTTP/1.1\r\n\r\n", 2, Answer("200 OK", "one") + NotFound(),
       "come GET /my/callback/api?echostr=one\nCheck echostr: one\nCheck OK.\nCheck return 200 one\ncome GET /b\n"},
      {__LINE__, "GET /b HTTP/1.1\r\n\r\nHEAD /c HTTP/1.1\r\n\r\n" + check, 3,
       NotFound() + HeadNotFound() + Answer("200 OK", "one"),
       "come GET /b\ncome HEAD /c\ncome GET /my/callback/api?echostr=one\nCheck echostr: one\nCheck OK.\n"
       "Check return 200 one\n"},
      // The head limit applies to each request on its own.
      {__LINE__, HeadOf(9000) + HeadOf(9000), 2, NotFound() + NotFound(), "come GET /x\ncome GET /x\n"},
      {__LINE__, "GET /b HTTP/1.1\r\n\r\n" + HeadOf(10000), 2, NotFound() + NotFound(), "come GET /b\ncome GET /x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(harness::SendAll(fd, c.requests));
    std::string got = harness::ReadResponses(fd, c.count);
    // A closing request after them shows that nothing else was sent.
    ASSERT_TRUE(harness::SendAll(fd, "GET /end HTTP/1.1\r\nConnection: close\r\n\r\n"));
    got += harness::ReadUntilClose(fd, nullptr, std::chrono::seconds(5));
    EXPECT_EQ(harness::MaskDate(got), c.responses + NotFound("Connection: close\r\n"));
    EXPECT_EQ(s.NewOut(), c.out + "come GET /end\n");
    close(fd);
  }

  // Small answers sent together arrive in one read.
  int fd = s.Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(harness::SendAll(fd, "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(harness::MaskDate(harness::ReadOnce(fd, std::chrono::seconds(5))), NotFound() + NotFound() + NotFound());
  close(fd);
  EXPECT_EQ(s.NewOut(), "come GET /1\ncome GET /2\ncome GET /3\n");

  // A full write buffer is sent as more to come; when only part of a request
  // is behind it, it still reaches the peer, and so does the answer to the
  // rest. (That it is pushed at once, not after the kernel's wait, is held by
  // the unit tests of the driver and of the push.)
  const size_t fill = (2000 + NotFound().size() - 1) / NotFound().size();
  std::string batch;
  for (size_t i = 0; i < fill; ++i) batch += "GET /b HTTP/1.1\r\n\r\n";
  fd = s.Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(harness::SendAll(fd, batch + "GET /c HT"));
  std::string got = harness::ReadResponses(fd, fill, false, std::chrono::seconds(5));
  EXPECT_EQ(harness::CompleteResponses(got), fill);
  ASSERT_TRUE(harness::SendAll(fd, "TP/1.1\r\n\r\n"));
  got += harness::ReadResponses(fd, 1, false, std::chrono::seconds(5));
  EXPECT_EQ(harness::CompleteResponses(got), fill + 1);
  close(fd);
}

// Connections that end without a request, or between requests, end quietly:
// no answer and no line on either stream.
TEST(HttpService, QuietEnds) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  s.NewOut();
  struct Case {
    int line;
    std::string before;  // a request answered before the peer ends
    std::string last;    // sent just before the peer ends
  };
  const Case cases[] = {
      {__LINE__, "", ""},
      {__LINE__, "", "\r\n"},
      {__LINE__, "", "\r\n\n\r\n\n"},
      {__LINE__, "GET /x HTTP/1.1\r\n\r\n", ""},
      {__LINE__, "GET /x HTTP/1.1\r\n\r\n", "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    if (!c.before.empty()) {
      ASSERT_TRUE(harness::SendAll(fd, c.before));
      EXPECT_EQ(harness::MaskDate(harness::ReadResponses(fd, 1)), NotFound());
      EXPECT_EQ(s.NewOut(), "come GET /x\n");
    }
    ASSERT_TRUE(harness::SendAll(fd, c.last));
    shutdown(fd, SHUT_WR);
    bool closed = false;
    EXPECT_EQ(harness::ReadUntilClose(fd, &closed, std::chrono::seconds(5)), "");
    EXPECT_TRUE(closed);
    close(fd);
  }
  // Give a late diagnostic time to show.
  s.Drain(300);
  EXPECT_EQ(s.NewOut(), "");
  EXPECT_EQ(s.NewErr(), "");
}

}  // namespace
