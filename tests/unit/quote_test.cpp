#include "support/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

struct Case {
  int line;
  std::string_view in;
  std::string_view want;  // without the surrounding quotes
};

TEST(AppendQuoted, Cases) {
  const Case cases[] = {
      {__LINE__, "", ""},
      {__LINE__, "GET / HTTP/1.1", "GET / HTTP/1.1"},
      {__LINE__, "say \"hi\" it's", "say \\\"hi\\\" it's"},
      {__LINE__, "a\\b", "a\\\\b"},
      {__LINE__, "\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
      {__LINE__, "\x00\x01\x1b\x1f\x7f"sv, "\\x00\\x01\\x1b\\x1f\\x7f"},
      // Non-ASCII printable characters pass as they are.
      {__LINE__, "鉴听地址端口 é ü € 😀", "鉴听地址端口 é ü € 😀"},
      {__LINE__, "e\u0301", "e\u0301"},            // combining mark
      {__LINE__, "\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD is a symbol
      // Non-printable characters: controls, format, separators, private use, unassigned.
      {__LINE__, "\u0080\u009f", "\\u0080\\u009f"},
      {__LINE__, "\u00a0\u00ad", "\\u00a0\\u00ad"},
      {__LINE__, "\u200b\u2028\u2029\u3000", "\\u200b\\u2028\\u2029\\u3000"},
      {__LINE__, "\ue000\ufeff", "\\ue000\\ufeff"},
      {__LINE__, "\xef\xbf\xbf", "\\uffff"},  // the top of the 16-bit range, a noncharacter
      {__LINE__, "\xcd\xb8", "\\u0378"},      // unassigned
      {__LINE__, "\U000e0001\U0010ffff", "\\U000e0001\\U0010ffff"},
      // Invalid UTF-8: one \x per byte that starts no valid sequence.
      {__LINE__, "\xff\xfe\x80\xbf", "\\xff\\xfe\\x80\\xbf"},
      {__LINE__, "a\xc3", "a\\xc3"},                                             // truncated at the end
      {__LINE__, "\xc3(", "\\xc3("},                                             // bad continuation
      {__LINE__, "\xe4\xb8", "\\xe4\\xb8"},                                      // truncated three-byte
      {__LINE__, "\xe4\xb8z\xe4\xb8\xad", "\\xe4\\xb8z中"},                      // resumes after each byte
      {__LINE__, "\xc0\x80\xc1\xbf", "\\xc0\\x80\\xc1\\xbf"},                    // overlong two-byte
      {__LINE__, "\xe0\x80\x80", "\\xe0\\x80\\x80"},                             // overlong three-byte
      {__LINE__, "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},                    // overlong four-byte
      {__LINE__, "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},  // surrogates
      {__LINE__, "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                    // above U+10FFFF
      {__LINE__, "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {__LINE__, "\xed\x9f\xbf\xee\x80\x80", "\\ud7ff\\ue000"},  // valid next to the surrogates
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    support::AppendQuoted(out, c.in);
    EXPECT_EQ(out, "prefix:\"" + std::string(c.want) + "\"") << "case at line " << c.line;
  }
}

TEST(AppendQuotedChar, Cases) {
  struct CharCase {
    int line;
    unsigned char in;
    std::string_view want;
  };
  const CharCase cases[] = {
      {__LINE__, 'x', "'x'"},         {__LINE__, ' ', "' '"},         {__LINE__, '\r', "'\\r'"},
      {__LINE__, '\n', "'\\n'"},      {__LINE__, 0x00, "'\\x00'"},    {__LINE__, 0x1f, "'\\x1f'"},
      {__LINE__, 0x7f, "'\\x7f'"},    {__LINE__, '\'', "'\\''"},      {__LINE__, '"', "'\"'"},
      {__LINE__, '\\', "'\\\\'"},     {__LINE__, 0x80, "'\\u0080'"},  {__LINE__, 0xa0, "'\\u00a0'"},
      {__LINE__, 0xad, "'\\u00ad'"},  {__LINE__, 0xc3, "'\xc3\x83'"},  // U+00C3, printed in UTF-8
      {__LINE__, 0xff, "'\xc3\xbf'"},
  };
  for (const CharCase& c : cases) {
    std::string out = "x=";
    support::AppendQuotedChar(out, c.in);
    EXPECT_EQ(out, "x=" + std::string(c.want)) << "case at line " << c.line;
  }
}

}  // namespace
