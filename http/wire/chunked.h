#pragma once
// The chunked request body, decoded as it streams through: each chunk is a size
// of 1 to 15 hexadecimal digits directly followed by CR LF (no extensions), the
// data, and CR LF; a size of 0 followed by CR LF ends the body (no trailers).
// The data is checked for length, not kept.
//
// The empty line a sender usually puts after "0\r\n" is not part of the body:
// it is the next request's, where the head parser skips empty lines before a
// request line. Trailer fields, which we do not take, thus read as the start
// of the next request.

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// Zero-initialised before the first Feed (`ChunkedDecoder d{};`); one per body.
// Keeps a few bytes of state and allocates nothing while decoding.
struct ChunkedDecoder {
  enum class Status { kNeedMore, kDone, kError };

  // Consumes chunk framing and data from the front of `in`, advancing it.
  // kNeedMore: all of `in` was consumed and the body goes on.
  // kDone: the last chunk's line ended; `in` now starts at the byte after its
  //   LF, the first byte of the next request. Later calls consume nothing.
  // kError: the framing is malformed or the sizes add up to more than `limit`
  //   (checked as each size line ends, before its data is read); `in` starts at
  //   the byte that decided it (for the limit, the size line's LF). Later calls
  //   consume nothing and return kError.
  // `limit` must be the same for every call on one body.
  [[nodiscard]] Status Feed(std::string_view& in, uint64_t limit);

  // The peer closed before kDone: records the cause for the current state and
  // returns kError. After kDone it changes nothing and returns kDone; after
  // kError it keeps the first cause.
  Status Eof();

  // The cause, in the words of the server's diagnostics, such as
  // "unexpected char 'x' at the end of chunk size. Expected '\r'".
  // REQUIRES: the last status was kError.
  std::string ErrorText() const;

  // The sum of the chunk sizes read so far.
  uint64_t Total() const { return total_; }

 private:
  enum class State : uint8_t { kSize, kSizeLf, kData, kDataCr, kDataLf, kDone, kError };
  enum class Cause : uint8_t {
    kNone,
    kTooLarge,       // the running total passed the limit
    kTooManyDigits,  // a sixteenth hex digit
    kNoDigits,       // the size line does not begin with a hex digit
    kBadSizeByte,    // another byte where CR (or LF after it) belongs
    kNoDataCrlf,     // the data is not followed by CR LF
    kEofBeforeSize,  // closed where a size line would begin
    kEofInSizeEnd,   // closed after the digits, before CR (badByte '\r') or LF ('\n')
    kEofInData,      // closed inside the data or its CR LF
  };

  Status FeedSize(std::string_view& in);
  Status FeedSizeLf(std::string_view& in, uint64_t limit);
  Status FeedData(std::string_view& in);
  Status FeedDataCrlf(std::string_view& in);
  Status Fail(Cause cause, unsigned char byte = 0, unsigned char expected = 0);

  State state_ = State::kSize;
  Cause cause_ = Cause::kNone;
  uint8_t digits_ = 0;          // hex digits read of the current size line
  unsigned char badByte_ = 0;   // kBadSizeByte: the byte found; kEofInSizeEnd: the byte missing
  unsigned char expected_ = 0;  // kBadSizeByte: '\r' or '\n'
  uint64_t size_ = 0;           // kSize/kSizeLf: the size so far; kData: bytes of data left
  uint64_t total_ = 0;          // sum of the sizes read, at most the limit
};

}  // namespace http
