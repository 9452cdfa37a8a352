#include "support/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

// The case-insensitive compare runs eight bytes at a time with a last word
// that overlaps: every pair of bytes, at every position of texts around the
// word sizes, must compare as the byte-at-a-time rule says.
TEST(AsciiCaseEquals, EveryBytePairAtEveryPosition) {
  for (size_t size : {1u, 7u, 8u, 9u, 13u, 16u, 17u, 24u}) {
    for (size_t at = 0; at < size; ++at) {
      std::string a(size, 'q'), b(size, 'q');
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          const bool want = AsciiLower(static_cast<char>(x)) == AsciiLower(static_cast<char>(y));
          if (AsciiCaseEquals(a, b) != want) {
            ADD_FAILURE() << "size " << size << " at " << at << ": " << x << " vs " << y;
            return;
          }
        }
      }
    }
  }
}

TEST(AsciiCaseEquals, LengthsAndCase) {
  EXPECT_TRUE(AsciiCaseEquals("", ""));
  EXPECT_TRUE(AsciiCaseEquals("Transfer-Encoding", "tRANSFER-eNCODING"));
  EXPECT_FALSE(AsciiCaseEquals("Transfer-Encoding", "Transfer-Encodin"));
  EXPECT_FALSE(AsciiCaseEquals("Content-Length", "Content\rLength"));
  EXPECT_FALSE(AsciiCaseEquals("[\\]^_`", "{|}~\x7f@"));  // the bytes beside the letters
}

}  // namespace
}  // namespace support
