#include "support/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Kind = support::FlagSet::ParseResult::Kind;

// The program's own three options.
struct ProgramFlags {
  // The initialisers run in member order: the set takes the name first, then each String call
  // registers an option and binds its reference to the stored value, which starts as the given
  // default.
  explicit ProgramFlags(std::string name = "./server")
      : set(std::move(name)),
        listenAddr(set.String("listen_addr", "127.0.0.1:80", "鉴听地址端口")),
        key(set.String("key", "", "Brennix渠道channelkey")),
        secret(set.String("secret", "", "Brennix渠道masterSecret")) {}
  // Must stay declared before the references, because members are initialised in declaration order
  // and the references are bound by calls on this object.
  support::FlagSet set;
  std::string& listenAddr;
  std::string& key;
  std::string& secret;
};

// One row of the parse table. The arguments start at the first option, without a program name, and
// the views refer to string literals, so they stay valid for the whole test.
struct Case {
  int line;
  std::vector<std::string_view> args;
  Kind kind;
  // Compared for every kind, so rows that succeed or ask for help must expect an empty text here.
  std::string_view errorLine;
  // The values after Parse, checked on failing rows too; an option that was not reached still
  // holds its default.
  std::string_view listenAddr, key, secret;
};

// One or two dashes introduce an option, and the first '=' after the name splits it from the
// value. So "-secret=a=b" stores "a=b", "-key==k" stores "=k", and "-k=ey=x" is looked up as "k",
// which is not defined. Error texts print the name with a single dash even when two were given, as
// "--secret" shows.
TEST(FlagSetParse, Cases) {
  const Case cases[] = {
      {__LINE__, {}, Kind::kOk, "", "127.0.0.1:80", "", ""},
      {__LINE__, {"-listen_addr=:8080", "-key=k", "-secret=s"}, Kind::kOk, "", ":8080", "k", "s"},
      {__LINE__, {"--key", "k", "--secret=s"}, Kind::kOk, "", "127.0.0.1:80", "k", "s"},
      {__LINE__, {"-key=", "-secret=a=b"}, Kind::kOk, "", "127.0.0.1:80", "", "a=b"},
      {__LINE__, {"-listen_addr="}, Kind::kOk, "", "", "", ""},
      // The next argument is the value even when it looks like an option.
      {__LINE__, {"-key", "-secret", "x", "y"}, Kind::kOk, "", "127.0.0.1:80", "-secret", ""},
      {__LINE__, {"-key", "--", "-secret", "s"}, Kind::kOk, "", "127.0.0.1:80", "--", "s"},
      {__LINE__, {"-key", "", "-secret=s"}, Kind::kOk, "", "127.0.0.1:80", "", "s"},
      // The last value wins.
      {__LINE__, {"-key=a", "-key", "b", "--key=c"}, Kind::kOk, "", "127.0.0.1:80", "c", ""},
      // What ends the options; nothing after it is looked at.
      {__LINE__, {"-key=k", "--", "-secret=s"}, Kind::kOk, "", "127.0.0.1:80", "k", ""},
      {__LINE__, {"-key=k", "-", "-secret=s"}, Kind::kOk, "", "127.0.0.1:80", "k", ""},
      {__LINE__, {"-key=k", "", "-secret=s"}, Kind::kOk, "", "127.0.0.1:80", "k", ""},
      {__LINE__, {"a", "b", "c"}, Kind::kOk, "", "127.0.0.1:80", "", ""},
      {__LINE__, {"-key=k", "-secret=s", "extra", "-x"}, Kind::kOk, "", "127.0.0.1:80", "k", "s"},
      {__LINE__, {"--", "---x"}, Kind::kOk, "", "127.0.0.1:80", "", ""},
      // Errors stop parsing; values set before stay set.
      {__LINE__, {"---x"}, Kind::kError, "bad flag syntax: ---x", "127.0.0.1:80", "", ""},
      {__LINE__, {"-key=k", "-=x"}, Kind::kError, "bad flag syntax: -=x", "127.0.0.1:80", "k", ""},
      {__LINE__, {"--=x", "-key=k"}, Kind::kError, "bad flag syntax: --=x", "127.0.0.1:80", "", ""},
      {__LINE__, {"---"}, Kind::kError, "bad flag syntax: ---", "127.0.0.1:80", "", ""},
      {__LINE__, {"-x", "1", "-key", "k"}, Kind::kError, "flag provided but not defined: -x", "127.0.0.1:80", "", ""},
      {__LINE__, {"-foo=1"}, Kind::kError, "flag provided but not defined: -foo", "127.0.0.1:80", "", ""},
      {__LINE__, {"-Key=k"}, Kind::kError, "flag provided but not defined: -Key", "127.0.0.1:80", "", ""},
      {__LINE__, {"-key==k"}, Kind::kOk, "", "127.0.0.1:80", "=k", ""},
      {__LINE__, {"-k=ey=x"}, Kind::kError, "flag provided but not defined: -k", "127.0.0.1:80", "", ""},
      {__LINE__,
       {"-key=k", "-secret=s", "-listen_addr"},
       Kind::kError,
       "flag needs an argument: -listen_addr",
       "127.0.0.1:80",
       "k",
       "s"},
      {__LINE__, {"--secret"}, Kind::kError, "flag needs an argument: -secret", "127.0.0.1:80", "", ""},
      // Help requests, in any form, carry no error line.
      {__LINE__, {"-h", "a", "b"}, Kind::kHelp, "", "127.0.0.1:80", "", ""},
      {__LINE__, {"--help"}, Kind::kHelp, "", "127.0.0.1:80", "", ""},
      {__LINE__, {"-key=k", "-help=x", "-secret=s"}, Kind::kHelp, "", "127.0.0.1:80", "k", ""},
      {__LINE__, {"--h=", "-x"}, Kind::kHelp, "", "127.0.0.1:80", "", ""},
      {__LINE__, {"-H"}, Kind::kError, "flag provided but not defined: -H", "127.0.0.1:80", "", ""},
  };
  for (const Case& c : cases) {
    // Built anew for each row; with a shared set, a key stored by one row would break the defaults
    // expected by the next.
    ProgramFlags flags;
    support::FlagSet::ParseResult result = flags.set.Parse(c.args);
    EXPECT_EQ(result.kind, c.kind) << "case at line " << c.line;
    EXPECT_EQ(result.errorLine, c.errorLine) << "case at line " << c.line;
    // Also runs after an error: with "-key=k" followed by "-=x", the key must already be "k" while
    // the other two keep their defaults.
    EXPECT_EQ(flags.listenAddr, c.listenAddr) << "case at line " << c.line;
    EXPECT_EQ(flags.key, c.key) << "case at line " << c.line;
    EXPECT_EQ(flags.secret, c.secret) << "case at line " << c.line;
  }
}

// Where the options end: the first argument that is not one, after a "--".
TEST(FlagSetParse, WhereTheOptionsEnd) {
  const std::pair<std::vector<std::string_view>, size_t> cases[] = {
      {{}, 0},
      {{"-key=k", "-secret", "s"}, 3},
      {{"-key=k", "127.0.0.1:8080"}, 1},
      {{"a", "-key=k"}, 0},
      {{"-key=k", "--", "-x"}, 2},
      {{"--"}, 1},
      {{"-key", "--"}, 2},
      {{"-key=k", "-", "x"}, 1},
  };
  for (const auto& [args, rest] : cases) {
    ProgramFlags flags;
    const support::FlagSet::ParseResult result = flags.set.Parse(args);
    ASSERT_EQ(result.kind, Kind::kOk);
    EXPECT_EQ(result.rest, rest) << testing::PrintToString(args);
  }
}

// Registering "help" and "h" switches off their built-in meaning: "-help=x" stores "x" and "-h"
// consumes the next argument "y", where the table above gets kHelp.
TEST(FlagSetParse, DeclaredHelpIsAnOrdinaryOption) {
  support::FlagSet set("prog");
  std::string& help = set.String("help", "", "");
  std::string& h = set.String("h", "", "");
  std::vector<std::string_view> args = {"-help=x", "-h", "y"};
  EXPECT_EQ(set.Parse(args).kind, Kind::kOk);
  EXPECT_EQ(help, "x");
  EXPECT_EQ(h, "y");
}

// Options are listed by name, not in the order registered: listen_addr is registered first yet
// printed after key. An empty default adds no "(default ...)" part.
TEST(FlagSetUsage, ProgramOptions) {
  ProgramFlags flags;
  EXPECT_EQ(flags.set.Usage(),
            "Usage of ./server:\n"
            "  -key string\n"
            "    \tBrennix渠道channelkey\n"
            "  -listen_addr string\n"
            "    \t鉴听地址端口 (default \"127.0.0.1:80\")\n"
            "  -secret string\n"
            "    \tBrennix渠道masterSecret\n");
  // With an empty program name the heading loses its " of" part; 7 is the length of "Usage:\n".
  EXPECT_EQ(ProgramFlags("").set.Usage().substr(0, 7), "Usage:\n");
}

// Sorting goes by byte value, so "B" (0x42) comes before "a" (0x61), and "a" before the longer
// "a_b".
TEST(FlagSetUsage, QuotedDefaultMultiLineUsageAndByteOrder) {
  support::FlagSet set("/usr/bin/p q");
  (void)set.String("z", "", "last");
  (void)set.String("a_b", "say \"hi\"\\\t\xff", "line one\nline two\n");
  (void)set.String("B", "x", "upper case sorts first");
  (void)set.String("a", "", "");
  // Each newline in a usage text is followed by the same indent, so the one that ends "line two"
  // puts the default on a line of its own. Inside the quotes, the quote, backslash, tab and the
  // byte 0xff appear as escapes. An option with an empty usage text still gets its indented line.
  EXPECT_EQ(set.Usage(),
            "Usage of /usr/bin/p q:\n"
            "  -B string\n"
            "    \tupper case sorts first (default \"x\")\n"
            "  -a string\n"
            "    \t\n"
            "  -a_b string\n"
            "    \tline one\n"
            "    \tline two\n"
            "    \t (default \"say \\\"hi\\\"\\\\\\t\\xff\")\n"
            "  -z string\n"
            "    \tlast\n");
}

TEST(FlagSetSources, PointAtEachValueInTheArguments) {
  ProgramFlags flags;
  std::vector<std::string_view> args = {"-secret=S1", "--key", "k", "--secret", "S22", "-secret=", "--secret=x=S"};
  ASSERT_EQ(flags.set.Parse(args).kind, Kind::kOk);
  struct Want {
    size_t arg, offset, size;
  };
  // Each entry locates one value of "secret", in argument order. "-secret=" is 8 bytes long, so
  // "S1" is at offset 8 with size 2; "--secret" takes all of argument 4, so "S22" is at offset 0
  // with size 3; the empty value has size 0 at offset 8; "--secret=" is 9 bytes, so "x=S" starts
  // at 9.
  const Want want[] = {{0, 8, 2}, {4, 0, 3}, {5, 8, 0}, {6, 9, 3}};
  const auto& sources = flags.set.Sources("secret");
  // Fatal on mismatch, since the loop below indexes both lists by the same counter.
  ASSERT_EQ(sources.size(), std::size(want));
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(sources[i].arg, want[i].arg) << "source " << i;
    EXPECT_EQ(sources[i].offset, want[i].offset) << "source " << i;
    EXPECT_EQ(sources[i].size, want[i].size) << "source " << i;
  }
  EXPECT_EQ(flags.secret, "x=S");
  ASSERT_EQ(flags.set.Sources("key").size(), 1u);
  EXPECT_EQ(flags.set.Sources("key")[0].arg, 2u);
  // A registered option that was not given and a name that was never registered both yield an
  // empty list.
  EXPECT_TRUE(flags.set.Sources("listen_addr").empty());
  EXPECT_TRUE(flags.set.Sources("nope").empty());

  // A second parse describes only its own arguments.
  std::vector<std::string_view> again = {"-key=k"};
  ASSERT_EQ(flags.set.Parse(again).kind, Kind::kOk);
  EXPECT_TRUE(flags.set.Sources("secret").empty());
}

}  // namespace
