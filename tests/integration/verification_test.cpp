// The callback check over HTTP: credentials, routing, the echo of "echostr",
// and the console lines of each outcome.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/harness.h"

namespace {

// The server runs with channel key "chkey" and master secret "Se:cret".
std::string Basic(const std::string& userColonPass) {
  return "Authorization: Basic " + harness::Base64(userColonPass) + "\r\n";
}
const std::string kRight = Basic("chkey:Se:cret");

std::string Get(const std::string& target, const std::string& fields) {
  return "GET " + target + " HTTP/1.1\r\nHost: cb\r\n" + fields + "\r\n";
}

std::string Answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nServer: cbapi\r\nDate: *\r\nContent-Type: text/plain; charset=utf8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kOkEmpty = Answer("200 OK", "");
const std::string kRefused = Answer("500 Internal Server Error", "");
const std::string kNotFound = Answer("404 Not Found", "");

// Console lines: the request's own line, then those of an accepted check
// (`logged` is the token as the console shows it) or of a refusal.
std::string Come(const std::string& methodAndUri) { return "come " + methodAndUri + "\n"; }
std::string Accepted(const std::string& logged) {
  return "Check echostr: " + logged + "\nCheck OK.\nCheck return 200 " + logged + "\n";
}
std::string Refused(const std::string& reason) {
  return (reason.empty() ? "" : reason + "\n") + "BasicAuth fail.\nCheck return 500 \n";
}

struct Case {
  int line;
  std::string request;
  std::string response;  // Date masked
  std::string out;       // what the request adds to standard output
};

void RunCases(const std::vector<Case>& cases) {
  harness::Server s;
  s.key = "chkey";
  s.secret = "Se:cret";
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  s.NewOut();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(harness::Exchange(s, c.request), c.response);
    EXPECT_EQ(s.NewOut(), c.out);
  }
  EXPECT_EQ(s.NewErr(), "");
}

TEST(Verification, Credentials) {
  const std::string cb = "/my/callback/api?echostr=abc";
  const std::string come = Come("GET " + cb);
  RunCases({
      {__LINE__, Get(cb, kRight),
       "HTTP/1.1 200 OK\r\nServer: cbapi\r\nDate: *\r\nContent-Type: text/plain; charset=utf8\r\n"
       "Content-Length: 3\r\n\r\nabc",
       come + Accepted("abc")},
      // The password is everything after the first colon.
      {__LINE__, Get(cb, Basic("chkey:Se")), kRefused, come + Refused("masterSecret mismatch !")},
      {__LINE__, Get(cb, Basic("chkey:Se:cretX")), kRefused, come + Refused("masterSecret mismatch !")},
      {__LINE__, Get(cb, Basic("chkey:")), kRefused, come + Refused("masterSecret mismatch !")},
      {__LINE__, Get(cb, Basic("bob:Se:cret")), kRefused,
       come + Refused("channelkey mismatch !  channelkey: chkey username: bob")},
      // A wrong user name is the only thing reported when both are wrong.
      {__LINE__, Get(cb, Basic("CHKEY:x")), kRefused,
       come + Refused("channelkey mismatch !  channelkey: chkey username: CHKEY")},
      {__LINE__, Get(cb, Basic(":Se:cret")), kRefused,
       come + Refused("channelkey mismatch !  channelkey: chkey username: ")},
      {__LINE__, Get(cb, ""), kRefused, come + Refused("")},
      {__LINE__, Get(cb, "Authorization: Bearer x\r\n"), kRefused, come + Refused("parseBasicAuth token fail !")},
      {__LINE__, Get(cb, "Authorization: basic " + harness::Base64("chkey:Se:cret") + "\r\n"), kRefused,
       come + Refused("parseBasicAuth token fail !")},
      {__LINE__, Get(cb, "Authorization: Basic Y2hrZXk6U2U6Y3JldA===\r\n"), kRefused,
       come + Refused("parseBasicAuth token fail !")},
      {__LINE__, Get(cb, "Authorization: Basic Y2hr ZXk6U2U6Y3JldA==\r\n"), kRefused,
       come + Refused("parseBasicAuth token fail !")},
      {__LINE__, Get(cb, Basic("chkeySe")), kRefused, come + Refused("parseBasicAuth token fail !")},
      // Only the first Authorization field counts.
      {__LINE__, Get(cb, Basic("bob:x") + kRight), kRefused,
       come + Refused("channelkey mismatch !  channelkey: chkey username: bob")},
      {__LINE__, Get(cb, kRight + Basic("bob:x")), Answer("200 OK", "abc"), come + Accepted("abc")},
      // A user name that would split the console line is shown escaped.
      {__LINE__, Get(cb, Basic("a\nb\r:x")), kRefused,
       come + Refused("channelkey mismatch !  channelkey: chkey username: a\\x0ab\\x0d")},
  });
}

TEST(Verification, Routing) {
  RunCases({
      {__LINE__, "POST /my/callback/api?echostr=x HTTP/1.1\r\n" + kRight + "\r\n", kNotFound,
       Come("POST /my/callback/api?echostr=x")},
      {__LINE__, Get("/my/callback?echostr=x", kRight), kNotFound, Come("GET /my/callback?echostr=x")},
      {__LINE__, Get("/MY/CALLBACK/API?echostr=x", kRight), kNotFound, Come("GET /MY/CALLBACK/API?echostr=x")},
      {__LINE__, Get("/my%2Fcallback%2Fapi?echostr=x", kRight), kNotFound, Come("GET /my%2Fcallback%2Fapi?echostr=x")},
      // The method is upper-cased before the comparison.
      {__LINE__, "get /my/callback/api?echostr=x HTTP/1.1\r\n" + kRight + "\r\n", Answer("200 OK", "x"),
       Come("GET /my/callback/api?echostr=x") + Accepted("x")},
      // The pattern is found anywhere in the URI, query included.
      {__LINE__, Get("/other/my/callback/api/more?echostr=x", kRight), Answer("200 OK", "x"),
       Come("GET /other/my/callback/api/more?echostr=x") + Accepted("x")},
      {__LINE__, Get("/?next=/my/callback/api", kRight), kOkEmpty, Come("GET /?next=/my/callback/api") + Accepted("")},
      // The absolute form: routed by the whole URI, query from its path.
      {__LINE__, Get("http://host/my/callback/api?echostr=x", kRight), Answer("200 OK", "x"),
       Come("GET http://host/my/callback/api?echostr=x") + Accepted("x")},
      {__LINE__, Get("http://host/my/callback/api", kRight), kOkEmpty,
       Come("GET http://host/my/callback/api") + Accepted("")},
      // Refused credentials on an unrouted path: no check runs.
      {__LINE__, Get("/", Basic("bob:x")), kNotFound, Come("GET /")},
  });
}

TEST(Verification, Token) {
  auto ok = [](const std::string& query, const std::string& body, const std::string& logged) {
    return Case{0, Get("/my/callback/api" + query, kRight), Answer("200 OK", body),
                Come("GET /my/callback/api" + query) + Accepted(logged)};
  };
  struct Row {
    int line;
    std::string query, body, logged;
  };
  const Row rows[] = {
      {__LINE__, "?echostr=a%20b+c", "a b c", "a b c"},
      {__LINE__, "?echostr=100%", "100%", "100%"},
      {__LINE__, "?echostr=%zz1", "%zz1", "%zz1"},
      {__LINE__, "?echostr=%%41", "%A", "%A"},
      {__LINE__, "?echostr=%\xff", "%\xff", "%\xff"},
      {__LINE__, "", "", ""},
      {__LINE__, "?echostr=", "", ""},
      {__LINE__, "?echostr", "", ""},
      {__LINE__, "?a=1&echostr=first&echostr=second", "first", "first"},
      {__LINE__, "?ECHOSTR=x", "", ""},
      {__LINE__, "?echo%73tr=x", "x", "x"},
      {__LINE__, "?echostr=a=b;c", "a=b;c", "a=b;c"},
      {__LINE__, "?echostr=x#frag", "x", "x"},
      {__LINE__, "#frag?echostr=x", "", ""},
      // The body carries the token's bytes; the console line cannot be split.
      {__LINE__, "?echostr=%0AForged", "\nForged", "\\x0aForged"},
      {__LINE__, "?echostr=a%0D%0Ab%00%7F", std::string("a\r\nb\0\x7f", 6), "a\\x0d\\x0ab\\x00\\x7f"},
  };
  std::vector<Case> cases;
  for (const Row& r : rows) {
    Case c = ok(r.query, r.body, r.logged);
    c.line = r.line;
    cases.push_back(c);
  }
  RunCases(cases);
}

}  // namespace
