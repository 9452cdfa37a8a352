/*
 * Checks both the text UpperMethod returns and where that text lives. Input that needs no work
 * comes back as a view of itself; otherwise the result is built in a scratch string the caller
 * supplies and reuses, so a returned view lasts only until that string is next changed.
 */
#include "support/upper.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct Case {
  int line;
  std::string_view in;
  std::string_view want;
  bool copied;  // whether the result is built in the scratch buffer
};

TEST(UpperMethod, Cases) {
  // A lower-case ASCII letter or any non-ASCII byte sends the result to the scratch buffer, even
  // when the text stays the same, as with ß. The result can outgrow the input: two truncated bytes
  // become two replacement characters, six bytes in all.
  const Case cases[] = {
      {__LINE__, "", "", false},
      {__LINE__, "GET", "GET", false},
      {__LINE__, "M-SEARCH_1.0 {}", "M-SEARCH_1.0 {}", false},
      {__LINE__, "get", "GET", true},
      {__LINE__, "pOsT", "POST", true},
      {__LINE__, "a[z]`{@", "A[Z]`{@", true},
      {__LINE__, "\xc3\xa9", "\xc3\x89", true},                          // é -> É
      {__LINE__, "get\xc3\xa9", "GET\xc3\x89", true},                    // mixed
      {__LINE__, "\xc3\x9f", "\xc3\x9f", true},                          // ß has no single-character upper case
      {__LINE__, "\xc3\x89\xe4\xb8\xad", "\xc3\x89\xe4\xb8\xad", true},  // É, 中 stay
      {__LINE__, "\xce\xbb\xd1\x8f", "\xce\x9b\xd0\xaf", true},          // λя -> ΛЯ
      {__LINE__, "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80", true},          // U+10428 -> U+10400
      // Invalid UTF-8: one U+FFFD per byte that starts no valid sequence.
      {__LINE__, "\xff", "\xef\xbf\xbd", true},
      {__LINE__, "g\x80t", "G\xef\xbf\xbdT", true},
      {__LINE__, "\xe4\xb8", "\xef\xbf\xbd\xef\xbf\xbd", true},                  // truncated
      {__LINE__, "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", true},                  // overlong
      {__LINE__, "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", true},  // surrogate
      {__LINE__, "\xe4\xb8x", "\xef\xbf\xbd\xef\xbf\xbdX", true},
  };
  // Shared by all rows and not empty at the start, so leftovers from an earlier call would show in
  // the next result.
  std::string scratch = "left over from an earlier request";
  for (const Case& c : cases) {
    std::string_view got = support::UpperMethod(c.in, scratch);
    EXPECT_EQ(got, c.want) << "case at line " << c.line;
    // Compares addresses, since equal text alone would not reveal a needless copy.
    const char* base = c.copied ? scratch.data() : c.in.data();
    EXPECT_EQ(got.data(), base) << "case at line " << c.line;
  }
}

TEST(UpperMethod, ReusesTheScratchCapacity) {
  std::string scratch;
  scratch.reserve(64);
  const char* storage = scratch.data();
  EXPECT_EQ(support::UpperMethod("propfind", scratch), "PROPFIND");
  EXPECT_EQ(support::UpperMethod("get", scratch), "GET");
  // Both results fit in the 64 reserved bytes, so the storage must not have moved; a scratch
  // string replaced or swapped inside the call would change this address.
  EXPECT_EQ(scratch.data(), storage);
}

}  // namespace
