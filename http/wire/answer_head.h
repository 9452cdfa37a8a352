#pragma once
// Reading the answer to a request: a pure function over the bytes received so
// far, with the one field-line rule of every head (ParseFieldLines) and the
// one Content-Length rule (ParseContentLength). The liveness probe takes an
// answer only when this reads it whole.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/wire/head_parser.h"
#include "http/wire/header_field.h"

namespace http {

// Why an answer was refused. Each cause has its own text (AnswerErrorText).
enum class AnswerError {
  kNone,
  kNotHttp,                   // the bytes do not begin with "HTTP/1."
  kBadStatusLine,             // the status line is not "HTTP/1.x NNN reason"
  kInterim,                   // a 1xx status: no answer to the request yet
  kStrayByte,                 // a field line holds a NUL, or a CR not directly before its LF
  kFoldedLine,                // a field line begins with a space or a tab
  kNoColon,                   // a field line has no ':'
  kBadName,                   // a field name is not a token
  kBadValue,                  // a field value holds a control byte other than a tab
  kTransferEncoding,          // a Transfer-Encoding field, whatever its value
  kBadContentLength,          // a Content-Length value that is not 1 to 18 decimal digits
  kConflictingContentLength,  // Content-Length fields with different values
  kNoContentLength,           // none, and the status is not 204 or 304
  kHeadTooLong,               // the head does not end within the limit
  kBodyTooLong,               // head and body together do not fit the limit
  kCount,                     // not a cause: the number of them, which sizes their table
};

// "no HTTP/1.x status line", "bad field name", "head too long" and so on: one
// line without a line feed; "" for kNone.
std::string_view AnswerErrorText(AnswerError error);

struct Answer {
  int status = 0;           // 200 to 599
  std::string_view reason;  // the reason phrase, possibly empty: a view into the input
  size_t headLength = 0;    // the status line, the field lines and the empty line
  uint64_t bodyLength = 0;  // the body's bytes, which follow the head
};

struct AnswerResult {
  HeadStatus status;
  size_t consumed;    // kComplete: head and body (headLength + bodyLength), else 0
  AnswerError cause;  // kNone unless kError
};

// Reads the answer at the start of `in`, the bytes received so far: a status
// line, field lines, an empty line and the body. Lines end in LF with an
// optional CR before it.
// - The status line is "HTTP/1.0" or "HTTP/1.1", a space, a status from 100
//   to 599, a space and a reason phrase of visible bytes, spaces, tabs and
//   bytes above 127 (no control byte, no CR). A 1xx status is refused.
// - The field lines are read by ParseFieldLines and refused for its causes;
//   besides, a value with a control byte other than a tab is refused.
// - An answer with a Transfer-Encoding field is refused. Every Content-Length
//   field must be 1 to 18 decimal digits (ParseContentLength), all the same;
//   a malformed one outranks a conflict. A 204 or 304 answer has no body,
//   whatever Content-Length says; any other needs a Content-Length.
// - Head and body together fit `limit` bytes.
// When more than one cause applies, the first of that list (in the order of
// AnswerError) gives it.
//
// kComplete: `consumed` bytes are the answer (bytes after it are not looked
// at); `answer` is filled, and `fields` and `known` as ParseFieldLines leaves
// them, views into `in`. kPartial: more bytes are needed. kError: bytes no
// answer begins with, reported as soon as they are in: "HTTP/1." at once, the
// status line at its LF, the rest once the head has ended, the head's length
// once `limit` bytes are in. A longer input that begins with the same bytes
// gives the same result. On kPartial and kError `answer`, `fields` and
// `known` are unspecified.
// Allocates nothing except through the growth of `fields`.
[[nodiscard]] AnswerResult ParseAnswer(std::string_view in, size_t limit, Answer& answer,
                                       std::vector<HeaderField>& fields, KnownFields& known);

}  // namespace http
