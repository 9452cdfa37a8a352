#include "support/argv_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/flags.h"

namespace {

// Arguments as writable, NUL-terminated texts, the way main receives them.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& args) {
    for (const std::string& a : args) storage_.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    for (std::vector<char>& s : storage_) ptrs_.push_back(s.data());
  }
  std::span<char*> Span() { return ptrs_; }
  std::vector<std::string_view> Views() const { return {ptrs_.begin(), ptrs_.end()}; }
  // Every argument with its terminating NUL, as /proc/PID/cmdline shows them.
  std::string Area() const {
    std::string out;
    for (const std::vector<char>& s : storage_) out.append(s.data(), s.size());
    return out;
  }

 private:
  std::vector<std::vector<char>> storage_;
  std::vector<char*> ptrs_;
};

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out.append(a).push_back('\0');
  return out;
}

TEST(MaskOptionValues, HidesEveryValueOfTheOptionOnly) {
  struct Case {
    int line;
    std::vector<std::string> args, masked;
    std::string_view secret;  // the value the set holds afterwards
  };
  const Case cases[] = {
      {__LINE__, {"-listen_addr=:80", "-key=k", "-secret=s3"}, {"-listen_addr=:80", "-key=k", "-secret=**"}, "s3"},
      {__LINE__, {"-key", "k", "-secret", "s3"}, {"-key", "k", "-secret", "**"}, "s3"},
      // Each value of a repeated option, in either form; "=" inside a value is masked too.
      {__LINE__, {"--secret", "one", "--key=k", "--secret=a=b"}, {"--secret", "***", "--key=k", "--secret=***"}, "a=b"},
      {__LINE__, {"-secret=", "-key", "k"}, {"-secret=", "-key", "k"}, ""},
      // "-secret" taken as the key's value is no secret option.
      {__LINE__, {"-key", "-secret", "x", "y"}, {"-key", "-secret", "x", "y"}, ""},
      // Arguments after the end of the options are not parsed, so not masked.
      {__LINE__, {"-key=k", "--", "-secret=s"}, {"-key=k", "--", "-secret=s"}, ""},
      {__LINE__, {"-key=k", "x", "-secret", "s"}, {"-key=k", "x", "-secret", "s"}, ""},
      // A value parsed before an error is masked all the same.
      {__LINE__, {"-secret=s3", "-nope", "-secret=t"}, {"-secret=**", "-nope", "-secret=t"}, "s3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    support::FlagSet set("p");
    set.String("listen_addr", "127.0.0.1:80", "");
    set.String("key", "", "");
    std::string& secret = set.String("secret", "", "");
    Argv argv(c.args);
    std::vector<std::string_view> views = argv.Views();
    (void)set.Parse(views);
    support::MaskOptionValues(argv.Span(), set, "secret");
    EXPECT_EQ(argv.Area(), Joined(c.masked));
    EXPECT_EQ(secret, c.secret);
  }
}

TEST(MaskOptionValues, LeavesArgumentsItWasNotGivenAlone) {
  support::FlagSet set("p");
  set.String("secret", "", "");
  std::vector<std::string_view> parsed = {"-secret", "longer-than-the-argument"};
  ASSERT_EQ(set.Parse(parsed).kind, support::FlagSet::ParseResult::Kind::kOk);
  // Other arguments than those parsed: one too short, then none at all.
  Argv shorter({"-secret", "short"});
  support::MaskOptionValues(shorter.Span(), set, "secret");
  EXPECT_EQ(shorter.Area(), Joined({"-secret", "short"}));
  Argv first({"-secret"});
  support::MaskOptionValues(first.Span(), set, "secret");
  EXPECT_EQ(first.Area(), Joined({"-secret"}));
}

}  // namespace
