#include "http/wire/diagnostics.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "http/wire/response.h"

namespace http {
namespace {

// The quoted form of ASCII text with only these escapes; an oracle that does
// not share code with the quoting under test.
std::string q(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string masked(std::string_view in) {
  std::string out;
  AppendMasked(out, in);
  return out;
}

std::string excerpt(std::string_view in) {
  std::string out;
  AppendExcerpt(out, in);
  return out;
}

// A header line "X-Pad: aaa...\r\n" of exactly `size` bytes (size >= 9).
std::string padLine(size_t size) { return "X-Pad: " + std::string(size - 9, 'a') + "\r\n"; }

TEST(MaskTest, AuthorizationValuesAreReplaced) {
  struct Case {
    int line;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {__LINE__, "", ""},
      {__LINE__, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {__LINE__, "GET / HTTP/1.1\r\nAuthorization: Basic dTpw\r\n\r\n", "GET / HTTP/1.1\r\nAuthorization:***\r\n\r\n"},
      {__LINE__, "authorization: Basic dTpw\r\n", "authorization:***\r\n"},
      {__LINE__, "AuThOrIzAtIoN:x\r\n", "AuThOrIzAtIoN:***\r\n"},
      {__LINE__, " Authorization :Basic dTpw\r\n", " Authorization :***\r\n"},
      {__LINE__, "\tAuthorization\t: dTpw\n", "\tAuthorization\t:***\n"},
      // Bare LF line ends, and several fields in one head.
      {__LINE__, "Authorization: a\nHost: h\nAuthorization: b\n", "Authorization:***\nHost: h\nAuthorization:***\n"},
      // Empty value: the mask is written anyway, so the bytes may grow.
      {__LINE__, "Authorization:\r\n", "Authorization:***\r\n"},
      {__LINE__, "Authorization:", "Authorization:***"},
      // Everything after the first colon, later colons and a CR inside included.
      {__LINE__, "Authorization: Basic u:p\r\n", "Authorization:***\r\n"},
      {__LINE__, "Authorization: ab\rcd\r\n", "Authorization:***\r\n"},
      {__LINE__, "Authorization: ab\r\rcd\r\r\n", "Authorization:***\r\n"},
      // The last line without LF is still masked; a final CR stays as the
      // start of its line end.
      {__LINE__, "GET / HTTP/1.1\r\nAuthorization: Basic dTpw", "GET / HTTP/1.1\r\nAuthorization:***"},
      {__LINE__, "Authorization: Basic dTpw\r", "Authorization:***\r"},
      // Not an Authorization field.
      {__LINE__, "Authorization-X: secret\r\n", "Authorization-X: secret\r\n"},
      {__LINE__, "X-Authorization: secret\r\n", "X-Authorization: secret\r\n"},
      {__LINE__, "Authorizatio: secret\r\n", "Authorizatio: secret\r\n"},
      {__LINE__, "Author ization: secret\r\n", "Author ization: secret\r\n"},
      {__LINE__, "Authorization Basic secret\r\n", "Authorization Basic secret\r\n"},
      {__LINE__, "Authorization", "Authorization"},
      {__LINE__, "Foo: Authorization: secret\r\n", "Foo: Authorization: secret\r\n"},
      {__LINE__, "GET /Authorization: HTTP/1.1\r\n", "GET /Authorization: HTTP/1.1\r\n"},
      // A name split across lines is two lines.
      {__LINE__, "Author\nization: secret\n", "Author\nization: secret\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(masked(c.in), c.want) << "case at line " << c.line;
  }
}

TEST(ExcerptTest, WholeUpTo400MaskedBytesElseFirstAndLast200) {
  const std::string b400 = "GET / HTTP/1.1\r\n" + padLine(400 - 16);
  const std::string b401 = "GET / HTTP/1.1\r\n" + padLine(401 - 16);
  // 412 bytes received, 395 after masking: still shown whole.
  const std::string shrinks = "GET / HTTP/1.1\r\n" + padLine(360) + "Authorization: Basic dXNlcjpwYXNzd29yZA==\r\n";
  // 399 bytes received, 402 after masking: cut.
  const std::string grows = "GET / HTTP/1.1\r\n" + padLine(399 - 16 - 16) + "Authorization:\r\n";
  ASSERT_EQ(b400.size(), 400u);
  ASSERT_EQ(shrinks.size(), 419u);
  ASSERT_EQ(masked(shrinks).size(), 395u);
  ASSERT_EQ(grows.size(), 399u);
  const std::string grownMasked = masked(grows);
  ASSERT_EQ(grownMasked.size(), 402u);

  struct Case {
    int line;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {__LINE__, "", "\"\""},
      {__LINE__, "GET\r\n\r\n", "\"GET\\r\\n\\r\\n\""},
      {__LINE__, b400, q(b400)},
      {__LINE__, b401, q(b401.substr(0, 200)) + "..." + q(b401.substr(201))},
      {__LINE__, shrinks, q(masked(shrinks))},
      {__LINE__, grows, q(grownMasked.substr(0, 200)) + "..." + q(grownMasked.substr(202))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(excerpt(c.in), c.want) << "case at line " << c.line;
  }
}

TEST(ExcerptTest, SecretStraddlingTheCutsIsNeverShown) {
  std::string value;
  for (int i = 0; i < 70; ++i) value += "c2VjcmV0";

  // The received value spans the first cut of the unmasked bytes.
  const std::string head = padLine(150) + "Authorization: Basic " + value + "\r\n" + padLine(450);
  const std::string m = padLine(150) + "Authorization:***\r\n" + padLine(450);
  EXPECT_EQ(excerpt(head), q(m.substr(0, 200)) + "..." + q(m.substr(m.size() - 200)));

  // 401 bytes after masking, and the received value spans both cuts of the
  // unmasked bytes; both cuts of the masked bytes fall inside "***".
  const std::string both = padLine(185) + "authorization:" + value + "\r\n" + padLine(197);
  const std::string bm = padLine(185) + "authorization:***\r\n" + padLine(197);
  ASSERT_EQ(bm.size(), 401u);
  const std::string got = excerpt(both);
  EXPECT_EQ(got, q(padLine(185) + "authorization:*") + "..." + q("*\r\n" + padLine(197)));
  EXPECT_EQ(got.find("c2Vj"), std::string::npos);
}

TEST(ExcerptTest, AppendsAndQuotesNonAscii) {
  std::string out = "contents: ";
  AppendExcerpt(out, "\x01\"\\");
  EXPECT_EQ(out, "contents: \"\\x01\\\"\\\\\"");
}

TEST(HeadReadErrorTest, TextsAreExact) {
  EXPECT_EQ(HeadReadErrorText("GET\r\n\r\n", NoMethodCause("GET\r\n\r\n")),
            "error when reading request headers: cannot find http request method in \"GET\\r\\n\\r\\n\". "
            "Buffer size=7, contents: \"GET\\r\\n\\r\\n\"");
  EXPECT_EQ(HeadReadErrorText("GET  HTTP/1.1\r\n\r\n", EmptyUriCause("GET  HTTP/1.1\r\n\r\n")),
            "error when reading request headers: requestURI cannot be empty in \"GET  HTTP/1.1\\r\\n\\r\\n\". "
            "Buffer size=17, contents: \"GET  HTTP/1.1\\r\\n\\r\\n\"");
  EXPECT_EQ(HeadReadErrorText("GET / HTTP/1.1\r\nHo", kEofCause),
            "error when reading request headers: EOF. Buffer size=18, contents: \"GET / HTTP/1.1\\r\\nHo\"");
  // The size is that of the bytes received, not of the masked ones.
  EXPECT_EQ(HeadReadErrorText("GET\r\nAuthorization: Basic dTpw\r\n\r\n", kEofCause),
            "error when reading request headers: EOF. Buffer size=34, contents: "
            "\"GET\\r\\nAuthorization:***\\r\\n\\r\\n\"");
}

TEST(HeadReadErrorTest, CausesQuoteAllMaskedBytes) {
  // The causes name the whole input, more than 400 bytes included.
  const std::string head = "GET\r\nAuthorization: Basic dTpw\r\n" + padLine(500);
  const std::string m = "GET\r\nAuthorization:***\r\n" + padLine(500);
  EXPECT_EQ(NoMethodCause(head), "cannot find http request method in " + q(m));
  EXPECT_EQ(EmptyUriCause(head), "requestURI cannot be empty in " + q(m));

  const std::string tooLarge = HeadTooLargeCause(10000);
  EXPECT_NE(tooLarge.find("10000"), std::string::npos) << tooLarge;
  EXPECT_NE(tooLarge.find("read buffer"), std::string::npos) << tooLarge;
  EXPECT_EQ(tooLarge.find_first_of("\r\n."), std::string::npos) << tooLarge;
}

TEST(ServeErrorTest, LineAndQuietErrors) {
  EXPECT_EQ(ServeErrorLine("127.0.0.1:8080", "127.0.0.1:51234", "EOF"),
            "error when serving connection \"127.0.0.1:8080\"<->\"127.0.0.1:51234\": EOF");

  // Only the failure's own cause can make a connection's end quiet.
  struct Case {
    int line;
    int err;
    bool quiet;
  };
  const Case cases[] = {
      {__LINE__, EPIPE, true},         {__LINE__, ECONNRESET, true}, {__LINE__, ETIMEDOUT, false},
      {__LINE__, ECONNABORTED, false}, {__LINE__, EBADF, false},     {__LINE__, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsQuietErrno(c.err), c.quiet) << "case at line " << c.line;
  }
}

TEST(LimitRefusalTest, ResponseBytesAndLogText) {
  std::string out = "kept";
  AppendLimitRefusal(out, "cas", "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(out,
            "keptHTTP/1.1 503 Service Unavailable\r\n"
            "Connection: close\r\n"
            "Server: cas\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 91\r\n"
            "\r\n"
            "The connection cannot be served because the limit of connections served at once is exceeded");
  EXPECT_EQ(kLimitRefusalBody.size(), 91u);

  const std::string log = LimitRefusalLogText(262144);
  EXPECT_NE(log.find(" 262144 connections"), std::string::npos) << log;
  EXPECT_NE(log.find("limit"), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), std::string::npos) << log;
}

}  // namespace
}  // namespace http
