#include "http/wire/head_parser.h"

#include <string.h>

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/ascii.h"

namespace http {
namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);

// Index of the first `c` in in[from, to), or kNotFound.
size_t findByte(std::string_view in, size_t from, size_t to, char c) {
  if (from >= to) return kNotFound;
  const void* p = memchr(in.data() + from, c, to - from);
  return p == nullptr ? kNotFound : static_cast<size_t>(static_cast<const char*>(p) - in.data());
}

// Index of the last `c` in in[from, to), or kNotFound.
size_t findLastByte(std::string_view in, size_t from, size_t to, char c) {
  if (from >= to) return kNotFound;
  const void* p = memrchr(in.data() + from, c, to - from);
  return p == nullptr ? kNotFound : static_cast<size_t>(static_cast<const char*>(p) - in.data());
}

// Index just past the empty lines ("\n" or "\r\n") at the start of `in`. A CR
// that ends the input may still become one.
size_t skipEmptyLines(std::string_view in) {
  size_t pos = 0;
  while (pos < in.size()) {
    if (in[pos] == '\n') {
      pos += 1;
    } else if (in[pos] == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n') {
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

// Index just past the empty line that ends the head, or kNotFound. The head
// ends at the first LF, at or after `from`, that is followed by "\n" or
// "\r\n". REQUIRES: `from` is at or after the request line's LF, so that the
// empty lines skipped before the request line are not taken for the end.
size_t findHeadEnd(std::string_view in, size_t from) {
  size_t lf = findByte(in, from, in.size(), '\n');
  while (lf != kNotFound) {
    size_t next = lf + 1;
    if (next < in.size() && in[next] == '\n') return next + 1;
    if (next + 1 < in.size() && in[next] == '\r' && in[next + 1] == '\n') return next + 2;
    lf = findByte(in, next, in.size(), '\n');
  }
  return kNotFound;
}

// The length of the line in[start, lf) without one CR before its LF.
size_t contentEnd(std::string_view in, size_t start, size_t lf) {
  return (lf > start && in[lf - 1] == '\r') ? lf - 1 : lf;
}

// Parses the request line in[start, lf).
HeadError parseRequestLine(std::string_view in, size_t start, size_t lf, RequestHead& head) {
  size_t end = contentEnd(in, start, lf);
  size_t first = findByte(in, start, end, ' ');
  if (first == kNotFound || first == start) return HeadError::kNoMethod;
  size_t last = findLastByte(in, first, end, ' ');
  head.method = in.substr(start, first - start);
  if (last == first) {
    // Method and URI only: a request of an older version.
    head.uri = in.substr(first + 1, end - first - 1);
    head.http11 = false;
    return HeadError::kNone;
  }
  if (last == first + 1) return HeadError::kEmptyUri;
  head.uri = in.substr(first + 1, last - first - 1);
  head.http11 = in.substr(last + 1, end - last - 1) == "HTTP/1.1";
  return HeadError::kNone;
}

// The line feeds and colons among 16 bytes, one bit per byte, the first byte
// in the lowest bit.
uint32_t marksOf16(const char* bytes) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8(':')));
  return static_cast<uint32_t>(_mm_movemask_epi8(marks));
#else
  uint32_t marks = 0;
  for (uint32_t i = 0; i < 16; ++i) marks |= static_cast<uint32_t>(bytes[i] == '\n' || bytes[i] == ':') << i;
  return marks;
#endif
}

// The line feeds and colons of `in` from a start on, in order, found sixteen
// bytes at a time.
class MarkScanner {
 public:
  MarkScanner(std::string_view in, size_t from) : in_(in), block_(from), marks_(marksAt(from)) {}

  // The index of the next LF or ':', or kNotFound.
  size_t Next() {
    while (marks_ == 0) {
      block_ += 16;
      if (block_ >= in_.size()) return kNotFound;
      marks_ = marksAt(block_);
    }
    const size_t at = block_ + static_cast<size_t>(std::countr_zero(marks_));
    marks_ &= marks_ - 1;
    return at;
  }

 private:
  // The marks of in[at, at + 16), read no further than the end of `in`.
  uint32_t marksAt(size_t at) const {
    if (at >= in_.size()) return 0;
    if (in_.size() - at >= 16) return marksOf16(in_.data() + at);
    char tail[16] = {};  // a zero byte is no mark
    std::memcpy(tail, in_.data() + at, in_.size() - at);
    return marksOf16(tail);
  }

  std::string_view in_;
  size_t block_;    // where the 16 bytes of `marks_` start
  uint32_t marks_;  // the marks of that block not yet given
};

// Parses the field lines from `pos` up to the empty line that ends the head,
// and returns the index just past it, or kNotFound when the head has not
// ended (the fields found so far are then in `fields`). `cause` gets the
// error of the first field line without ':'; the lines after it are only
// looked through for the end. One scan finds each line's end and first colon.
size_t parseFields(std::string_view in, size_t pos, std::vector<HeaderField>& fields, HeadError& cause) {
  MarkScanner marks(in, pos);
  size_t colon = kNotFound;  // the first ':' of the line at `pos`
  for (size_t at = marks.Next(); at != kNotFound; at = marks.Next()) {
    if (in[at] == ':') {
      if (colon == kNotFound) colon = at;
      continue;
    }
    const size_t lf = at;
    const size_t end = contentEnd(in, pos, lf);
    if (end == pos) return lf + 1;
    if (cause == HeadError::kNone) {
      if (colon == kNotFound) {
        cause = HeadError::kNoColon;
      } else {
        // Only the space byte is trimmed; a tab belongs to the value. The
        // colon comes before the line's CR, which is no colon.
        size_t valueStart = colon + 1;
        while (valueStart < end && in[valueStart] == ' ') ++valueStart;
        size_t valueEnd = end;
        while (valueEnd > valueStart && in[valueEnd - 1] == ' ') --valueEnd;
        fields.push_back({in.substr(pos, colon - pos), in.substr(valueStart, valueEnd - valueStart)});
      }
    }
    pos = lf + 1;
    colon = kNotFound;
  }
  return kNotFound;
}

}  // namespace

HeadResult ParseRequestHead(std::string_view in, size_t lastLen, RequestHead& head, std::vector<HeaderField>& fields) {
  constexpr HeadResult kPartial{HeadStatus::kPartial, 0, HeadError::kNone};
  if (lastLen > in.size()) lastLen = 0;

  // Skipped empty lines belong to the head (they count toward its limit).
  size_t lineStart = skipEmptyLines(in);
  size_t requestLf = findByte(in, lineStart, in.size(), '\n');
  if (requestLf == kNotFound) return kPartial;

  HeadError cause = HeadError::kNone;
  if (lastLen == 0) {
    // Seen for the first time: the request line, then the fields and the
    // end in one pass.
    cause = parseRequestLine(in, lineStart, requestLf, head);
    if (cause != HeadError::kNone) return {HeadStatus::kError, 0, cause};
    fields.clear();
    const size_t headEnd = parseFields(in, requestLf + 1, fields, cause);
    if (headEnd == kNotFound) return kPartial;
    if (cause != HeadError::kNone) return {HeadStatus::kError, 0, cause};
    return {HeadStatus::kComplete, headEnd, HeadError::kNone};
  }

  // A head end starting before lastLen - 2 would have been seen by the previous
  // call: "\n\r\n" is the longest form and needs three bytes.
  size_t from = requestLf;
  if (lastLen >= 2 && lastLen - 2 > from) from = lastLen - 2;
  const size_t headEnd = findHeadEnd(in, from);

  if (headEnd == kNotFound) {
    // A request line that the previous call saw whole was valid, or it would
    // not have answered kPartial; a new one is checked now, so that a bad
    // request line is refused without waiting for the rest of the head.
    if (requestLf >= lastLen) {
      cause = parseRequestLine(in, lineStart, requestLf, head);
      if (cause != HeadError::kNone) return {HeadStatus::kError, 0, cause};
    }
    return kPartial;
  }

  cause = parseRequestLine(in, lineStart, requestLf, head);
  if (cause == HeadError::kNone) {
    fields.clear();
    (void)parseFields(in, requestLf + 1, fields, cause);
  }
  if (cause != HeadError::kNone) return {HeadStatus::kError, 0, cause};
  return {HeadStatus::kComplete, headEnd, HeadError::kNone};
}

namespace {

// Each byte as it stands at a word's start (upper case) and elsewhere (lower
// case).
struct CaseTables {
  unsigned char upper[256];
  unsigned char lower[256];
};
constexpr CaseTables kCase = [] {
  CaseTables t{};
  for (int b = 0; b < 256; ++b) {
    t.upper[b] = static_cast<unsigned char>(support::AsciiUpper(static_cast<char>(b)));
    t.lower[b] = support::AsciiLower(static_cast<unsigned char>(b));
  }
  return t;
}();

}  // namespace

void NormalizeHeaderName(char* name, size_t size) {
  bool upper = true;
  for (size_t i = 0; i < size; ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    name[i] = static_cast<char>(upper ? kCase.upper[b] : kCase.lower[b]);
    upper = b == '-';
  }
}

}  // namespace http
