#include "support/ascii.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pieces.h"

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

// A copy of a text beside an inaccessible page: it ends right before the page,
// or starts right after it, so that a read past its last byte or before its
// first crashes.
class GuardedText {
 public:
  GuardedText(std::string_view text, bool guardAfter) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (text.size() / page + 2) * page;
    base_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    char* guard = guardAfter ? base_ + size_ - page : base_;
    char* start = guardAfter ? guard - text.size() : guard + page;
    if (!text.empty()) std::memcpy(start, text.data(), text.size());
    view_ = mprotect(guard, page, PROT_NONE) == 0 ? std::string_view(start, text.size()) : std::string_view();
  }
  ~GuardedText() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  bool Ok() const { return view_.data() != nullptr; }
  std::string_view view() const { return view_; }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  std::string_view view_;
};

// Every length a header name or token can have here, each text in a block of
// exactly its size (the address sanitizer catches a read outside it) and
// against a guard page on either side (a read outside it crashes with or
// without a sanitizer): the word loads stay inside both texts, and equal,
// case-flipped and one-byte-off texts compare right.
TEST(AsciiCaseEquals, StaysInsideTextsOfEveryLength) {
  for (size_t n = 0; n <= 64; ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    std::string text, flipped;
    for (size_t i = 0; i < n; ++i) {
      text += static_cast<char>((i % 2 == 0 ? 'a' : 'A') + i % 26);
      flipped += static_cast<char>(text.back() ^ 0x20);
    }
    std::vector<std::pair<std::string, bool>> others = {{text, true}, {flipped, true}};
    if (n > 0) {
      for (size_t at : {size_t{0}, n / 2, n - 1}) {
        std::string off = flipped;
        off[at] = '-';
        others.emplace_back(off, false);
      }
    }
    for (const auto& [other, equal] : others) {
      const pieces::ExactCopy a(text), b(other);
      EXPECT_EQ(AsciiCaseEquals(a.view(), b.view()), equal) << other;
      for (bool guardAfter : {true, false}) {
        const GuardedText ga(text, guardAfter), gb(other, guardAfter);
        ASSERT_TRUE(ga.Ok() && gb.Ok());
        EXPECT_EQ(AsciiCaseEquals(ga.view(), gb.view()), equal) << other;
        EXPECT_EQ(AsciiCaseEquals(gb.view(), a.view()), equal) << other;
      }
    }
  }
}

}  // namespace
}  // namespace support
