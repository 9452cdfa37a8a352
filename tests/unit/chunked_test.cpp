#include "http/wire/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/enum_print.h"
#include "tests/support/pieces.h"

namespace {

using namespace std::string_view_literals;
using Status = http::ChunkedDecoder::Status;

constexpr uint64_t kLimit = 4194304;

// How a body ended: kDone with the bytes consumed, or kError with the cause
// (after Eof when the input ran out first).
struct Outcome {
  Status status;
  size_t consumed;
  std::string error;
};

// Feeds `in` cut at `cuts` (ascending offsets), each piece in a block of its
// own (see pieces::FeedInPieces).
Outcome decode(std::string_view in, const std::vector<size_t>& cuts, uint64_t limit) {
  http::ChunkedDecoder d{};
  Outcome end{};
  const bool ranOut = pieces::FeedInPieces(in, cuts, [&](std::string_view piece, size_t offset) {
    std::string_view rest = piece;
    const Status s = d.Feed(rest, limit);
    const size_t consumed = offset + (piece.size() - rest.size());
    if (s == Status::kDone) end = {s, consumed, ""};
    if (s == Status::kError) end = {s, consumed, d.ErrorText()};
    if (s != Status::kNeedMore) return false;
    EXPECT_TRUE(rest.empty()) << "kNeedMore must consume the whole piece";
    return true;
  });
  if (!ranOut) return end;
  const Status s = d.Eof();
  EXPECT_EQ(s, Status::kError);
  return {s, in.size(), d.ErrorText()};
}

struct Case {
  int line;
  std::string_view in;
  uint64_t limit;
  // kDone: `consumed` bytes framed the body. kError: `error` is the cause,
  // found in the bytes or, when they ran out, at the peer's close.
  Status want;
  size_t consumed;
  std::string_view error;
};

const Case kCases[] = {
    // Complete bodies: the last chunk's size line and the empty line after it
    // end the body; what follows is the next request's.
    {__LINE__, "0\r\n\r\n", kLimit, Status::kDone, 5, ""},
    {__LINE__, "5\r\nhello\r\n0\r\n\r\n", kLimit, Status::kDone, 15, ""},
    {__LINE__, "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", kLimit, Status::kDone, 15, ""},
    {__LINE__, "0\r\n\r\n\r\n", kLimit, Status::kDone, 5, ""},
    {__LINE__, "5\r\nhe\r\no\r\n6\r\n world\r\n0\r\n\r\n", kLimit, Status::kDone, 26, ""},
    {__LINE__, "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", kLimit, Status::kDone, 35, ""},
    {__LINE__, "000\r\n\r\n", kLimit, Status::kDone, 7, ""},
    {__LINE__, "4\r\n\r\n\r\n\r\n0\r\n\r\n", kLimit, Status::kDone, 14, ""},  // data may hold CRLF
    {__LINE__, "2\r\n\x00\xff\r\n0\r\n\r\n"sv, kLimit, Status::kDone, 12, ""},
    // No trailer fields: anything but CR LF after the last chunk's size line is
    // malformed, never a request of its own.
    {__LINE__, "0\r\nX: y\r\n\r\n", kLimit, Status::kError, 0, "cannot find crlf at the end of chunk"},
    {__LINE__, "5\r\nhello\r\n0\r\nX: y HTTP/1.1\r\n\r\n", kLimit, Status::kError, 0,
     "cannot find crlf at the end of chunk"},
    {__LINE__, "0\r\nGET / HTTP/1.1\r\n\r\n", kLimit, Status::kError, 0, "cannot find crlf at the end of chunk"},
    {__LINE__, "0\r\n\n", kLimit, Status::kError, 0, "cannot find crlf at the end of chunk"},
    {__LINE__, "0\r\n\rX", kLimit, Status::kError, 0, "cannot find crlf at the end of chunk"},
    {__LINE__, "0\r\n\r\r\n", kLimit, Status::kError, 0, "cannot find crlf at the end of chunk"},
    // 15 digits are a size, a 16th digit is refused, leading zeros included.
    {__LINE__, "000000000000005\r\nhello\r\n0\r\n\r\n", kLimit, Status::kDone, 29, ""},
    {__LINE__, "0000000000000005\r\nhello\r\n0\r\n", kLimit, Status::kError, 0, "too large hex number"},
    {__LINE__, "fffffffffffffff0\r\n", kLimit, Status::kError, 0, "too large hex number"},
    // Any other byte in a size line.
    {__LINE__, "5x\r\n", kLimit, Status::kError, 0, "unexpected char 'x' at the end of chunk size. Expected '\\r'"},
    {__LINE__, "5\rx", kLimit, Status::kError, 0, "unexpected char 'x' at the end of chunk size. Expected '\\n'"},
    {__LINE__, "5\r\r\n", kLimit, Status::kError, 0, "unexpected char '\\r' at the end of chunk size. Expected '\\n'"},
    {__LINE__, "5\n", kLimit, Status::kError, 0, "unexpected char '\\n' at the end of chunk size. Expected '\\r'"},
    {__LINE__, "5;ext=1\r\n", kLimit, Status::kError, 0,
     "unexpected char ';' at the end of chunk size. Expected '\\r'"},
    {__LINE__, "5 \r\n", kLimit, Status::kError, 0, "unexpected char ' ' at the end of chunk size. Expected '\\r'"},
    {__LINE__, "5g\r\n", kLimit, Status::kError, 0, "unexpected char 'g' at the end of chunk size. Expected '\\r'"},
    {__LINE__, "5\x00\r\n"sv, kLimit, Status::kError, 0,
     "unexpected char '\\x00' at the end of chunk size. Expected '\\r'"},
    {__LINE__, "5\x80\r\n", kLimit, Status::kError, 0,
     "unexpected char '\\u0080' at the end of chunk size. Expected '\\r'"},
    {__LINE__, "5\xff\r\n", kLimit, Status::kError, 0,
     "unexpected char '\xc3\xbf' at the end of chunk size. Expected '\\r'"},
    {__LINE__, "5\r\xe9", kLimit, Status::kError, 0,
     "unexpected char '\xc3\xa9' at the end of chunk size. Expected '\\n'"},
    {__LINE__, "5\r\nhello\r\n0x\r\n", kLimit, Status::kError, 0,
     "unexpected char 'x' at the end of chunk size. Expected '\\r'"},
    // A size line that does not begin with a digit.
    {__LINE__, "\r\n", kLimit, Status::kError, 0, "empty hex number"},
    {__LINE__, "x5\r\n", kLimit, Status::kError, 0, "empty hex number"},
    {__LINE__, "\xff\r\n", kLimit, Status::kError, 0, "empty hex number"},
    {__LINE__, " 5\r\n", kLimit, Status::kError, 0, "empty hex number"},
    {__LINE__, "5\r\nhello\r\n\r\n", kLimit, Status::kError, 0, "empty hex number"},
    // Data not followed by CRLF.
    {__LINE__, "5\r\nhelloX\r\n", kLimit, Status::kError, 0, "cannot find crlf at the end of chunk"},
    {__LINE__, "5\r\nhello\rX", kLimit, Status::kError, 0, "cannot find crlf at the end of chunk"},
    {__LINE__, "5\r\nhello\n", kLimit, Status::kError, 0, "cannot find crlf at the end of chunk"},
    {__LINE__, "5\r\nhello\r\r\n", kLimit, Status::kError, 0, "cannot find crlf at the end of chunk"},
    // The limit: reached is fine, passed is refused as the size line ends.
    {__LINE__, "5\r\nhello\r\n0\r\n\r\n", 5, Status::kDone, 15, ""},
    {__LINE__, "5\r\n", 4, Status::kError, 0, "body size exceeds the given limit"},
    {__LINE__, "5\r\nhello\r\n4\r\nabcd\r\n0\r\n\r\n", 9, Status::kDone, 24, ""},
    {__LINE__, "5\r\nhello\r\n5\r\n", 9, Status::kError, 0, "body size exceeds the given limit"},
    {__LINE__, "400000\r\n", kLimit, Status::kNeedMore, 0, "unexpected EOF"},
    {__LINE__, "400001\r\n", kLimit, Status::kError, 0, "body size exceeds the given limit"},
    {__LINE__, "fffffffffffffff\r\n", kLimit, Status::kError, 0, "body size exceeds the given limit"},
    {__LINE__, "0\r\n\r\n", 0, Status::kDone, 5, ""},
    // The peer closes in each state.
    {__LINE__, "", kLimit, Status::kNeedMore, 0, "EOF"},
    {__LINE__, "5\r\nhello\r\n", kLimit, Status::kNeedMore, 0, "EOF"},
    {__LINE__, "5", kLimit, Status::kNeedMore, 0, "cannot read '\\r' char at the end of chunk size: EOF"},
    {__LINE__, "00000000000000f", kLimit, Status::kNeedMore, 0, "cannot read '\\r' char at the end of chunk size: EOF"},
    {__LINE__, "5\r", kLimit, Status::kNeedMore, 0, "cannot read '\\n' char at the end of chunk size: EOF"},
    {__LINE__, "0\r", kLimit, Status::kNeedMore, 0, "cannot read '\\n' char at the end of chunk size: EOF"},
    {__LINE__, "5\r\n", kLimit, Status::kNeedMore, 0, "unexpected EOF"},
    {__LINE__, "5\r\nhel", kLimit, Status::kNeedMore, 0, "unexpected EOF"},
    {__LINE__, "5\r\nhello", kLimit, Status::kNeedMore, 0, "unexpected EOF"},
    {__LINE__, "5\r\nhello\r", kLimit, Status::kNeedMore, 0, "unexpected EOF"},
    // The body is not done before the empty line after the last chunk.
    {__LINE__, "0\r\n", kLimit, Status::kNeedMore, 0, "unexpected EOF"},
    {__LINE__, "5\r\nhello\r\n0\r\n\r", kLimit, Status::kNeedMore, 0, "unexpected EOF"},
};

const char* statusName(Status s) {
  switch (s) {
    case Status::kNeedMore:
      return "need more";
    case Status::kDone:
      return "done";
    case Status::kError:
      return "error";
  }
  return "?";
}

void expectOutcome(const Case& c, const Outcome& got, const std::string& how) {
  const Status want = c.want == Status::kNeedMore ? Status::kError : c.want;
  EXPECT_STREQ(statusName(got.status), statusName(want)) << "case at line " << c.line << ", fed " << how;
  if (want == Status::kDone) {
    EXPECT_EQ(got.consumed, c.consumed) << "case at line " << c.line << ", fed " << how;
  }
  EXPECT_EQ(got.error, c.error) << "case at line " << c.line << ", fed " << how;
}

TEST(ChunkedDecoder, Whole) {
  for (const Case& c : kCases) {
    expectOutcome(c, decode(c.in, {}, c.limit), "whole");
  }
}

TEST(ChunkedDecoder, ByteByByte) {
  for (const Case& c : kCases) {
    expectOutcome(c, decode(c.in, pieces::EveryByte(c.in.size()), c.limit), "byte by byte");
  }
}

TEST(ChunkedDecoder, EverySplitPoint) {
  for (const Case& c : kCases) {
    for (size_t at = 0; at <= c.in.size(); ++at) {
      expectOutcome(c, decode(c.in, {at}, c.limit), "split at " + std::to_string(at));
    }
  }
}

// The input ran out exactly where the case says, not earlier: without the
// Eof, the decoder is still waiting.
TEST(ChunkedDecoder, NeedMoreOnlyAtTheEnd) {
  for (const Case& c : kCases) {
    if (c.want != Status::kNeedMore) continue;
    http::ChunkedDecoder d{};
    std::string_view in = c.in;
    EXPECT_EQ(d.Feed(in, c.limit), Status::kNeedMore) << "case at line " << c.line;
    EXPECT_TRUE(in.empty()) << "case at line " << c.line;
  }
}

TEST(ChunkedDecoder, StaysDoneOrFailed) {
  http::ChunkedDecoder done{};
  std::string_view in = "0\r\n\r\nPOST";
  ASSERT_EQ(done.Feed(in, kLimit), Status::kDone);
  EXPECT_EQ(in, "POST");
  EXPECT_EQ(done.Feed(in, kLimit), Status::kDone);
  EXPECT_EQ(in, "POST");
  EXPECT_EQ(done.Eof(), Status::kDone);
  EXPECT_EQ(done.Total(), 0u);

  http::ChunkedDecoder failed{};
  in = "5x\r\n";
  ASSERT_EQ(failed.Feed(in, kLimit), Status::kError);
  EXPECT_EQ(in, "x\r\n");  // left at the offending byte
  std::string_view more = "0\r\n";
  EXPECT_EQ(failed.Feed(more, kLimit), Status::kError);
  EXPECT_EQ(more, "0\r\n");
  EXPECT_EQ(failed.Eof(), Status::kError);
  EXPECT_EQ(failed.ErrorText(), "unexpected char 'x' at the end of chunk size. Expected '\\r'");

  // A trailer field is refused at its first byte.
  http::ChunkedDecoder trailer{};
  in = "0\r\nX: y\r\n\r\n";
  ASSERT_EQ(trailer.Feed(in, kLimit), Status::kError);
  EXPECT_EQ(in, "X: y\r\n\r\n");
}

// A body at the limit, with its data in large pieces: the running total is
// the sum of the sizes and data is skipped, not scanned.
TEST(ChunkedDecoder, LargeBodyAtTheLimit) {
  const std::string data(1 << 20, 'z');
  http::ChunkedDecoder d{};
  for (int i = 0; i < 4; ++i) {
    std::string_view head = "100000\r\n";
    ASSERT_EQ(d.Feed(head, kLimit), Status::kNeedMore);
    std::string_view body = data;
    ASSERT_EQ(d.Feed(body, kLimit), Status::kNeedMore);
    std::string_view crlf = "\r\n";
    ASSERT_EQ(d.Feed(crlf, kLimit), Status::kNeedMore);
  }
  EXPECT_EQ(d.Total(), kLimit);
  std::string_view last = "1\r\n";
  EXPECT_EQ(d.Feed(last, kLimit), Status::kError);
  EXPECT_EQ(d.ErrorText(), "body size exceeds the given limit");
}

}  // namespace
