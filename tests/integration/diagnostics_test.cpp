// The server's diagnostics on standard error: one stamped line per connection
// that ends with an error, its exact text, the masking of credentials in the
// quoted bytes, and the ends that print nothing.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "integration/harness.h"

namespace {

using harness::Server;

// Credentials that must never reach standard error.
const std::string kCred = harness::Base64("topuser:t0pSecret!");

// `bytes` between double quotes as the diagnostics print it. REQUIRES: the
// only control bytes in `bytes` are CR and LF, and it has no byte above 127.
std::string Q(const std::string& bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The head-reading error text for `received` bytes that read `masked` once
// credentials are masked.
std::string HeadError(const std::string& cause, size_t received, const std::string& masked) {
  std::string excerpt =
      masked.size() <= 400 ? Q(masked) : Q(masked.substr(0, 200)) + "..." + Q(masked.substr(masked.size() - 200));
  return "error when reading request headers: " + cause + ". Buffer size=" + std::to_string(received) +
         ", contents: " + excerpt;
}
std::string HeadError(const std::string& cause, const std::string& received) {
  return HeadError(cause, received.size(), received);
}

std::string Pad(size_t n) { return std::string(n, 'p'); }

struct Case {
  int line;
  std::vector<std::string> pieces;  // sent one after another
  bool halfClose;                   // we end our side after sending
  std::string error;                // the error text of the line
};

// Sends each case on a fresh connection, waits for the server to close it and
// checks that exactly one line arrived: the stamp, then the text naming both
// ends of the connection.
void RunCases(Server& s, const std::vector<Case>& cases) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::string local = "\"127.0.0.1:" + std::to_string(s.port) + "\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    harness::NoDelay(fd);
    const std::string peer = "\"127.0.0.1:" + std::to_string(harness::LocalPort(fd)) + "\"";
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) usleep(5000);
      ASSERT_TRUE(harness::SendAll(fd, c.pieces[i]));
    }
    if (c.halfClose) shutdown(fd, SHUT_WR);
    bool closed = false;
    std::string answer = harness::ReadUntilClose(fd, &closed, std::chrono::seconds(5));
    EXPECT_TRUE(closed);
    EXPECT_NE(answer.find("HTTP/1.1 4"), std::string::npos) << answer;
    close(fd);
    // The line is written once the answer is out, before the connection
    // closes, so it is in the pipe now.
    std::string got = s.NewErr();
    ASSERT_GE(got.size(), 20u) << got;
    EXPECT_TRUE(std::regex_match(got.substr(0, 20), stamp)) << got;
    EXPECT_EQ(got.substr(20), "error when serving connection " + local + "<->" + peer + ": " + c.error + "\n");
    s.NewOut();
  }
}

TEST(Diagnostics, HeadErrors) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  s.NewOut();
  const std::string method = "cannot find http request method in ";

  const std::string plain = "GET\r\nAuthorization: Basic " + kCred + "\r\n\r\n";
  const std::string plainMasked = "GET\r\nAuthorization:***\r\n\r\n";
  const std::string others = "X-Authorization: v\nAuthorization-X: v\nAuthorization v\n\n";
  const std::string spaced = "GET\n AUTHORIZATION :Basic " + kCred + "\n" + others;
  const std::string spacedMasked = "GET\n AUTHORIZATION :***\n" + others;
  // The last line is still on its way: masked to the end.
  const std::string unended = "GET /x HTTP/1.1\r\nauthorization:Basic " + kCred;
  const std::string unendedMasked = "GET /x HTTP/1.1\r\nauthorization:***";

  // Longer than 400 bytes, credentials at both ends: the excerpt is cut, the
  // cause quotes everything, both masked.
  const std::string longHead = "GET\r\nAuthorization: Basic " + kCred + "\r\nX-Pad: " + Pad(500) +
                               "\r\nauthorization: Basic " + kCred + "\r\n\r\n";
  const std::string longMasked = "GET\r\nAuthorization:***\r\nX-Pad: " + Pad(500) + "\r\nauthorization:***\r\n\r\n";
  // The 400-byte bound applies to the masked bytes.
  auto bounded = [](size_t maskedSize) {
    const std::string tail = "\r\nAuthorization:***\r\n\r\n";
    const std::string start = "GET\r\nX-Pad: ";
    return start + Pad(maskedSize - start.size() - tail.size()) + tail;
  };
  auto unmask = [](const std::string& masked) {
    std::string raw = masked;
    raw.replace(raw.find(":***"), 4, ": Basic " + kCred);
    return raw;
  };
  const std::string m400 = bounded(400), m401 = bounded(401);
  // A head that ends without its empty line.
  const std::string open = "GET /x HTTP/1.1\r\nAuthorization: Basic " + kCred + "\r\nX-Pad: " + Pad(450);
  const std::string openMasked = "GET /x HTTP/1.1\r\nAuthorization:***\r\nX-Pad: " + Pad(450);
  const std::string quietWords = "GET\r\nX: connection reset by peer, broken pipe, i/o timeout\r\n\r\n";
  // Fills the read buffer without ending.
  const std::string big = "GET /x HTTP/1.1\r\nAuthorization: Basic " + kCred + "\r\nX-Pad: " + Pad(10001);
  std::string bigMasked = "GET /x HTTP/1.1\r\nAuthorization:***\r\nX-Pad: " + Pad(10001);
  bigMasked.resize(bigMasked.size() - (big.size() - 10000));

  RunCases(
      s, {
             {__LINE__, {"GET\r\n\r\n"}, false, HeadError(method + Q("GET\r\n\r\n"), "GET\r\n\r\n")},
             {__LINE__, {" GET /\r\n\r\n"}, false, HeadError(method + Q(" GET /\r\n\r\n"), " GET /\r\n\r\n")},
             {__LINE__,
              {"GET  HTTP/1.1\r\n\r\n"},
              false,
              HeadError("requestURI cannot be empty in " + Q("GET  HTTP/1.1\r\n\r\n"), "GET  HTTP/1.1\r\n\r\n")},
             {__LINE__,
              {"GET /x HTTP/1.1\r\nNoColon\r\n\r\n"},
              false,
              HeadError("cannot find ':' in a header field line in " + Q("GET /x HTTP/1.1\r\nNoColon\r\n\r\n"),
                        "GET /x HTTP/1.1\r\nNoColon\r\n\r\n")},
             // Field lines that could be read two ways.
             {__LINE__,
              {"POST /x HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n"},
              false,
              HeadError("invalid header field name in " + Q("POST /x HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n"),
                        "POST /x HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n")},
             {__LINE__,
              {"GET /x HTTP/1.1\r\nA: b\r\n c\r\n\r\n"},
              false,
              HeadError("header field line begins with whitespace in " + Q("GET /x HTTP/1.1\r\nA: b\r\n c\r\n\r\n"),
                        "GET /x HTTP/1.1\r\nA: b\r\n c\r\n\r\n")},
             {__LINE__,
              {"GET /x HTTP/1.1\r\nA: b\rc\r\n\r\n"},
              false,
              HeadError("CR or NUL inside a header field line in " + Q("GET /x HTTP/1.1\r\nA: b\rc\r\n\r\n"),
                        "GET /x HTTP/1.1\r\nA: b\rc\r\n\r\n")},
             // Only the bytes of the head being read are quoted.
             {__LINE__,
              {"GET /x HTTP/1.1\r\n\r\nGET\r\n\r\n"},
              false,
              HeadError(method + Q("GET\r\n\r\n"), "GET\r\n\r\n")},
             // The peer closes in the middle of a head.
             {__LINE__, {"GET /x HTTP/1.1\r\nHost: a"}, true, HeadError("EOF", "GET /x HTTP/1.1\r\nHost: a")},
             {__LINE__, {"GET /a HTTP/1.1\r\n\r\n", "GET /b"}, true, HeadError("EOF", "GET /b")},
             {__LINE__, {"\r\n\r\nG"}, true, HeadError("EOF", "\r\n\r\nG")},
             // Credentials are masked, whatever the case and spacing of the name.
             {__LINE__, {plain}, false, HeadError(method + Q(plainMasked), plain.size(), plainMasked)},
             {__LINE__, {spaced}, false, HeadError(method + Q(spacedMasked), spaced.size(), spacedMasked)},
             {__LINE__, {unended}, true, HeadError("EOF", unended.size(), unendedMasked)},
             {__LINE__, {longHead}, false, HeadError(method + Q(longMasked), longHead.size(), longMasked)},
             {__LINE__, {unmask(m400)}, false, HeadError(method + Q(m400), unmask(m400).size(), m400)},
             {__LINE__, {unmask(m401)}, false, HeadError(method + Q(m401), unmask(m401).size(), m401)},
             {__LINE__, {open}, true, HeadError("EOF", open.size(), openMasked)},
             // Words that mark a peer gone away are the peer's own bytes here,
             // and the line is written all the same.
             {__LINE__, {quietWords}, false, HeadError(method + Q(quietWords), quietWords)},
             // The head that does not fit: 431.
             {__LINE__,
              {big},
              false,
              HeadError("the request head does not fit the read buffer of 10000 bytes; the read buffer size "
                        "should be increased",
                        10000, bigMasked)},
         });
  for (size_t i = 0; i + 6 <= kCred.size(); ++i) {
    EXPECT_EQ(s.errText.find(kCred.substr(i, 6)), std::string::npos) << kCred.substr(i, 6);
  }
  EXPECT_EQ(s.errText.find("Basic"), std::string::npos);
}

TEST(Diagnostics, BodyErrors) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  s.NewOut();
  const std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto post = [](const std::string& fields) { return "POST /x HTTP/1.1\r\n" + fields + "\r\n"; };
  const std::string form = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
  const std::string bad = "unexpected char ";
  auto formPost = [&](const std::string& body) {
    return post(form + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
  };
  RunCases(s,
           {
               {__LINE__, {post("Content-Length: 4194305\r\n")}, false, "body size exceeds the given limit"},
               {__LINE__, {chunked + "400001\r\n"}, false, "body size exceeds the given limit"},
               {__LINE__, {post("Content-Length: 10\r\n") + "hello"}, true, "unexpected EOF"},
               {__LINE__, {post("Content-Length: +5\r\n") + "hello"}, false, "malformed Content-Length"},
               {__LINE__,
                {post("Content-Length: 5\r\nContent-Length: 6\r\n") + "hello!"},
                false,
                "conflicting Content-Length values"},
               {__LINE__, {post("Transfer-Encoding: gzip, chunked\r\n")}, false, "unsupported Transfer-Encoding"},
               // Chunked framing.
               {__LINE__, {chunked + "5\r\nhelloX"}, false, "cannot find crlf at the end of chunk"},
               {__LINE__, {chunked + "5x\r\n"}, false, bad + R"('x' at the end of chunk size. Expected '\r')"},
               {__LINE__, {chunked + "5\rx"}, false, bad + R"('x' at the end of chunk size. Expected '\n')"},
               {__LINE__, {chunked + "5\n"}, false, bad + R"('\n' at the end of chunk size. Expected '\r')"},
               {__LINE__, {chunked + "5\xff\r\n"}, false, bad + "'\xc3\xbf' at the end of chunk size. Expected '\\r'"},
               {__LINE__, {chunked + "5\x80"}, false, bad + R"('\u0080' at the end of chunk size. Expected '\r')"},
               {__LINE__,
                {chunked + std::string("5\0", 2)},
                false,
                bad + R"('\x00' at the end of chunk size. Expected '\r')"},
               {__LINE__, {chunked + "5'"}, false, bad + R"('\'' at the end of chunk size. Expected '\r')"},
               {__LINE__, {chunked + "5\""}, false, bad + R"('"' at the end of chunk size. Expected '\r')"},
               {__LINE__, {chunked + "x\r\n"}, false, "empty hex number"},
               {__LINE__, {chunked + "\r\n"}, false, "empty hex number"},
               {__LINE__, {chunked + "0000000000000005\r\n"}, false, "too large hex number"},
               // The peer closes inside the body.
               {__LINE__, {chunked}, true, "EOF"},
               {__LINE__, {chunked + "5\r\nhello\r\n"}, true, "EOF"},
               {__LINE__, {chunked + "5"}, true, "cannot read '\\r' char at the end of chunk size: EOF"},
               {__LINE__, {chunked + "5\r"}, true, "cannot read '\\n' char at the end of chunk size: EOF"},
               {__LINE__, {chunked + "5\r\nhel"}, true, "unexpected EOF"},
               {__LINE__, {chunked + "5\r\nhello\r"}, true, "unexpected EOF"},
               // Forms.
               {__LINE__,
                {formPost("just text")},
                false,
                "cannot read multipart/form-data body: no boundary line before the end of the body"},
               {__LINE__,
                {formPost("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n")},
                false,
                "cannot read multipart/form-data body: body ends before the closing boundary line"},
           });
}

// Connections that end without an error, or because the peer went away,
// print nothing.
TEST(Diagnostics, QuietEnds) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  s.NewOut();
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "GET /many HTTP/1.1\r\n\r\n";
  struct Case {
    int line;
    std::string request;
    bool readAnswer;  // read one answer before ending
    bool reset;       // end with a reset, else an orderly close
  };
  const Case cases[] = {
      {__LINE__, "", false, false},
      {__LINE__, "", false, true},
      {__LINE__, "GET /x HTTP/1.1\r\n\r\n", true, false},
      {__LINE__, "GET /x HTTP/1.1\r\n\r\n", true, true},
      {__LINE__, "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", true, false},
      {__LINE__, "GET /x HTTP/1.0\r\n\r\n", true, false},
      // Gone while the answers are written: reset, or closed with our receive
      // queue unread (which resets too).
      {__LINE__, many, false, true},
      {__LINE__, many, false, false},
      // Gone while a body is read.
      {__LINE__, "POST /x HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + std::string(100000, 'b'), false, true},
      {__LINE__, "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(harness::SendAll(fd, c.request));
    if (c.readAnswer) {
      EXPECT_EQ(harness::CompleteResponses(harness::ReadResponses(fd, 1)), 1u);
    }
    if (c.reset) {
      harness::CloseWithReset(fd);
    } else {
      close(fd);
    }
    // A line would follow within milliseconds; standard output is read
    // meanwhile so that the server never waits on it.
    for (auto end = harness::Clock::now() + std::chrono::milliseconds(300); harness::Clock::now() < end;) {
      s.Drain(20);
    }
    EXPECT_EQ(s.NewErr(), "");
    s.NewOut();
  }
  // The server is still serving.
  EXPECT_EQ(harness::MaskDate(harness::Exchange(s, "GET /end HTTP/1.1\r\nConnection: close\r\n\r\n")),
            harness::NotFound("Connection: close\r\n"));
}

}  // namespace
