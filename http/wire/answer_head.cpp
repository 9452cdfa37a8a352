/*
 * Reads an HTTP/1.x answer from the front of a buffer and tells whether all of it, head and body,
 * has arrived. ParseAnswer takes the status line, then the field lines, then the body length the
 * fields give, and the first check that fails decides the cause. No position is kept between
 * calls, so after a partial result the next call reads again from the first byte.
 */
#include "http/wire/answer_head.h"

#include <algorithm>
#include <array>

#include "http/wire/body_framing.h"

namespace http {
namespace {

// Indexed by the value of AnswerError, so the texts must stand in the order of its enumerators. A
// text left out at the end would still compile and read as empty.
constexpr std::array<std::string_view, static_cast<size_t>(AnswerError::kCount)> kAnswerErrorTexts = {
    "",
    "no HTTP/1.x status line",
    "bad status line",
    "an interim answer",
    "bad field line: a NUL or a stray CR",
    "bad field line: folded",
    "bad field line: no colon",
    "bad field name",
    "bad field value",
    "a Transfer-Encoding answer",
    "bad Content-Length",
    "bad Content-Length: conflicting values",
    "no Content-Length",
    "head too long",
    "body too long",
};

constexpr AnswerResult kPartial{HeadStatus::kPartial, 0, AnswerError::kNone};

AnswerResult refused(AnswerError cause) { return {HeadStatus::kError, 0, cause}; }

// Visible bytes, spaces, tabs and bytes above 127: no control byte.
bool isText(std::string_view text) {
  // The cast matters where char is signed: a byte above 127 would be negative there and count as a
  // control byte.
  return std::none_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the status line, the line up to in[lf]; kNone when it is one.
AnswerError readStatusLine(std::string_view in, size_t lf, Answer& answer) {
  // "HTTP/1.1 200 OK\r\n" has lf = 16; dropping the CR leaves 15 bytes, and the reason is "OK".
  const std::string_view line = in.substr(0, lf > 0 && in[lf - 1] == '\r' ? lf - 1 : lf);
  constexpr size_t kReason = 13;  // "HTTP/1.1 200 " comes before the reason
  // The size test comes first because it guards the indexing. The first seven bytes are not looked
  // at: ParseAnswer has matched them. The space after the code is required even when the reason is
  // empty.
  if (line.size() < kReason || (line[7] != '0' && line[7] != '1') || line[8] != ' ' || line[9] < '1' || line[9] > '5' ||
      !isDigit(line[10]) || !isDigit(line[11]) || line[12] != ' ' || !isText(line.substr(kReason))) {
    return AnswerError::kBadStatusLine;
  }
  answer.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  answer.reason = line.substr(kReason);
  return answer.status < 200 ? AnswerError::kInterim : AnswerError::kNone;
}

// The cause of a field line ParseFieldLines refused.
AnswerError fieldLineCause(HeadError cause) {
  switch (cause) {
    case HeadError::kStrayByte:
      return AnswerError::kStrayByte;
    case HeadError::kFoldedLine:
      return AnswerError::kFoldedLine;
    case HeadError::kNoColon:
      return AnswerError::kNoColon;
    default:  // kBadName: ParseFieldLines gives no other
      return AnswerError::kBadName;
  }
}

// Checks the values, then reads what the fields say of the body: its length,
// or why they are refused.
AnswerError readFields(const std::vector<HeaderField>& fields, const KnownFields& known, Answer& answer) {
  for (const HeaderField& f : fields) {
    if (!isText(f.value)) return AnswerError::kBadValue;
  }
  if (known.Has(KnownName::kTransferEncoding)) return AnswerError::kTransferEncoding;
  ContentLengths lengths;
  known.ForEachValue(KnownName::kContentLength, fields, [&lengths](std::string_view value) { lengths.Note(value); });
  if (lengths.malformed) return AnswerError::kBadContentLength;
  if (lengths.conflicting) return AnswerError::kConflictingContentLength;
  // These statuses end with the head, so a valid Content-Length is ignored: a 304 with length 500
  // gets 0. A malformed or conflicting one has been refused above.
  if (answer.status == 204 || answer.status == 304) {
    answer.bodyLength = 0;
  } else if (lengths.valid) {
    answer.bodyLength = lengths.value;
  } else {
    return AnswerError::kNoContentLength;
  }
  return AnswerError::kNone;
}

}  // namespace

std::string_view AnswerErrorText(AnswerError error) { return kAnswerErrorTexts[static_cast<size_t>(error)]; }

AnswerResult ParseAnswer(std::string_view in, size_t limit, Answer& answer, std::vector<HeaderField>& fields,
                         KnownFields& known) {
  constexpr std::string_view kVersion = "HTTP/1.";
  // Compares only the bytes that have arrived: "HTT" may still become an answer, "HTX" is refused
  // at once.
  if (in.substr(0, kVersion.size()) != kVersion.substr(0, std::min(in.size(), kVersion.size()))) {
    return refused(AnswerError::kNotHttp);
  }
  if (in.size() < kVersion.size()) return kPartial;
  // The head is looked for within the limit only: one that ends past it is
  // too long, whatever else is wrong with it.
  const std::string_view head = in.substr(0, limit);
  const bool full = in.size() >= limit;
  const size_t lf = head.find('\n');
  if (lf == std::string_view::npos) return full ? refused(AnswerError::kHeadTooLong) : kPartial;
  if (const AnswerError cause = readStatusLine(head, lf, answer); cause != AnswerError::kNone) return refused(cause);
  const FieldLines lines = ParseFieldLines(head, lf + 1, fields, known);
  if (lines.end == kNoHeadEnd) return full ? refused(AnswerError::kHeadTooLong) : kPartial;
  if (lines.cause != HeadError::kNone) return refused(fieldLineCause(lines.cause));
  if (const AnswerError cause = readFields(fields, known, answer); cause != AnswerError::kNone) return refused(cause);
  answer.headLength = lines.end;
  // The limit covers head and body together: with limit 1000 and a head of 200, a body of 800
  // passes and 801 is refused before it arrives. Subtracting avoids the overflow that adding a
  // huge length could cause.
  if (answer.bodyLength > limit - lines.end) return refused(AnswerError::kBodyTooLong);
  if (in.size() - lines.end < answer.bodyLength) return kPartial;
  // Bytes after the answer are left out of the size.
  return {HeadStatus::kComplete, lines.end + static_cast<size_t>(answer.bodyLength), AnswerError::kNone};
}

}  // namespace http
