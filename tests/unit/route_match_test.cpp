// Route patterns: which ones are searched as plain text, and that the answer
// is RE2's for every pattern and URI.

#include "src/route_match.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using routes::LiteralText;
using routes::RoutePattern;

TEST(LiteralText, OnlyPatternsWithoutDoubtAreLiteral) {
  struct Case {
    int line;
    std::string_view pattern;
    std::optional<std::string_view> literal;
  };
  using std::nullopt;
  const Case cases[] = {
      {__LINE__, "(/my/callback/api)", "/my/callback/api"},
      {__LINE__, "/my/callback/api", "/my/callback/api"},
      {__LINE__, "", ""},
      {__LINE__, "()", ""},
      {__LINE__, "((/a)b)(c)", "/abc"},
      {__LINE__, "/a b-c_d~e%2F:@!&'=,;#\"<>`", "/a b-c_d~e%2F:@!&'=,;#\"<>`"},
      // Escapes, classes, any-byte.
      {__LINE__, "\\/my", nullopt},
      {__LINE__, "a\\.b", nullopt},
      {__LINE__, "\\pL", nullopt},
      {__LINE__, "[a]", nullopt},
      {__LINE__, "[^a-z]", nullopt},
      {__LINE__, "a.b", nullopt},
      // Anchors and alternation.
      {__LINE__, "^/a", nullopt},
      {__LINE__, "/a$", nullopt},
      {__LINE__, "a|b", nullopt},
      {__LINE__, "(a|b)", nullopt},
      {__LINE__, "(a)|", nullopt},
      // Quantifiers, also on a group and the empty group.
      {__LINE__, "a*", nullopt},
      {__LINE__, "a+", nullopt},
      {__LINE__, "a?", nullopt},
      {__LINE__, "a{2}", nullopt},
      {__LINE__, "(ab)?", nullopt},
      {__LINE__, "()*", nullopt},
      {__LINE__, "a{", nullopt},  // plain in RE2, refused all the same
      {__LINE__, "a}", nullopt},
      {__LINE__, "a]", nullopt},
      // Flags and the other "(?" groups.
      {__LINE__, "(?i)/a", nullopt},
      {__LINE__, "(?i:/a)", nullopt},
      {__LINE__, "(?:/a)", nullopt},
      {__LINE__, "(?P<n>/a)", nullopt},
      // Unbalanced groups.
      {__LINE__, "(/a", nullopt},
      {__LINE__, "/a)", nullopt},
      {__LINE__, ")(", nullopt},
      // Bytes left to RE2: controls, DEL, non-ASCII.
      {__LINE__, "a\tb", nullopt},
      {__LINE__, std::string_view("a\0b", 3), nullopt},
      {__LINE__, "a\x7f", nullopt},
      {__LINE__, "/caf\xc3\xa9", nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = LiteralText(c.pattern);
    EXPECT_EQ(got.has_value(), c.literal.has_value()) << "line " << c.line;
    if (got && c.literal) {
      EXPECT_EQ(*got, *c.literal) << "line " << c.line;
    }
    RoutePattern p(c.pattern);
    EXPECT_EQ(p.IsLiteral(), c.literal.has_value() && p.Ok()) << "line " << c.line;
  }
}

// Every pattern against every URI: the route's answer is RE2's. The first
// nine patterns are literal, so both searches are compared.
TEST(RoutePattern, FoundInAgreesWithRe2) {
  const std::string_view patterns[] = {
      "(/my/callback/api)",
      "/my/callback/api",
      "",
      "()",
      "(/my)(/callback)/api",
      "api",
      "/a/a",
      "aab",
      "?",  // refused by RE2: never compared
      "^/my/callback/api$",
      "(/my/callback/api)$",
      "/my/callback/ap[i]",
      "/MY/callback/api",
      "(?i)/MY/CALLBACK/API",
      "callback|nothing",
      "a.b",
      "a\\x00b",
      "/caf\xc3\xa9",
      "\\pL",
  };
  const std::string_view uris[] = {
      "",
      "/",
      "/my/callback/api",
      "/my/callback/api?echostr=x",
      "/other/my/callback/api/more",
      "/?next=/my/callback/api",
      "http://host/my/callback/api",
      "/my/callback",
      "/my/callback/ap",
      "/MY/CALLBACK/API",
      "/my%2Fcallback%2Fapi",
      "/my/my/callback/api",
      "/my/callback//api",
      "/a/a/a",
      "/a/",
      "aaab",
      "aab",
      "ab",
      "a\nb",
      std::string_view("a\0b", 3),
      "/my/callback/api\n",
      "\xff/my/callback/api\xfe",
      "/caf\xc3\xa9",
      "/caf\xc3",
      "callback",
  };
  for (std::string_view pattern : patterns) {
    RoutePattern p(pattern);
    if (!p.Ok()) continue;
    for (std::string_view uri : uris) {
      bool re2 = RE2::PartialMatch(re2::StringPiece(uri.data(), uri.size()), p.Regexp());
      EXPECT_EQ(p.FoundIn(uri), re2) << "pattern \"" << pattern << "\" uri \"" << uri << "\"";
    }
  }
}

TEST(RoutePattern, RefusedAsRe2RefusesIt) {
  for (std::string_view pattern : {"(/unclosed", "a)", "?", "a**", "[z-a]"}) {
    RoutePattern p(pattern);
    EXPECT_FALSE(p.Ok()) << pattern;
    EXPECT_NE(p.Error(), "") << pattern;
    EXPECT_FALSE(p.IsLiteral()) << pattern;
  }
}

}  // namespace
