// The request entry and the callback check, driven through a request context.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/command.h"
#include "tests/support/enum_print.h"

namespace {

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    cmd_.consoleFd = fds_[1];
    cmd_.channelkey = std::string("K");
    cmd_.masterSecret = std::string("S");
    ASSERT_EQ(cmd_.RegisterRoutes(), "");
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string lines() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  void serve(std::string_view method, std::string_view uri, std::string_view authorization = {}) {
    ctx_.Reset();
    ctx_.SetRequest(method, uri, true);
    if (!authorization.empty()) ctx_.AddHeader("Authorization", authorization);
    cmd_.Serve(ctx_);
  }

  int fds_[2];
  CallbackApiSvrCommand cmd_{"prog"};
  http::RequestCtx ctx_;
};

constexpr std::string_view kGood = "Basic SzpT";  // K:S

TEST_F(Dispatch, ByMethodAndPattern) {
  struct Case {
    int line;
    std::string_view method, uri;
    int status;
    std::string_view comeLine;
  };
  const Case cases[] = {
      {__LINE__, "GET", "/my/callback/api?echostr=x", 200, "come GET /my/callback/api?echostr=x\n"},
      {__LINE__, "get", "/my/callback/api?echostr=x", 200, "come GET /my/callback/api?echostr=x\n"},
      {__LINE__, "", "/my/callback/api", 200, "come GET /my/callback/api\n"},
      {__LINE__, "POST", "/my/callback/api", 404, "come POST /my/callback/api\n"},
      {__LINE__, "HEAD", "/my/callback/api", 404, "come HEAD /my/callback/api\n"},
      {__LINE__, "GET", "/other/my/callback/api/more", 200, "come GET /other/my/callback/api/more\n"},
      {__LINE__, "GET", "/?next=/my/callback/api", 200, "come GET /?next=/my/callback/api\n"},
      {__LINE__, "GET", "/my/callback", 404, "come GET /my/callback\n"},
      {__LINE__, "GET", "/MY/CALLBACK/API", 404, "come GET /MY/CALLBACK/API\n"},
      {__LINE__, "GET", "/my%2Fcallback%2Fapi", 404, "come GET /my%2Fcallback%2Fapi\n"},
      {__LINE__, "GET", "http://host/my/callback/api", 200, "come GET http://host/my/callback/api\n"},
      {__LINE__, "GET", "", 404, "come GET /\n"},
      // Control bytes from the peer cannot split the line.
      {__LINE__, "G\nT", "/a\r\nCheck OK.", 404, "come G\\x0aT /a\\x0d\\x0aCheck OK.\n"},
  };
  for (const Case& c : cases) {
    serve(c.method, c.uri, kGood);
    EXPECT_EQ(ctx_.StatusCode(), c.status) << "line " << c.line;
    EXPECT_EQ(ctx_.ContentType(), "text/plain; charset=utf8") << "line " << c.line;
    std::string got = lines();
    EXPECT_EQ(got.substr(0, got.find('\n') + 1), c.comeLine) << "line " << c.line;
    if (c.status == 404) {
      EXPECT_EQ(got, c.comeLine) << "line " << c.line;  // nothing further is logged
      EXPECT_EQ(ctx_.Body(), "") << "line " << c.line;
    }
  }
}

TEST_F(Dispatch, CheckOutcomes) {
  struct Case {
    int line;
    std::string_view uri, authorization;
    int status;
    std::string_view body, lines;
  };
  const Case cases[] = {
      {__LINE__, "/my/callback/api?echostr=abc", kGood, 200, "abc",
       "come GET /my/callback/api?echostr=abc\nCheck echostr: abc\nCheck OK.\nCheck return 200 abc\n"},
      {__LINE__, "/my/callback/api?echostr=a%20b+c", kGood, 200, "a b c",
       "come GET /my/callback/api?echostr=a%20b+c\nCheck echostr: a b c\nCheck OK.\nCheck return 200 a b c\n"},
      {__LINE__, "/my/callback/api", kGood, 200, "",
       "come GET /my/callback/api\nCheck echostr: \nCheck OK.\nCheck return 200 \n"},
      {__LINE__, "/my/callback/api?echostr=x", "", 500, "",
       "come GET /my/callback/api?echostr=x\nBasicAuth fail.\nCheck return 500 \n"},
      {__LINE__, "/my/callback/api?echostr=x", "Bearer x", 500, "",
       "come GET /my/callback/api?echostr=x\nparseBasicAuth token fail !\nBasicAuth fail.\nCheck return 500 \n"},
      {__LINE__, "/my/callback/api?echostr=x", "Basic VTpT", 500, "",  // U:S
       "come GET /my/callback/api?echostr=x\nchannelkey mismatch !  channelkey: K username: U\nBasicAuth fail.\n"
       "Check return 500 \n"},
      {__LINE__, "/my/callback/api?echostr=x", "Basic Szp4", 500, "",  // K:x
       "come GET /my/callback/api?echostr=x\nmasterSecret mismatch !\nBasicAuth fail.\nCheck return 500 \n"},
      // A token with a line feed stays on its lines.
      {__LINE__, "/my/callback/api?echostr=%0ACheck+OK.", kGood, 200, "\nCheck OK.",
       "come GET /my/callback/api?echostr=%0ACheck+OK.\nCheck echostr: \\x0aCheck OK.\nCheck OK.\n"
       "Check return 200 \\x0aCheck OK.\n"},
  };
  for (const Case& c : cases) {
    serve("GET", c.uri, c.authorization);
    EXPECT_EQ(ctx_.StatusCode(), c.status) << "line " << c.line;
    EXPECT_EQ(ctx_.Body(), c.body) << "line " << c.line;
    EXPECT_EQ(lines(), c.lines) << "line " << c.line;
  }
}

TEST(RouteStore, FindTakesTheFirstFittingRouteAndBadPatternsAreRefused) {
  RouteStore rs;
  EXPECT_NE(rs.AddRoute("(/unclosed", "GET", nullptr), "");
  EXPECT_TRUE(rs.Routes().empty());
  ASSERT_EQ(rs.AddRoute("^/a$", "GET", nullptr), "");
  ASSERT_EQ(rs.AddRoute("/a", "POST", nullptr), "");
  ASSERT_EQ(rs.AddRoute("(/a)", "GET", nullptr), "");
  ASSERT_EQ(rs.AddRoute("/a", "GET", nullptr), "");
  const auto& routes = rs.Routes();
  EXPECT_EQ(routes[0].regstr, "^/a$");
  EXPECT_EQ(routes[1].m, "POST");
  struct Case {
    int line;
    std::string_view method, uri;
    const routes::_Route* want;
  };
  const Case cases[] = {
      {__LINE__, "GET", "/a", &routes[0]},
      // The first fit in table order, not the last route.
      {__LINE__, "GET", "/a/b", &routes[2]},
      {__LINE__, "POST", "/x/a", &routes[1]},
      // Find compares the method as given.
      {__LINE__, "get", "/a", nullptr},
      {__LINE__, "PUT", "/a", nullptr},
      {__LINE__, "GET", "/A", nullptr},
      {__LINE__, "GET", "", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(rs.Find(c.method, c.uri), c.want) << "line " << c.line;
}

}  // namespace
