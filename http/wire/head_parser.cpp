#include "http/wire/head_parser.h"

#include <string.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "support/ascii.h"
#include "support/simd.h"

#if defined(CAS_HAVE_SSE2)
#include <emmintrin.h>
#endif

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

// The length of the empty line ("\n" or "\r\n") at `at`, or 0 when none is
// there yet. The one rule for where a head ends: its first empty line after
// the request line, which empty lines before it do not count as.
size_t emptyLineAt(std::string_view in, size_t at) {
  if (at < in.size() && in[at] == '\n') return 1;
  if (at + 1 < in.size() && in[at] == '\r' && in[at + 1] == '\n') return 2;
  return 0;
}

// Index just past the empty lines at the start of `in`. A CR that ends the
// input may still become one.
size_t skipEmptyLines(std::string_view in) {
  size_t pos = 0;
  while (size_t n = emptyLineAt(in, pos)) pos += n;
  return pos;
}

// Whether a head end lies in `in` past the LF at or after `from`: an LF
// followed by an empty line. REQUIRES: `from` is at or after the request
// line's LF, so that the empty lines skipped before the request line are not
// taken for the end.
bool hasHeadEnd(std::string_view in, size_t from) {
  for (size_t lf = findByte(in, from, in.size(), '\n'); lf != kNotFound; lf = findByte(in, lf + 1, in.size(), '\n')) {
    if (emptyLineAt(in, lf + 1) != 0) return true;
  }
  return false;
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

// The marks among 16 bytes, one bit per byte, the first byte in the lowest
// bit: line feeds, colons, NULs, and every CR but one directly before a line
// feed of the same 16 bytes (a CR in the last byte is marked, since its line
// feed would be in the next block). The CR of a CRLF line end, in nearly
// every line, so costs no mark.
uint32_t marksOf16(const char* bytes) {
#if defined(CAS_HAVE_SSE2)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i lf = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
  // Lane i of lfNext is lane i + 1 of lf; the last lane is 0.
  const __m128i lfNext = _mm_srli_si128(lf, 1);
  const __m128i strayCr = _mm_andnot_si128(lfNext, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
  const __m128i marked = _mm_or_si128(_mm_or_si128(lf, _mm_cmpeq_epi8(v, _mm_set1_epi8(':'))),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()), strayCr));
  return static_cast<uint32_t>(_mm_movemask_epi8(marked));
#else
  uint32_t marks = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    const char c = bytes[i];
    const bool crlf = c == '\r' && i < 15 && bytes[i + 1] == '\n';
    marks |= static_cast<uint32_t>(c == '\n' || c == ':' || c == '\0' || (c == '\r' && !crlf)) << i;
  }
  return marks;
#endif
}

// The marks of `in` from a start on (see marksOf16), in order, found sixteen
// bytes at a time.
class MarkScanner {
 public:
  MarkScanner(std::string_view in, size_t from) : in_(in), block_(from), marks_(marksAt(from)) {}

  // The index of the next mark, or kNotFound.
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
    const size_t n = in_.size() - at;
    char tail[16] = {};
    std::memcpy(tail, in_.data() + at, n);
    return marksOf16(tail) & ((1U << n) - 1);  // the padding's NULs are not the input's
  }

  std::string_view in_;
  size_t block_;    // where the 16 bytes of `marks_` start
  uint32_t marks_;  // the marks of that block not yet given
};

// The cause of a refused field line that begins with `first`: a folded line
// when that is a space or a tab, whatever else is wrong with it, else `other`.
HeadError foldedOr(char first, HeadError other) {
  return first == ' ' || first == '\t' ? HeadError::kFoldedLine : other;
}

// Takes the field line in[pos, lf), not empty, whose first colon is at
// `colon` (kNotFound: none): appends it to `fields`, indexed in `known`, or
// returns why it is refused.
[[gnu::always_inline]] inline HeadError takeFieldLine(std::string_view in, size_t pos, size_t colon, size_t lf,
                                                      std::vector<HeaderField>& fields, KnownFields& known) {
  // The line is not empty, so it has a first byte before its LF. A line that
  // begins with a space or a tab is a folded one, whatever follows; it is told
  // apart only among the refused lines, since its name, if any, is no token.
  if (colon == kNotFound) return foldedOr(in[pos], HeadError::kNoColon);
  const std::string_view name = in.substr(pos, colon - pos);
  // A known name equals a token but for the case of its letters: only the
  // bytes of another need looking at.
  const KnownName k = ClassifyHeaderName(name);
  if (k == KnownName::kCount && !IsFieldName(name)) return foldedOr(in[pos], HeadError::kBadName);
  // Only the space byte is trimmed; a tab belongs to the value. The colon
  // comes before the line's CR, which is no colon.
  const size_t end = contentEnd(in, pos, lf);
  size_t valueStart = colon + 1;
  while (valueStart < end && in[valueStart] == ' ') ++valueStart;
  size_t valueEnd = end;
  while (valueEnd > valueStart && in[valueEnd - 1] == ' ') --valueEnd;
  known.Note(k, fields.size());
  fields.push_back({name, in.substr(valueStart, valueEnd - valueStart)});
  return HeadError::kNone;
}

// The field lines (see ParseFieldLines). One scan finds each line's end, its first colon and any CR or NUL in it;
// each field is indexed in `known` as it is added. The lines after the first
// refused one are only looked through for the end.
//
// Each refusal keeps one reading of the head: a front end that unfolds a line,
// trims a name, or cuts a line at a bare CR or a NUL would otherwise see other
// fields, and frame the body otherwise, than this server does.
//
// The scan is inlined into both its callers, as are the steps it takes per
// line: with a second caller the compiler would call it, and keep the name
// classifier out of line, which costs the request path some forty
// instructions per request.
[[gnu::always_inline]] inline FieldLines scanFieldLines(std::string_view in, size_t pos,
                                                        std::vector<HeaderField>& fields, KnownFields& known) {
  fields.clear();
  known.Clear();
  HeadError cause = HeadError::kNone;
  MarkScanner marks(in, pos);
  size_t colon = kNotFound;  // the first ':' of the line at `pos`
  for (size_t at = marks.Next(); at != kNotFound; at = marks.Next()) {
    const char c = in[at];
    if (c == ':') {
      if (colon == kNotFound) colon = at;
      continue;
    }
    if (c != '\n') {
      // A NUL, or a CR that is not directly before an LF; one that ends the
      // input may still become that.
      if ((c == '\0' || (at + 1 < in.size() && in[at + 1] != '\n')) && cause == HeadError::kNone) {
        cause = HeadError::kStrayByte;
      }
      continue;
    }
    if (const size_t n = emptyLineAt(in, pos); n != 0) return {pos + n, cause};
    if (cause == HeadError::kNone) cause = takeFieldLine(in, pos, colon, at, fields, known);
    pos = at + 1;
    colon = kNotFound;
  }
  return {kNoHeadEnd, HeadError::kNone};
}

}  // namespace

FieldLines ParseFieldLines(std::string_view in, size_t pos, std::vector<HeaderField>& fields, KnownFields& known) {
  return scanFieldLines(in, pos, fields, known);
}

HeadResult ParseRequestHead(std::string_view in, size_t lastLen, RequestHead& head, std::vector<HeaderField>& fields,
                            KnownFields& known) {
  constexpr HeadResult kPartial{HeadStatus::kPartial, 0, HeadError::kNone};
  if (lastLen > in.size()) lastLen = 0;

  // Skipped empty lines belong to the head (they count toward its limit).
  const size_t lineStart = skipEmptyLines(in);
  const size_t requestLf = findByte(in, lineStart, in.size(), '\n');
  if (requestLf == kNotFound) return kPartial;

  // The resume guard: a head the previous call found unfinished is parsed
  // again only once its end has come. An end starting before lastLen - 2
  // would have been seen then ("\n\r\n", the longest form, needs three
  // bytes). A request line that call saw whole was valid, or it would not have
  // answered kPartial; a new one is checked at once, so that a bad request
  // line is refused without waiting for the rest of the head.
  const bool lineIsNew = requestLf >= lastLen;
  if (lastLen != 0 && !hasHeadEnd(in, std::max(requestLf, lastLen >= 2 ? lastLen - 2 : 0))) {
    if (!lineIsNew) return kPartial;
    const HeadError cause = parseRequestLine(in, lineStart, requestLf, head);
    return cause == HeadError::kNone ? kPartial : HeadResult{HeadStatus::kError, 0, cause};
  }

  HeadError cause = parseRequestLine(in, lineStart, requestLf, head);
  if (cause != HeadError::kNone) return {HeadStatus::kError, 0, cause};
  const FieldLines lines = scanFieldLines(in, requestLf + 1, fields, known);
  if (lines.end == kNoHeadEnd) return kPartial;
  if (lines.cause != HeadError::kNone) return {HeadStatus::kError, 0, lines.cause};
  return {HeadStatus::kComplete, lines.end, HeadError::kNone};
}

void NormalizeHeaderName(char* name, size_t size) {
  bool wordStart = true;
  for (size_t i = 0; i < size; ++i) {
    const char c = name[i];
    name[i] = wordStart ? support::AsciiUpper(c) : support::AsciiLower(c);
    wordStart = c == '-';
  }
}

}  // namespace http
