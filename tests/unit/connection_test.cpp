#include "http/machine/connection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/enum_print.h"
#include "tests/support/fake_connection.h"

namespace {

using http::ConnState;
using http::Next;
using testing_support::FakeConnection;

constexpr size_t kWhole = static_cast<size_t>(-1);

// Answers every request 200 with its method and URI as the body.
void echoRequestLine(http::RequestCtx& ctx) {
  ctx.SetStatusCode(200);
  ctx.AppendBody(ctx.Method());
  ctx.AppendBody(" ");
  ctx.AppendBody(ctx.RequestURI());
}

std::string ok(std::string_view body, std::string_view connection = "") {
  std::string out = "HTTP/1.1 200 OK\r\nServer: cbapi\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!connection.empty()) out += "Connection: " + std::string(connection) + "\r\n";
  return out + "\r\n" + std::string(body);
}

const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nServer: cbapi\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
    "Error when parsing request";
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

struct Outcome {
  std::string wire;
  bool closed;
  size_t errors;
};

// Feeds `in` cut at `cuts` (ascending offsets), then the peer's close if asked.
Outcome run(std::string_view in, const std::vector<size_t>& cuts, bool peerCloses) {
  FakeConnection d(echoRequestLine);
  size_t begin = 0;
  for (size_t i = 0; i <= cuts.size() && !d.closed; ++i) {
    size_t end = i < cuts.size() ? cuts[i] : in.size();
    (void)d.Feed(in.substr(begin, end - begin), kWhole);
    begin = end;
  }
  if (peerCloses) d.PeerClose();
  EXPECT_TRUE(d.machine.PendingOutput().empty());
  return {d.wire, d.closed, d.errors.size()};
}

struct Case {
  int line;
  std::string in;
  bool peerCloses;
  std::string want;
  bool closed;
  size_t errors;
};

// Whatever the pieces the bytes come in, the answers, the close and the
// diagnostics are the same.
TEST(Connection, AnswersAndDecisionsWholeAndSplit) {
  const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--";
  const std::string formHead =
      "POST /f HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n";
  const Case cases[] = {
      {__LINE__, "GET /a HTTP/1.1\r\n\r\n", false, ok("GET /a"), false, 0},
      {__LINE__, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nX: y\r\n\r\n", false, ok("GET /a") + ok("GET /b"), false,
       0},
      {__LINE__, "\r\n\n\r\nGET /a HTTP/1.1\r\n\r\n", false, ok("GET /a"), false, 0},
      // An answer that closes ends the connection: what follows is not served.
      {__LINE__, "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false, ok("GET /a", "close"), true, 0},
      {__LINE__, "GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false, ok("GET /a", "close"),
       true, 0},
      {__LINE__, "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, ok("GET /a", "keep-alive"), false, 0},
      // Refusals: 400, one diagnostic, closed.
      {__LINE__, "GET\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false, kBadRequest, true, 1},
      {__LINE__, "GET /a HTTP/1.1\r\nNoColon\r\n\r\n", false, kBadRequest, true, 1},
      {__LINE__, "POST /a HTTP/1.1\r\nContent-Length: x\r\n\r\n", false, kBadRequest, true, 1},
      // "close" in any Connection list closes; two fields without it do not.
      {__LINE__, "GET /a HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false,
       ok("GET /a", "close"), true, 0},
      {__LINE__, "GET /a HTTP/1.1\r\nConnection: upgrade\r\nconnection:\tclose\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false,
       ok("GET /a", "close"), true, 0},
      {__LINE__, "GET /a HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false, ok("GET /a", "close"),
       true, 0},
      {__LINE__, "GET /a HTTP/1.1\r\nConnection: upgrade\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       false, ok("GET /a") + ok("GET /b"), false, 0},
      // Framing a front end could read otherwise is refused, and nothing
      // after it is served: a name trimmed by one reader and not the other, a
      // coding list that is not exactly "chunked", a folded line.
      {__LINE__,
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\nContent-Length: 4\r\n\r\n"
       "20\r\nGET /smuggled HTTP/1.1\r\n\r\n\r\n0\r\n\r\n",
       false, kBadRequest, true, 1},
      {__LINE__, "GET / HTTP/1.1\r\nContent-Length : 19\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", false, kBadRequest,
       true, 1},
      {__LINE__, "POST /c HTTP/1.1\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", false,
       kBadRequest, true, 1},
      {__LINE__, "POST /c HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false,
       kBadRequest, true, 1},
      {__LINE__, "GET /a HTTP/1.1\r\nX: a\r\n Transfer-Encoding: chunked\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false,
       kBadRequest, true, 1},
      {__LINE__,
       "POST /c HTTP/1.1\r\nTransfer-Encoding: \tChunked \r\n\r\n5\r\nhello\r\n0\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false,
       ok("POST /c") + ok("GET /b"), false, 0},
      // Bodies are framed, checked and skipped; the next request follows.
      {__LINE__, "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\n\r\n", false,
       ok("POST /a") + ok("GET /b"), false, 0},
      {__LINE__, "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       false, ok("POST /c") + ok("GET /b"), false, 0},
      {__LINE__, "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX", false, kBadRequest, true, 1},
      {__LINE__, formHead + form + "GET /b HTTP/1.1\r\n\r\n", false, ok("POST /f") + ok("GET /b"), false, 0},
      {__LINE__, formHead + std::string(form.size(), 'x'), false, kBadRequest, true, 1},
      // The interim answer comes first, the body's refusal after it.
      {__LINE__, "PUT /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nokGET /b HTTP/1.1\r\n\r\n", false,
       kContinue + ok("PUT /e") + ok("GET /b"), false, 0},
      {__LINE__, "PUT /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 99999999\r\n\r\n", false,
       kContinue + kBadRequest, true, 1},
      // The peer's close: after whole requests it just leaves; inside a head
      // or a body it is refused.
      {__LINE__, "GET /a HTTP/1.1\r\n\r\n\r\n", true, ok("GET /a"), true, 0},
      {__LINE__, "GET /a HTTP/1.1\r\n\r\nGET /b HT", true, ok("GET /a") + kBadRequest, true, 1},
      {__LINE__, "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", true, kBadRequest, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    const std::string& want = c.want;
    Outcome whole = run(c.in, {}, c.peerCloses);
    EXPECT_EQ(whole.wire, want);
    EXPECT_EQ(whole.closed, c.closed);
    EXPECT_EQ(whole.errors, c.errors);
    for (size_t cut = 1; cut < c.in.size(); ++cut) {
      Outcome split = run(c.in, {cut}, c.peerCloses);
      ASSERT_EQ(split.wire, want) << "split at " << cut;
      ASSERT_EQ(split.closed, c.closed) << "split at " << cut;
      ASSERT_EQ(split.errors, c.errors) << "split at " << cut;
    }
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.in.size(); ++i) everyByte.push_back(i);
    Outcome bytes = run(c.in, everyByte, c.peerCloses);
    EXPECT_EQ(bytes.wire, want) << "byte by byte";
    EXPECT_EQ(bytes.closed, c.closed) << "byte by byte";
  }
}

TEST(Connection, StateFollowsTheRequest) {
  FakeConnection d(echoRequestLine);
  EXPECT_EQ(d.machine.State(), ConnState::kReadingHead);
  (void)d.Feed("POST /a HTTP/1.1\r\nContent-Len", kWhole);
  EXPECT_EQ(d.machine.State(), ConnState::kReadingHead);
  (void)d.Feed("gth: 4\r\n\r\nab", kWhole);
  EXPECT_EQ(d.machine.State(), ConnState::kReadingBody);
  ASSERT_NE(d.machine.Body(), nullptr);
  EXPECT_EQ(d.machine.Body()->remaining, 2u);

  // The peer takes nothing: the answer waits and nothing more is read.
  d.sendLimit = 0;
  (void)d.Feed("cd", kWhole);
  EXPECT_EQ(d.machine.State(), ConnState::kWaitingToSend);
  EXPECT_TRUE(d.WaitsForPeer());
  EXPECT_EQ(d.Feed("GET /b HTTP/1.1\r\n\r\n", kWhole), 0u);
  d.sendLimit = 7;  // a slow reader: the answer goes out in small parts
  d.PeerReads();
  EXPECT_EQ(d.wire, ok("POST /a"));
  EXPECT_EQ(d.machine.State(), ConnState::kReadingHead);
  EXPECT_FALSE(d.WaitsForPeer());

  d.sendLimit = 0;
  (void)d.Feed("GET /c HTTP/1.1\r\nConnection: close\r\n\r\n", kWhole);
  EXPECT_EQ(d.machine.State(), ConnState::kClosing);
  d.sendLimit = kWhole;
  d.PeerReads();
  EXPECT_EQ(d.machine.State(), ConnState::kClosed);
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(d.wire, ok("POST /a") + ok("GET /c", "close"));
  // Once it has said close, nothing more is asked of the socket.
  EXPECT_EQ(d.callsAfterClose, 0u);
}

// Requests that arrive together are answered together: the answers go out
// when no complete request is left or when they reach the write buffer size.
TEST(Connection, PipelinedAnswersAreSentInBatches) {
  std::string in;
  for (int i = 0; i < 100; ++i) in += "GET /" + std::to_string(i % 10) + " HTTP/1.1\r\n\r\n";
  FakeConnection d(echoRequestLine);
  (void)d.Feed(in, kWhole);
  EXPECT_EQ(d.reads, 1u);
  std::string want;
  for (int i = 0; i < 100; ++i) want += ok("GET /" + std::to_string(i % 10));
  EXPECT_EQ(d.wire, want);
  // Every send but the last carries at least 2000 bytes and less than one
  // answer more.
  const size_t sendCount = d.sends;
  const size_t answer = ok("GET /0").size();
  EXPECT_GE(sendCount, want.size() / (2000 + answer));
  EXPECT_LE(sendCount, want.size() / 2000 + 1);
  // Each full buffer is sent as more to come, so that the next joins it on
  // the wire; the last is not, and nothing is left held.
  EXPECT_EQ(d.sendsWithMore, sendCount - 1);
  EXPECT_FALSE(d.held);
  EXPECT_EQ(d.pushes, 0u);
}

// A full buffer sent as more to come, behind which only part of a request
// turns out to be held, is pushed out rather than left waiting for a send
// that comes only when the peer sends again.
TEST(Connection, FullBufferBeforePartialRequestIsPushed) {
  const std::string request = "GET /x HTTP/1.1\r\n\r\n";
  const size_t answer = ok("GET /x").size();
  const size_t fill = (2000 + answer - 1) / answer;
  std::string in;
  for (size_t i = 0; i < fill; ++i) in += request;
  for (const std::string_view behind : {"GET /y HT", "POST /y HTTP/1.1\r\nContent-Length: 3\r\n\r\nab"}) {
    SCOPED_TRACE(behind);
    FakeConnection d(echoRequestLine);
    (void)d.Feed(in + std::string(behind), kWhole);
    EXPECT_EQ(d.wire.size(), fill * answer);
    EXPECT_EQ(d.sendsWithMore, 1u);
    EXPECT_EQ(d.pushes, 1u);
    EXPECT_FALSE(d.held);
    EXPECT_EQ(d.machine.State(), behind[0] == 'G' ? ConnState::kReadingHead : ConnState::kReadingBody);
  }
}

// A peer that sends without reading gets its answers held back to one batch:
// the entry is not called for requests beyond it until the peer reads.
TEST(Connection, BackPressureStopsServing) {
  std::string in;
  for (int i = 0; i < 100; ++i) in += "GET /x HTTP/1.1\r\n\r\n";
  int served = 0;
  FakeConnection d([&served](http::RequestCtx& ctx) {
    ++served;
    echoRequestLine(ctx);
  });
  d.sendLimit = 0;
  EXPECT_EQ(d.Feed(in, kWhole), in.size());
  const size_t answer = ok("GET /x").size();
  EXPECT_EQ(static_cast<size_t>(served), (2000 + answer - 1) / answer);
  EXPECT_EQ(d.machine.State(), ConnState::kWaitingToSend);
  d.sendLimit = kWhole;
  d.PeerReads();
  EXPECT_EQ(served, 100);
  EXPECT_EQ(d.wire.size(), 100 * answer);
  EXPECT_EQ(d.machine.State(), ConnState::kReadingHead);
}

// An idle connection holds no buffer: they go back to the thread's pools.
// A partial head keeps the read buffer; a body between reads holds only its
// state, however its bytes come (by length or chunked, split anywhere).
TEST(Connection, BuffersOnlyWhileBytesAreHeld) {
  FakeConnection d(echoRequestLine);
  (void)d.Feed("GET /a HTTP/1.1\r\n\r\n", kWhole);
  EXPECT_EQ(d.pools.reads.Size(), 1u);
  EXPECT_EQ(d.pools.outputs.Size(), 1u);
  (void)d.Feed("GET /a HTTP/1.1\r\n", kWhole);
  EXPECT_EQ(d.pools.reads.Size(), 0u);
  EXPECT_EQ(d.pools.outputs.Size(), 1u);
  (void)d.Feed("\r\n", kWhole);
  EXPECT_EQ(d.pools.reads.Size(), 1u);
  const std::string bodies[] = {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
                                "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"};
  for (const std::string& in : bodies) {
    const size_t body = in.find("\r\n\r\n") + 4;
    for (size_t at = body; at < in.size(); ++at) {
      SCOPED_TRACE(testing::Message() << in << " cut at " << at);
      d.wire.clear();
      (void)d.Feed(std::string_view(in).substr(0, at), kWhole);
      ASSERT_NE(d.machine.Body(), nullptr);
      EXPECT_EQ(d.pools.bodies.Size(), 0u);
      EXPECT_EQ(d.pools.reads.Size(), 1u);
      EXPECT_EQ(d.pools.outputs.Size(), 1u);
      (void)d.Feed(std::string_view(in).substr(at), kWhole);
      EXPECT_EQ(d.wire, ok("POST /a"));
      EXPECT_EQ(d.pools.bodies.Size(), 1u);
      EXPECT_EQ(d.pools.reads.Size(), 1u);
    }
  }
}

// The head of a request with a body is kept as a copy of its bytes, not as
// its parse: the entry and the body's framing see views into that copy,
// however the body is split across reads.
TEST(Connection, BodyServedFromTheHeadsCopy) {
  const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--";
  const std::string in =
      "POST /f?q=1 HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
      "Content-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;
  for (size_t piece : {kWhole, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(testing::Message() << "pieces of " << piece);
    FakeConnection* driver = nullptr;
    bool checked = false;
    FakeConnection d([&](http::RequestCtx& ctx) {
      const http::BodyState* body = driver->machine.Body();
      ASSERT_NE(body, nullptr);
      std::string_view copy = body->head;
      auto inCopy = [copy](std::string_view v) {
        return v.data() >= copy.data() && v.data() + v.size() <= copy.data() + copy.size();
      };
      EXPECT_EQ(ctx.Method(), "POST");
      EXPECT_EQ(ctx.RequestURI(), "/f?q=1");
      EXPECT_TRUE(inCopy(ctx.Method()));
      EXPECT_TRUE(inCopy(ctx.RequestURI()));
      ASSERT_EQ(ctx.Headers().size(), 3u);
      for (const http::HeaderField& f : ctx.Headers()) EXPECT_TRUE(inCopy(f.name) && inCopy(f.value));
      std::string_view type = *ctx.Header("content-type");
      EXPECT_EQ(type, "multipart/form-data; boundary=XyZ");
      EXPECT_EQ(body->framing.boundary, "XyZ");
      EXPECT_EQ(body->framing.boundary.data(), type.data() + type.size() - 3);
      EXPECT_EQ(ctx.QueryArg("q"), "1");
      checked = true;
      echoRequestLine(ctx);
    });
    driver = &d;
    (void)d.Feed(in, piece);
    EXPECT_TRUE(checked);
    EXPECT_EQ(d.wire, ok("POST /f?q=1"));
  }
}

// One thread's connections share its request context: a request whose body
// ends after another connection's request was served is served from a
// context of its own, not from what that request left.
TEST(Connection, BodyAfterAnotherConnectionsRequest) {
  FakeConnection d(echoRequestLine);
  http::Connection other;
  (void)d.Feed("POST /a HTTP/1.1\r\nContent-Length: 1\r\nX-Mine: a\r\n\r\n", kWhole);
  http::ConnectionEnv env = d.Env();
  const std::string req = "GET /other?echostr=theirs HTTP/1.1\r\nX-Theirs: b\r\n\r\n";
  std::memcpy(other.ReadSpace(env), req.data(), req.size());
  ASSERT_EQ(other.OnReceived(env, req.size()), Next::kSend);
  EXPECT_EQ(other.PendingOutput(), ok("GET /other?echostr=theirs"));
  std::string headers;
  d.settings.handler = [&headers](http::RequestCtx& ctx) {
    for (const http::HeaderField& f : ctx.Headers()) headers += std::string(f.name) + ";";
    echoRequestLine(ctx);
  };
  (void)d.Feed("x", kWhole);
  EXPECT_EQ(d.wire, ok("POST /a"));
  EXPECT_EQ(headers, "Content-Length;X-Mine;");
  other.Close(env);
}

// The entry sees the names normalised and finds every field by any case of
// its name, whether the request was served at once or after its body; a
// lookup by a name indexed per head agrees with one by text.
TEST(Connection, EntrySeesNamesNormalised) {
  const std::string fields =
      "content-LENGTH: 1\r\nx-my-FIELD: a\r\nAUTHORIZATION: Basic SzpT\r\nauthorization: second\r\n"
      "CONNECTION: upgrade\r\n\r\n";
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    std::string names;
    FakeConnection d([&names](http::RequestCtx& ctx) {
      EXPECT_EQ(ctx.Header("x-my-field"), "a");
      EXPECT_EQ(ctx.Header("Authorization"), "Basic SzpT");
      EXPECT_EQ(ctx.Header(http::KnownName::kAuthorization), "Basic SzpT");
      EXPECT_EQ(ctx.Header(http::KnownName::kConnection), "upgrade");
      EXPECT_EQ(ctx.Header("connection"), "upgrade");
      EXPECT_EQ(ctx.Header("Expect"), std::nullopt);
      for (const http::HeaderField& f : ctx.Headers()) names += std::string(f.name) + ";";
      echoRequestLine(ctx);
    });
    (void)d.Feed(method + " /n HTTP/1.1\r\n" + fields + "x", kWhole);
    EXPECT_EQ(names, "Content-Length;X-My-Field;Authorization;Authorization;Connection;");
    EXPECT_EQ(d.wire, ok(method + " /n"));
  }
}

// What the pools keep stays small whatever the heads and answers were: a
// long head's copy and an output buffer grown by a long answer are freed.
TEST(Connection, PoolsKeepNoLargeObject) {
  FakeConnection d([](http::RequestCtx& ctx) { ctx.AppendBody(std::string(6000, 'b')); });
  std::string head = "POST /a HTTP/1.1\r\nContent-Length: 1\r\n";
  while (head.size() < 9000) head += "X:\r\n";
  (void)d.Feed(head + "\r\nx", kWhole);
  ASSERT_EQ(d.pools.bodies.Size(), 1u);
  EXPECT_EQ(d.wire.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_EQ(d.pools.outputs.Size(), 0u);  // the 6000-byte answer's buffer went
  auto kept = d.pools.bodies.TakeOr([] { return std::make_unique<http::BodyState>(); });
  EXPECT_LE(kept->head.capacity(), http::ConnectionPools::kHeadCopyBound);
}

// A read that fails in the middle of a head refuses it as a malformed head,
// with the failure as its cause; elsewhere the failure ends the connection.
// A peer that reset the connection is worth no line.
TEST(Connection, ReadFailure) {
  struct Case {
    int line;
    std::string in;
    int err;
    std::string wire;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {__LINE__,
       "GET /x HTTP/1.1\r\nHost: a",
       EIO,
       kBadRequest,
       {"error when reading request headers: read: input/output error. Buffer size=24, contents: "
        "\"GET /x HTTP/1.1\\r\\nHost: a\""}},
      {__LINE__, "GET /x HTTP/1.1\r\nHost: a", ECONNRESET, kBadRequest, {}},
      {__LINE__, "", EIO, "", {"read: input/output error"}},
      {__LINE__, "GET /a HTTP/1.1\r\n\r\n\r\n", EIO, ok("GET /a"), {"read: input/output error"}},
      {__LINE__, "", ECONNRESET, "", {}},
      {__LINE__, "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", EIO, "", {"read: input/output error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakeConnection d(echoRequestLine);
    (void)d.Feed(c.in, kWhole);
    d.ReadFails(c.err);
    EXPECT_TRUE(d.closed);
    EXPECT_EQ(d.wire, c.wire);
    EXPECT_EQ(d.errors, c.errors);
  }
}

// What the socket says on a receive or a send: an interruption or a spurious
// wake-up is tried again or waited out and costs nothing; a short send is
// continued; a peer gone costs the connection without a line; any other
// failure costs it with one.
TEST(Connection, DriverOnSocketFailures) {
  const std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  const std::string answers = ok("GET /a") + ok("GET /b");
  struct Case {
    int line;
    std::vector<int> receiveFaults, sendFaults;
    size_t sendLimit;
    std::string wire;
    bool closed;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {__LINE__, {EINTR}, {}, kWhole, answers, false, {}},
      {__LINE__, {EAGAIN, EAGAIN}, {}, kWhole, answers, false, {}},
      {__LINE__, {}, {EINTR, EINTR}, kWhole, answers, false, {}},
      {__LINE__, {}, {EAGAIN}, kWhole, answers, false, {}},
      {__LINE__, {}, {}, 1, answers, false, {}},
      {__LINE__, {EINTR, EAGAIN}, {EINTR, EAGAIN, EINTR}, 5, answers, false, {}},
      {__LINE__, {}, {ECONNRESET}, kWhole, "", true, {}},
      {__LINE__, {}, {EPIPE}, kWhole, "", true, {}},
      {__LINE__, {}, {EIO}, kWhole, "", true, {"write: input/output error"}},
      {__LINE__, {ECONNRESET}, {}, kWhole, "", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakeConnection d(echoRequestLine);
    d.receiveFaults.assign(c.receiveFaults.begin(), c.receiveFaults.end());
    d.sendFaults.assign(c.sendFaults.begin(), c.sendFaults.end());
    d.sendLimit = c.sendLimit;
    size_t taken = 0;
    // Each readable or writable event, as the event loop would report them,
    // until all is sent and served or the connection ends.
    for (int events = 0; events < 1000 && !d.closed && (taken < two.size() || d.WaitsForPeer()); ++events) {
      if (d.WaitsForPeer()) {
        d.PeerReads();
      } else {
        taken += d.Feed(std::string_view(two).substr(taken), kWhole);
        if (taken == two.size() && !d.WaitsForPeer()) break;
      }
    }
    EXPECT_EQ(d.wire, c.wire);
    EXPECT_EQ(d.closed, c.closed);
    EXPECT_EQ(d.errors, c.errors);
    EXPECT_EQ(d.callsAfterClose, 0u);
  }
}

TEST(Connection, HeadThatFillsTheBufferIs431) {
  FakeConnection d(echoRequestLine);
  std::string in = "GET /a HTTP/1.1\r\nX: " + std::string(20000, 'a');
  EXPECT_EQ(d.Feed(in, 4096), 10000u);
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(d.wire.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << d.wire;
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_NE(d.errors[0].find("Buffer size=10000"), std::string::npos) << d.errors[0];
}

}  // namespace
