#pragma once
// The chunked request body, decoded as it streams through: each chunk is a size
// of 1 to 15 hexadecimal digits directly followed by CR LF (no extensions), the
// data, and CR LF; a size of 0 followed by CR LF and an empty line (CR LF) ends
// the body. The data is checked for length, not kept.
//
// Trailer fields are not taken: anything but CR LF after the last chunk's size
// line is malformed framing, never the start of the next request. So a peer
// that forwards trailers gets one answer (the refusal) for one request, and the
// empty line that ends the body does not count toward the next request's head.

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
  // kDone: the empty line after the last chunk ended; `in` now starts at the
  //   byte after its LF, the first byte of the next request. Later calls
  //   consume nothing.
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
  // "unexpected char 'x' at the end of chunk size. Expected '\r'". A close
  // right after a size's digits or its CR names the byte missing as it is:
  // "cannot read '<CR>' char at the end of chunk size: EOF".
  // REQUIRES: the last status was kError.
  std::string ErrorText() const;

  // The sum of the chunk sizes read so far.
  uint64_t Total() const { return total_; }

 private:
  // kLastCr, kLastLf: the empty line after the last chunk's size line.
  enum class State : uint8_t { kSize, kSizeLf, kData, kDataCr, kDataLf, kLastCr, kLastLf, kDone, kError };
  // In the order of the texts in chunked.cpp.
  enum class Cause : uint8_t {
    kNone,
    kTooLarge,       // the running total passed the limit
    kTooManyDigits,  // a sixteenth hex digit
    kNoDigits,       // the size line does not begin with a hex digit
    kBadSizeByte,    // another byte where CR (or LF after it) belongs
    kNoCrlf,         // the data, or the last chunk's size line, is not followed by CR LF
    kEofBeforeSize,  // closed where a size line would begin
    kEofInSizeEnd,   // closed after the digits, before CR (badByte '\r') or LF ('\n')
    kEofInData,      // closed inside the data, its CR LF, or the empty line after the last chunk
    kCount,          // not a cause: the number of them, which sizes their table
  };

  Status FeedSize(std::string_view& in);
  Status FeedSizeLf(std::string_view& in, uint64_t limit);
  Status FeedData(std::string_view& in);
  Status FeedCrlf(std::string_view& in);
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
