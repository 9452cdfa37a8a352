// Request bodies as a peer sees them: where a body ends (and so where the next
// request begins), the body limit, chunked framing, forms, the interim
// "100 Continue" answer, and the shapes that could frame one request two ways.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "integration/harness.h"

namespace {

using harness::Answer;
using harness::kBadRequest;
using harness::NotFound;
using harness::Server;

constexpr size_t kLimit = 4194304;
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string kAuth = "Authorization: Basic " + harness::Base64("K:S") + "\r\n";
const std::string kCheckOut = "come GET /my/callback/api?echostr=x\nCheck echostr: x\nCheck OK.\nCheck return 200 x\n";

std::string Post(const std::string& fields, const std::string& body = "", const std::string& target = "/x") {
  return "POST " + target + " HTTP/1.1\r\n" + fields + "\r\n" + body;
}
std::string Length(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }
const std::string kChunked = "Transfer-Encoding: chunked\r\n";
const std::string kNext = "GET /next HTTP/1.1\r\n\r\n";

// A form with one field, and the Content-Type that announces it.
const std::string kFormType = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
const std::string kForm = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--XyZ--\r\n";

TEST(Bodies, LengthAndLimit) {
  const std::string full(kLimit, 'b');
  harness::RunExchangeCases({
      {__LINE__, {Post(Length(5), "hello")}, NotFound(), false, "come POST /x\n"},
      // The whole limit is read; the head and the body arrive separately.
      {__LINE__, {Post(Length(kLimit)), full}, NotFound(), false, "come POST /x\n"},
      // Over the limit: refused from the head alone, no body byte sent.
      {__LINE__, {Post(Length(kLimit + 1))}, kBadRequest, true, ""},
      {__LINE__, {Post("Content-Length: 999999999999999999\r\n")}, kBadRequest, true, ""},
      // A body and the next request in one write, and a body split across writes.
      {__LINE__, {Post(Length(5), "hello") + kNext}, NotFound() + NotFound(), false, "come POST /x\ncome GET /next\n"},
      {__LINE__,
       {Post(Length(10), "he"), "llo", "world" + kNext},
       NotFound() + NotFound(),
       false,
       "come POST /x\ncome GET /next\n"},
      // A body that looks like a request is still a body.
      {__LINE__, {Post(Length(kNext.size()), kNext)}, NotFound(), false, "come POST /x\n"},
      {__LINE__,
       {Post("Content-Length: 0\r\n") + kNext},
       NotFound() + NotFound(),
       false,
       "come POST /x\ncome GET /next\n"},
      {__LINE__, {Post("Content-Length: 000000000000000005\r\n", "hello")}, NotFound(), false, "come POST /x\n"},
      {__LINE__, {Post(""), kNext}, NotFound() + NotFound(), false, "come POST /x\ncome GET /next\n"},
      // The peer ends before the declared length.
      {__LINE__, {Post(Length(10), "hello")}, kBadRequest, true, "", true},
      {__LINE__, {Post(Length(1))}, kBadRequest, true, "", true},
      // A method in other case than "GET" has a body, and is routed like GET.
      {__LINE__,
       {"get /my/callback/api?echostr=x HTTP/1.1\r\n" + kAuth + Length(3) + "\r\nabc"},
       Answer("200 OK", "x"),
       false,
       kCheckOut},
      // A body on GET or HEAD is framed and dropped; it never becomes a request.
      {__LINE__,
       {"GET /my/callback/api?echostr=x HTTP/1.1\r\n" + kAuth + Length(3) + "\r\nabc" + kNext},
       Answer("200 OK", "x") + NotFound(),
       false,
       kCheckOut + "come GET /next\n"},
      {__LINE__,
       {"GET /a HTTP/1.1\r\n" + Length(kNext.size()) + "\r\n" + kNext + kNext},
       NotFound() + NotFound(),
       false,
       "come GET /a\ncome GET /next\n"},
      {__LINE__,
       {"HEAD /a HTTP/1.1\r\n" + Length(kNext.size()) + "\r\n" + kNext + kNext},
       harness::HeadNotFound() + NotFound(),
       false,
       "come HEAD /a\ncome GET /next\n"},
      {__LINE__,
       {"GET /a HTTP/1.1\r\n" + kChunked + "\r\n3\r\nabc\r\n0\r\n\r\n" + kNext},
       NotFound() + NotFound(),
       false,
       "come GET /a\ncome GET /next\n"},
      {__LINE__, {"GET /a HTTP/1.1\r\n" + Length(kLimit + 1) + "\r\n"}, kBadRequest, true, ""},
  });
}

TEST(Bodies, Chunked) {
  const std::string head = Post(kChunked);
  harness::RunExchangeCases({
      {__LINE__,
       {head + "5\r\nhello\r\n0\r\n\r\n" + kNext},
       NotFound() + NotFound(),
       false,
       "come POST /x\ncome GET /next\n"},
      {__LINE__,
       {head + "3\r\nabc\r\na\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n"},
       NotFound(),
       false,
       "come POST /x\n"},
      // "chunked" in any case, with spaces or tabs around it.
      {__LINE__,
       {Post("Transfer-Encoding:\t Chunked \r\n", "3\r\nabc\r\n0\r\n\r\n") + kNext},
       NotFound() + NotFound(),
       false,
       "come POST /x\ncome GET /next\n"},
      // The empty line after the last chunk ends the body: the answer waits
      // for it, and what follows it is the next request.
      {__LINE__, {head + "0\r\n\r\n"}, NotFound(), false, "come POST /x\n"},
      {__LINE__, {head + "0\r\n", "\r\n" + kNext}, NotFound() + NotFound(), false, "come POST /x\ncome GET /next\n"},
      {__LINE__,
       {head + "0\r\n\r\n" + "GET /my/callback/api?echostr=x HTTP/1.1\r\n" + kAuth + "\r\n"},
       NotFound() + Answer("200 OK", "x"),
       false,
       "come POST /x\n" + kCheckOut},
      // Split between CR and LF, inside a size, inside data.
      {__LINE__,
       {head + "1", "0\r", "\n0123456789abcdef\r", "\n0\r", "\n\r\n" + kNext},
       NotFound() + NotFound(),
       false,
       "come POST /x\ncome GET /next\n"},
      {__LINE__, {head, "5", "\r\nhel", "lo", "\r\n0", "\r\n", "\r", "\n"}, NotFound(), false, "come POST /x\n"},
      // Fifteen digits are a size, sixteen are refused.
      {__LINE__,
       {head + "000000000000005\r\nhello\r\n0\r\n\r\n" + kNext},
       NotFound() + NotFound(),
       false,
       "come POST /x\ncome GET /next\n"},
      {__LINE__, {head + "0000000000000005\r\nhello\r\n0\r\n\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "00000000000000000\r\n\r\n"}, kBadRequest, true, ""},
      // Nothing but hex digits and CR LF in a size line.
      {__LINE__, {head + "5x\r\nhello\r\n0\r\n\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "g\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "5;ext=1\r\nhello\r\n0\r\n\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "5 \r\nhello\r\n0\r\n\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + " 5\r\nhello\r\n0\r\n\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "+5\r\nhello\r\n0\r\n\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "0x5\r\nhello\r\n0\r\n\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "5\xff\r\nhello\r\n0\r\n\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "\xc3\xa9\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "5\nhello\r\n0\r\n\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "5\r\rhello\r\n0\r\n\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "\r\n"}, kBadRequest, true, ""},
      // No trailer fields: anything but the empty line after the last chunk is
      // malformed framing, never a request of its own.
      {__LINE__, {head + "0\r\nX-Trailer:1\r\n\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "0\r\nX: y HTTP/1.1\r\n\r\n" + kNext}, kBadRequest, true, ""},
      {__LINE__, {head + "0\r\n" + kNext}, kBadRequest, true, ""},
      {__LINE__, {head + "0\r\n\n" + kNext}, kBadRequest, true, ""},
      // Data must be followed by CR LF.
      {__LINE__, {head + "5\r\nhelloX\r\n0\r\n\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "5\r\nhello\n0\r\n\r\n"}, kBadRequest, true, ""},
      // The running total may reach the limit but not pass it.
      {__LINE__,
       {head + "400000\r\n", std::string(kLimit, 'c') + "\r\n0\r\n\r\n"},
       NotFound(),
       false,
       "come POST /x\n"},
      {__LINE__, {head + "400001\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "3fffff\r\n", std::string(kLimit - 1, 'c') + "\r\n2\r\n"}, kBadRequest, true, ""},
      {__LINE__, {head + "fffffffffffffff\r\n"}, kBadRequest, true, ""},
      // The peer ends inside the body.
      {__LINE__, {head}, kBadRequest, true, "", true},
      {__LINE__, {head + "5"}, kBadRequest, true, "", true},
      {__LINE__, {head + "5\r"}, kBadRequest, true, "", true},
      {__LINE__, {head + "5\r\nhel"}, kBadRequest, true, "", true},
      {__LINE__, {head + "5\r\nhello\r"}, kBadRequest, true, "", true},
      {__LINE__, {head + "0\r\n"}, kBadRequest, true, "", true},
      {__LINE__, {head + "0\r\n\r"}, kBadRequest, true, "", true},
  });
}

// A trailer after the last chunk, with a request pipelined behind it: one
// answer, the refusal, whose cause is on standard error, and the connection
// closes; nothing behind it is served.
TEST(Bodies, TrailerIsRefused) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  s.NewOut();
  int fd = s.Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(harness::SendAll(fd, Post(kChunked, "5\r\nhello\r\n0\r\nX: y HTTP/1.1\r\n\r\n") + kNext));
  bool closed = false;
  const std::string got = harness::ReadUntilClose(fd, &closed, std::chrono::seconds(5));
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(harness::MaskDate(got), kBadRequest);
  const std::string line = s.NextErrLine();
  const std::string cause = ": cannot find crlf at the end of chunk\n";
  EXPECT_TRUE(line.size() > cause.size() && line.compare(line.size() - cause.size(), cause.size(), cause) == 0) << line;
  EXPECT_EQ(s.NewErr(), "");
  EXPECT_EQ(s.NewOut(), "");
}

// The empty line that ends a chunked body is the body's: the next request's
// head may still take the whole read buffer.
TEST(Bodies, ChunkedEndDoesNotCountTowardTheNextHead) {
  const std::string next = harness::HeadOf(10000, "", "/next");
  harness::RunExchangeCases({
      {__LINE__,
       {Post(kChunked, "5\r\nhello\r\n0\r\n\r\n") + next},
       NotFound() + NotFound(),
       false,
       "come POST /x\ncome GET /next\n"},
      {__LINE__,
       {Post(kChunked, "5\r\nhello\r\n0\r\n"), "\r\n" + next},
       NotFound() + NotFound(),
       false,
       "come POST /x\ncome GET /next\n"},
  });
}

// A chunked body and a form, each cut at every byte into two writes: the
// answers are the same wherever the cut falls.
TEST(Bodies, EverySplitPoint) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  s.NewOut();
  struct Split {
    int line;
    std::string requests;
  };
  const Split splits[] = {
      {__LINE__, Post(kChunked, "1\r\na\r\n1A\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n") + kNext},
      {__LINE__, Post(kFormType + Length(kForm.size()), kForm) + kNext},
  };
  for (const Split& c : splits) {
    for (size_t cut = 1; cut < c.requests.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "line " << c.line << " cut " << cut);
      int fd = s.Connect();
      ASSERT_GE(fd, 0);
      harness::NoDelay(fd);
      ASSERT_TRUE(harness::SendAll(fd, c.requests.substr(0, cut)));
      usleep(2000);
      ASSERT_TRUE(harness::SendAll(fd, c.requests.substr(cut)));
      EXPECT_EQ(harness::MaskDate(harness::ReadResponses(fd, 2)), NotFound() + NotFound());
      EXPECT_EQ(s.NewOut(), "come POST /x\ncome GET /next\n");
      close(fd);
    }
  }
  EXPECT_EQ(s.NewErr(), "");
}

TEST(Bodies, Forms) {
  const std::string type = kFormType;
  auto form = [](const std::string& fields, const std::string& body) {
    return Post(fields + Length(body.size()), body) + kNext;
  };
  const std::string two =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XyZ\r\ncontent-disposition: FORM-DATA; name=\"f\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline\r\n--not-it\r\n\r\n--XyZ--";
  const std::string ok = NotFound() + NotFound();
  const std::string okOut = "come POST /x\ncome GET /next\n";
  harness::RunExchangeCases({
      {__LINE__, {form(type, kForm)}, ok, false, okOut},
      {__LINE__, {form(type, two)}, ok, false, okOut},
      {__LINE__, {form("Content-Type: multipart/form-data; boundary=\"XyZ\"\r\n", kForm)}, ok, false, okOut},
      {__LINE__, {form(type, "preamble\r\n" + kForm + "epilogue")}, ok, false, okOut},
      // Not the form's syntax: refused.
      {__LINE__, {form(type, "just text")}, kBadRequest, true, ""},
      {__LINE__,
       {form(type, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n")},
       kBadRequest,
       true,
       ""},
      {__LINE__, {form(type, "--XyZ\r\nContent-Type: text/plain\r\n\r\nvalue\r\n--XyZ--\r\n")}, kBadRequest, true, ""},
      {__LINE__,
       {form(type, "--XyZ\r\nContent-Disposition: form-data\r\nvalue\r\n--XyZ--\r\n")},
       kBadRequest,
       true,
       ""},
      {__LINE__,
       {form(type, "--XyZjunk\r\nContent-Disposition: form-data\r\n\r\nv\r\n--XyZ--\r\n")},
       kBadRequest,
       true,
       ""},
      {__LINE__, {form("Content-Type: multipart/form-data; boundary=Other\r\n", kForm)}, kBadRequest, true, ""},
      // Only a declared length of multipart/form-data with a boundary and
      // without Content-Encoding is read as a form.
      {__LINE__, {form("Content-Type: multipart/form-data\r\n", "just text")}, ok, false, okOut},
      {__LINE__, {form("Content-Type: multipart/mixed; boundary=XyZ\r\n", "just text")}, ok, false, okOut},
      {__LINE__, {form(type + "Content-Encoding: gzip\r\n", "just text")}, ok, false, okOut},
      {__LINE__, {Post(type + kChunked, "9\r\njust text\r\n0\r\n\r\n") + kNext}, ok, false, okOut},
      // A form on GET is dropped unread, on "get" it is checked.
      {__LINE__,
       {"GET /a HTTP/1.1\r\n" + type + Length(9) + "\r\njust text" + kNext},
       ok,
       false,
       "come GET /a\ncome GET /next\n"},
      {__LINE__, {"get /a HTTP/1.1\r\n" + type + Length(9) + "\r\njust text" + kNext}, kBadRequest, true, ""},
  });
}

// Content-Length and Transfer-Encoding that two readers could take to frame
// the request differently.
TEST(Bodies, AmbiguousFraming) {
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  harness::RunExchangeCases({
      // Both: framed as chunked, and the connection closes after the answer,
      // so nothing that follows is served.
      {__LINE__,
       {Post(kChunked + Length(3), chunkedBody) + kNext},
       NotFound("Connection: close\r\n"),
       true,
       "come POST /x\n"},
      {__LINE__,
       {Post(Length(chunkedBody.size()) + kChunked, chunkedBody) + kNext},
       NotFound("Connection: close\r\n"),
       true,
       "come POST /x\n"},
      {__LINE__,
       {Post(Length(48) + kChunked, "0\r\n\r\nGET /smuggled HTTP/1.1\r\nX-Pad: 123456\r\n\r\n")},
       NotFound("Connection: close\r\n"),
       true,
       "come POST /x\n"},
      // Several Content-Length fields: the same value is fine, different ones are not.
      {__LINE__,
       {Post(Length(5) + Length(5), "hello") + kNext},
       NotFound() + NotFound(),
       false,
       "come POST /x\ncome GET /next\n"},
      {__LINE__, {Post(Length(5) + Length(6), "hello!")}, kBadRequest, true, ""},
      {__LINE__, {Post(Length(5) + Length(0), "hello")}, kBadRequest, true, ""},
      {__LINE__, {Post(Length(5) + "content-length: 05\r\n", "hello")}, NotFound(), false, "come POST /x\n"},
      {__LINE__, {"GET /a HTTP/1.1\r\n" + Length(5) + Length(6) + "\r\nhello!"}, kBadRequest, true, ""},
      // A Content-Length that is not 1 to 18 digits.
      {__LINE__, {Post("Content-Length: +5\r\n", "hello")}, kBadRequest, true, ""},
      {__LINE__, {Post("Content-Length: -1\r\n")}, kBadRequest, true, ""},
      {__LINE__, {Post("Content-Length: 5 5\r\n", "hello")}, kBadRequest, true, ""},
      {__LINE__, {Post("Content-Length: 5,5\r\n", "hello")}, kBadRequest, true, ""},
      {__LINE__, {Post("Content-Length: 0x5\r\n", "hello")}, kBadRequest, true, ""},
      {__LINE__, {Post("Content-Length: 5\t\r\n", "hello")}, kBadRequest, true, ""},
      {__LINE__, {Post("Content-Length:\r\n", "hello")}, kBadRequest, true, ""},
      {__LINE__, {Post("Content-Length: 0000000000000000005\r\n", "hello")}, kBadRequest, true, ""},
      {__LINE__, {Post("Content-Length: 99999999999999999999999\r\n")}, kBadRequest, true, ""},
      {__LINE__, {Post("Content-Length: \xef\xbc\x95\r\n", "hello")}, kBadRequest, true, ""},
      // Refused also beside Transfer-Encoding.
      {__LINE__, {Post(kChunked + "Content-Length: abc\r\n", chunkedBody)}, kBadRequest, true, ""},
      {__LINE__, {Post(kChunked + Length(1) + Length(2), chunkedBody)}, kBadRequest, true, ""},
  });
}

// Heads that a front end and this server could frame two ways: each is
// refused and the connection closed, and the request hidden in its body, which
// would be answered 200 if this server framed the body by its length, is
// neither answered nor logged.
TEST(Bodies, OneReadingOfTheHead) {
  using namespace std::string_literals;
  const std::string inner = "GET /my/callback/api?echostr=SMUGGLED HTTP/1.1\r\nHost: a\r\n" + kAuth + "\r\n";
  char size[16];
  snprintf(size, sizeof size, "%zx", inner.size());
  const std::string chunk = std::string(size) + "\r\n" + inner + "\r\n0\r\n\r\n";
  const std::string sizeLine = Length(std::strlen(size) + 2);
  harness::RunExchangeCases({
      // A space or tab before the colon: another name here, Transfer-Encoding
      // or Content-Length to a front end that trims it.
      {__LINE__, {Post("Host: a\r\nTransfer-Encoding : chunked\r\n" + sizeLine, chunk)}, kBadRequest, true, ""},
      {__LINE__, {Post("Transfer-Encoding\t: chunked\r\n" + sizeLine, chunk)}, kBadRequest, true, ""},
      {__LINE__,
       {"GET / HTTP/1.1\r\nContent-Length : " + std::to_string(inner.size()) + "\r\n\r\n" + inner},
       kBadRequest,
       true,
       ""},
      // Codings other than the one "chunked", which a front end may take for
      // no coding and frame by the length.
      {__LINE__, {Post("Transfer-Encoding: xchunked\r\n" + sizeLine, chunk)}, kBadRequest, true, ""},
      {__LINE__, {Post("Transfer-Encoding: gzip, chunked\r\n" + sizeLine, chunk)}, kBadRequest, true, ""},
      {__LINE__, {Post("Transfer-Encoding: chunked, chunked\r\n" + sizeLine, chunk)}, kBadRequest, true, ""},
      {__LINE__,
       {Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n" + sizeLine, chunk)},
       kBadRequest,
       true,
       ""},
      {__LINE__, {Post("Transfer-Encoding: identity\r\n" + Length(inner.size()), inner)}, kBadRequest, true, ""},
      {__LINE__, {Post("Transfer-Encoding: chunked;x=1\r\n" + sizeLine, chunk)}, kBadRequest, true, ""},
      {__LINE__, {Post("Transfer-Encoding:\r\n" + Length(inner.size()), inner)}, kBadRequest, true, ""},
      // A folded line, and a line a reader could end at a bare CR or a NUL.
      {__LINE__, {Post(sizeLine + "X: a\r\n Transfer-Encoding: chunked\r\n", chunk)}, kBadRequest, true, ""},
      {__LINE__, {Post(sizeLine + "X: a\rTransfer-Encoding: chunked\r\n", chunk)}, kBadRequest, true, ""},
      {__LINE__, {Post(sizeLine + "X: a\0Transfer-Encoding: chunked\r\n"s, chunk)}, kBadRequest, true, ""},
  });
}

// The interim answer: sent right after the head, before any body byte, and
// only for a method that has a body and the exact value "100-continue".
TEST(Bodies, ExpectContinue) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  s.NewOut();
  struct Case {
    int line;
    std::string head;
    bool interim;          // "100 Continue" comes before any body byte is sent
    std::string body;      // sent after the interim answer (or a pause)
    std::string response;  // what follows the interim answer
    bool serverCloses;
    std::string out;
  };
  const std::string expect = "Expect: 100-continue\r\n";
  const Case cases[] = {
      {__LINE__, Post(expect + Length(5)), true, "hello", NotFound(), false, "come POST /x\n"},
      {__LINE__, Post(expect + kChunked), true, "5\r\nhello\r\n0\r\n\r\n", NotFound(), false, "come POST /x\n"},
      {__LINE__, "PUT /my/callback/api HTTP/1.1\r\n" + Length(kForm.size()) + kFormType + expect + "\r\n", true, kForm,
       NotFound(), false, "come PUT /my/callback/api\n"},
      {__LINE__, "get /my/callback/api?echostr=x HTTP/1.1\r\n" + kAuth + expect + Length(3) + "\r\n", true, "abc",
       Answer("200 OK", "x"), false, kCheckOut},
      // Over the limit: the interim answer, then the refusal, without the body.
      {__LINE__, Post(expect + Length(kLimit + 1)), true, "", kBadRequest, true, ""},
      // An empty body is told to go on too.
      {__LINE__, Post(expect), true, "", NotFound(), false, "come POST /x\n"},
      {__LINE__, Post(expect + Length(0)), true, "", NotFound(), false, "come POST /x\n"},
      // No interim answer for GET and HEAD, nor for another value.
      {__LINE__, "GET /a HTTP/1.1\r\n" + expect + Length(5) + "\r\n", false, "hello", NotFound(), false,
       "come GET /a\n"},
      {__LINE__, "HEAD /a HTTP/1.1\r\n" + expect + "\r\n", false, "", harness::HeadNotFound(), false, "come HEAD /a\n"},
      {__LINE__, Post("Expect: 100-Continue\r\n" + Length(5)), false, "hello", NotFound(), false, "come POST /x\n"},
      {__LINE__, Post("Expect: 100-continue, x\r\n" + Length(5)), false, "hello", NotFound(), false, "come POST /x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(harness::SendAll(fd, c.head));
    // The interim answer may arrive together with what follows it.
    std::string early;
    if (c.interim) {
      early = harness::ReadBytes(fd, kContinue.size());
      EXPECT_EQ(early.substr(0, kContinue.size()), kContinue);
      early.erase(0, kContinue.size());
    }
    // Nothing more until the body comes, unless it is refused unread.
    if (!c.body.empty()) {
      early += harness::ReadFor(fd, 100);
      EXPECT_EQ(early, "");
      ASSERT_TRUE(harness::SendAll(fd, c.body));
    }
    std::string got = early;
    if (c.serverCloses) {
      bool closed = false;
      got += harness::ReadUntilClose(fd, &closed, std::chrono::seconds(5));
      EXPECT_TRUE(closed);
    } else {
      // Without a body to wait for, the final answer may have come with the interim one.
      const bool head = c.head.rfind("HEAD", 0) == 0;
      if (harness::CompleteResponses(got, head) == 0) got += harness::ReadResponses(fd, 1, head);
      ASSERT_TRUE(harness::SendAll(fd, "GET /again HTTP/1.1\r\nConnection: close\r\n\r\n"));
      got += harness::ReadUntilClose(fd, nullptr, std::chrono::seconds(5));
    }
    EXPECT_EQ(harness::MaskDate(got), c.response + (c.serverCloses ? "" : NotFound("Connection: close\r\n")));
    EXPECT_EQ(s.NewOut(), c.out + (c.serverCloses ? "" : "come GET /again\n"));
    close(fd);
    s.NewErr();
  }
}

// Bodies stream through: several connections that have each sent all but the
// last byte of a body at the limit cost the server no more than its buffers.
TEST(Bodies, NotHeldInMemory) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  const std::string head = Post(Length(kLimit));
  const std::string almost(kLimit - 1, 'b');
  // One body first, so that the server's threads have their buffers.
  {
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(harness::SendAll(fd, head + almost + "b"));
    EXPECT_EQ(harness::MaskDate(harness::ReadResponses(fd, 1)), NotFound());
    close(fd);
  }
  const long before = harness::ResidentKiB(s.pid);
  ASSERT_GT(before, 0);
  constexpr int kConnections = 8;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(harness::SendAll(fd, head + almost));
  }
  // Wait until the server has read every byte sent.
  for (int fd : fds) {
    const uint16_t clientPort = harness::LocalPort(fd);
    long unread = -1;
    for (auto end = harness::Clock::now() + harness::kWait; harness::Clock::now() < end;) {
      unread = harness::UnreadByServer(s.port, clientPort);
      if (unread == 0) break;
      usleep(10000);
    }
    ASSERT_EQ(unread, 0) << "client port " << clientPort;
  }
  const long grown = harness::ResidentKiB(s.pid) - before;
  // Held bodies would take 8 x 4 MiB.
  EXPECT_LT(grown, 4 * 1024) << "KiB";
  // Each body then ends and is answered.
  for (int fd : fds) {
    ASSERT_TRUE(harness::SendAll(fd, "b"));
    EXPECT_EQ(harness::MaskDate(harness::ReadResponses(fd, 1)), NotFound());
    close(fd);
  }
}

}  // namespace
