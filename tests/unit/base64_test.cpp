#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

TEST(DecodeBase64, Rules) {
  struct Case {
    int line;
    std::string_view in;
    bool ok;
    std::string_view want;  // when ok
  };
  const Case cases[] = {
      {__LINE__, "", true, ""},
      {__LINE__, "Zg==", true, "f"},
      {__LINE__, "Zm8=", true, "fo"},
      {__LINE__, "Zm9v", true, "foo"},
      {__LINE__, "Zm9vYg==", true, "foob"},
      {__LINE__, "Zm9vYmE=", true, "fooba"},
      {__LINE__, "Zm9vYmFy", true, "foobar"},
      {__LINE__, "AAAA", true, "\0\0\0"sv},
      {__LINE__, "////", true, "\xff\xff\xff"},
      {__LINE__, "+/+/", true, "\xfb\xff\xbf"},
      {__LINE__, "azAx", true, "k01"},
      // Line breaks are skipped anywhere, pads included.
      {__LINE__, "Zm9v\r\nYmFy", true, "foobar"},
      {__LINE__, "\r\nZ\rm\n9v\r\n", true, "foo"},
      {__LINE__, "Zg=\r\n=", true, "f"},
      {__LINE__, "Zg==\r\n\r\n", true, "f"},
      {__LINE__, "Zm8\r=\n", true, "fo"},
      {__LINE__, "\r\n\r\n", true, ""},
      // Groups of four plain characters and groups read with line breaks or
      // padding follow each other in any order.
      {__LINE__, "Zm9vYmFy\r\n", true, "foobar"},
      {__LINE__, "Z\r\nm9vYmFy", true, "foobar"},
      {__LINE__, "Zm9vYm\r\nFyZm9v", true, "foobarfoo"},
      {__LINE__, "Zm9vYmFyZg==", true, "foobarf"},
      {__LINE__, "Zm9vZg=\n=", true, "foof"},
      {__LINE__, "Zm9vYmFyZg==Zm9v", false, ""},
      {__LINE__, "Zm9vYmFyZm9!", false, ""},
      {__LINE__, "Zm9vYmFyZm9", false, ""},
      {__LINE__, "Zm9vY\r\nmFy=", false, ""},
      {__LINE__, "Zm9vYmFy=Zm9", false, ""},
      // Unused low bits of a padded group need not be zero.
      {__LINE__, "Zh==", true, "f"},
      {__LINE__, "Zm9=", true, "fo"},
      {__LINE__, "Z///", true, "g\xff\xff"},
      // Padding in the wrong place.
      {__LINE__, "Zg===", false, ""},
      {__LINE__, "Zg====", false, ""},
      {__LINE__, "Zg==Zg==", false, ""},
      {__LINE__, "Zm8=Zg==", false, ""},
      {__LINE__, "Zg==\r\nZm9v", false, ""},
      {__LINE__, "=Zm9", false, ""},
      {__LINE__, "Z=m9", false, ""},
      {__LINE__, "====", false, ""},
      {__LINE__, "Z===", false, ""},
      {__LINE__, "Zg=v", false, ""},
      {__LINE__, "Zm9v=", false, ""},
      // Unfinished groups.
      {__LINE__, "Z", false, ""},
      {__LINE__, "Zg", false, ""},
      {__LINE__, "Zg=", false, ""},
      {__LINE__, "Zm8", false, ""},
      {__LINE__, "Zm9vY", false, ""},
      // Bytes outside the alphabet; nothing is trimmed.
      {__LINE__, " Zm9v", false, ""},
      {__LINE__, "Zm9v ", false, ""},
      {__LINE__, "Zm\t9v", false, ""},
      {__LINE__, "Zm-v", false, ""},
      {__LINE__, "Zm_v", false, ""},
      {__LINE__, "Zm9v\x80", false, ""},
      {__LINE__, "Zm9v\0"sv, false, ""},
      {__LINE__, "Zg==\v", false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(support::DecodeBase64(c.in, out), c.ok) << "case at line " << c.line;
    EXPECT_EQ(out, c.ok ? c.want : "") << "case at line " << c.line;
  }
}

// A text that fails after whole groups have decoded leaves nothing behind, and
// the output keeps its capacity.
TEST(DecodeBase64, FailureLeavesOutputEmptyAndCapacityKept) {
  std::string out;
  out.reserve(64);
  const char* data = out.data();
  EXPECT_FALSE(support::DecodeBase64("Zm9vYmFyZm9v!", out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(support::DecodeBase64("Zm9vYmFy", out));
  EXPECT_EQ(out, "foobar");
  EXPECT_EQ(out.data(), data);
}

}  // namespace
