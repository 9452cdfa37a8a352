#include "http/wire/chunked.h"

#include <algorithm>
#include <iterator>

#include "http/wire/diagnostics.h"
#include "support/ascii.h"
#include "support/quote.h"

namespace http {
namespace {

// A sixteenth digit is refused even when it is a leading zero: the size line
// is bounded by its length, not by its value, so 15 digits always fit.
constexpr uint8_t kMaxSizeDigits = 15;

// One text per cause, in the order of Cause. In a text, each %q is a byte
// quoted as a character literal (the byte found, then the byte expected), %c
// the byte that could not be read with the same escapes but no quotes, and %s
// the read error's text.
constexpr std::string_view kCauseTexts[] = {
    "",
    "body size exceeds the given limit",
    "too large hex number",
    "empty hex number",
    "unexpected char %q at the end of chunk size. Expected %q",
    "cannot find crlf at the end of chunk",
    kEofCause,
    "cannot read '%c' char at the end of chunk size: %s",
    "unexpected EOF",
};

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::Fail(Cause cause, unsigned char byte, unsigned char expected) {
  state_ = State::kError;
  cause_ = cause;
  badByte_ = byte;
  expected_ = expected;
  return Status::kError;
}

ChunkedDecoder::Status ChunkedDecoder::FeedSize(std::string_view& in) {
  while (!in.empty()) {
    const auto c = static_cast<unsigned char>(in.front());
    const int digit = support::HexDigitValue(c);
    if (digit < 0) {
      // Whatever ends the digits, there must have been one.
      if (digits_ == 0) return Fail(Cause::kNoDigits);
      if (c != '\r') return Fail(Cause::kBadSizeByte, c, '\r');
      in.remove_prefix(1);
      state_ = State::kSizeLf;
      return Status::kNeedMore;
    }
    if (digits_ == kMaxSizeDigits) return Fail(Cause::kTooManyDigits);
    size_ = size_ * 16 + static_cast<uint64_t>(digit);
    ++digits_;
    in.remove_prefix(1);
  }
  return Status::kNeedMore;
}

ChunkedDecoder::Status ChunkedDecoder::FeedSizeLf(std::string_view& in, uint64_t limit) {
  const auto c = static_cast<unsigned char>(in.front());
  if (c != '\n') return Fail(Cause::kBadSizeByte, c, '\n');
  // total_ <= limit holds, so the subtraction cannot wrap.
  if (size_ > limit - total_) return Fail(Cause::kTooLarge);
  in.remove_prefix(1);
  total_ += size_;
  digits_ = 0;
  state_ = size_ == 0 ? State::kLastCr : State::kData;
  return Status::kNeedMore;
}

ChunkedDecoder::Status ChunkedDecoder::FeedData(std::string_view& in) {
  const uint64_t n = std::min<uint64_t>(size_, in.size());
  in.remove_prefix(n);
  size_ -= n;
  if (size_ == 0) state_ = State::kDataCr;
  return Status::kNeedMore;
}

// The CR LF after a chunk's data, or the empty line after the last chunk's
// size line: the body ends only with its LF.
ChunkedDecoder::Status ChunkedDecoder::FeedCrlf(std::string_view& in) {
  const bool cr = state_ == State::kDataCr || state_ == State::kLastCr;
  if (in.front() != (cr ? '\r' : '\n')) return Fail(Cause::kNoCrlf);
  in.remove_prefix(1);
  switch (state_) {
    case State::kDataCr:
      state_ = State::kDataLf;
      break;
    case State::kDataLf:
      state_ = State::kSize;
      break;
    case State::kLastCr:
      state_ = State::kLastLf;
      break;
    default:
      state_ = State::kDone;
      return Status::kDone;
  }
  return Status::kNeedMore;
}

ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view& in, uint64_t limit) {
  while (true) {
    if (state_ == State::kDone) return Status::kDone;
    if (state_ == State::kError) return Status::kError;
    if (in.empty()) return Status::kNeedMore;
    Status s = Status::kNeedMore;
    switch (state_) {
      case State::kSize:
        s = FeedSize(in);
        break;
      case State::kSizeLf:
        s = FeedSizeLf(in, limit);
        break;
      case State::kData:
        s = FeedData(in);
        break;
      case State::kDataCr:
      case State::kDataLf:
      case State::kLastCr:
      case State::kLastLf:
        s = FeedCrlf(in);
        break;
      case State::kDone:
      case State::kError:
        break;
    }
    if (s != Status::kNeedMore) return s;
  }
}

ChunkedDecoder::Status ChunkedDecoder::Eof() {
  switch (state_) {
    case State::kDone:
      return Status::kDone;
    case State::kError:
      return Status::kError;
    case State::kSize:
      if (digits_ == 0) return Fail(Cause::kEofBeforeSize);
      return Fail(Cause::kEofInSizeEnd, '\r');
    case State::kSizeLf:
      return Fail(Cause::kEofInSizeEnd, '\n');
    case State::kData:
    case State::kDataCr:
    case State::kDataLf:
    case State::kLastCr:
    case State::kLastLf:
      return Fail(Cause::kEofInData);
  }
  return Status::kError;
}

std::string ChunkedDecoder::ErrorText() const {
  static_assert(std::size(kCauseTexts) == static_cast<size_t>(Cause::kCount));
  const std::string_view text = kCauseTexts[static_cast<size_t>(cause_)];
  bool quotedFound = false;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    switch (text[++i]) {
      case 'q':
        support::AppendQuotedChar(out, quotedFound ? expected_ : badByte_);
        quotedFound = true;
        break;
      case 'c': {
        // Escaped as %q escapes it, without its quotes: a line end in the
        // text would split the console line.
        std::string quoted;
        support::AppendQuotedChar(quoted, badByte_);
        out.append(quoted, 1, quoted.size() - 2);
        break;
      }
      case 's':
        out += kEofCause;
        break;
    }
  }
  return out;
}

}  // namespace http
