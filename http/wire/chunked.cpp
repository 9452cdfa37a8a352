#include "http/wire/chunked.h"

#include <algorithm>

#include "support/ascii.h"
#include "support/quote.h"

namespace http {
namespace {

// A sixteenth digit is refused even when it is a leading zero: the size line
// is bounded by its length, not by its value, so 15 digits always fit.
constexpr uint8_t kMaxSizeDigits = 15;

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
  if (size_ == 0) {
    state_ = State::kDone;
    return Status::kDone;
  }
  state_ = State::kData;
  return Status::kNeedMore;
}

ChunkedDecoder::Status ChunkedDecoder::FeedData(std::string_view& in) {
  const uint64_t n = std::min<uint64_t>(size_, in.size());
  in.remove_prefix(n);
  size_ -= n;
  if (size_ == 0) state_ = State::kDataCr;
  return Status::kNeedMore;
}

ChunkedDecoder::Status ChunkedDecoder::FeedDataCrlf(std::string_view& in) {
  const char want = state_ == State::kDataCr ? '\r' : '\n';
  if (in.front() != want) return Fail(Cause::kNoDataCrlf);
  in.remove_prefix(1);
  state_ = state_ == State::kDataCr ? State::kDataLf : State::kSize;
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
        s = FeedDataCrlf(in);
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
      return Fail(Cause::kEofInData);
  }
  return Status::kError;
}

std::string ChunkedDecoder::ErrorText() const {
  switch (cause_) {
    case Cause::kNone:
      break;
    case Cause::kTooLarge:
      return "body size exceeds the given limit";
    case Cause::kTooManyDigits:
      return "too large hex number";
    case Cause::kNoDigits:
      return "empty hex number";
    case Cause::kBadSizeByte: {
      std::string out = "unexpected char ";
      support::AppendQuotedChar(out, badByte_);
      out += " at the end of chunk size. Expected ";
      support::AppendQuotedChar(out, expected_);
      return out;
    }
    case Cause::kNoDataCrlf:
      return "cannot find crlf at the end of chunk";
    case Cause::kEofBeforeSize:
      return "EOF";
    case Cause::kEofInSizeEnd: {
      // The byte that could not be read is written as it is, not quoted.
      std::string out = "cannot read '";
      out.push_back(static_cast<char>(badByte_));
      out += "' char at the end of chunk size: unexpected EOF";
      return out;
    }
    case Cause::kEofInData:
      return "unexpected EOF";
  }
  return {};
}

}  // namespace http
