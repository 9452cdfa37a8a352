#pragma once
// multipart/form-data bodies (RFC 2046 section 5.1.1, RFC 7578): the boundary
// from the Content-Type value, and a check of the body as it streams through,
// fed in pieces of any size. Nothing of the body is kept.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// The longest boundary RFC 2046 allows.
inline constexpr size_t kMaxBoundarySize = 70;

// True iff `boundary` is 1 to 70 characters of RFC 2046's bchars (letters,
// digits, space and '()+_,-./:=? ) and does not end in a space.
bool IsValidBoundary(std::string_view boundary);

// The boundary of a Content-Type value whose media type is
// "multipart/form-data" (in any letter case, spaces and tabs around the parts
// ignored) with a `boundary` parameter (name in any case, value a token or a
// quoted string without backslashes) that IsValidBoundary accepts; else "",
// and the body is then no form. The view points into `contentType`.
std::string_view FormDataBoundary(std::string_view contentType);

// Checks one body against the multipart syntax:
//   [preamble CRLF] "--" boundary padding CRLF part
//   *(CRLF "--" boundary padding CRLF part)
//   CRLF "--" boundary "--" padding [CRLF epilogue]
// where padding is spaces and tabs, and a part is header lines ending in CRLF,
// an empty line, and content up to the next CRLF "--" boundary.
// The strictness, chosen to refuse what two readers could take differently:
// - A line that begins with "--" boundary is a delimiter line, also in the
//   preamble and in content; anything after it other than padding and CRLF, or
//   "--" and padding (the close), is refused. Lines begin at the body's start
//   and after CR LF (a lone LF ends no line); the CR LF of the empty line after
//   a part's headers may begin the next delimiter (a part without content).
// - Header lines are a name of visible ASCII characters other than ':', a ':'
//   and a value of any bytes but CR and LF; lines end in CR LF exactly. A line
//   that begins with a space or tab continues the previous field.
// - Every part carries a Content-Disposition field whose type is "form-data"
//   (any letter case); its parameters are not checked.
// - A body with no part, the close delimiter directly after the preamble, is
//   accepted (a form without fields). The epilogue is not looked at.
// Holds the boundary in a fixed array: starting and checking a body allocate
// nothing.
class MultipartCheck {
 public:
  // Begins a body, forgetting the previous one. REQUIRES:
  // IsValidBoundary(boundary); else every Feed and Finish fails, as they do
  // before the first Start.
  void Start(std::string_view boundary);

  enum class Status { kOk, kError };
  // The next piece of the body. After kError, later calls return kError.
  [[nodiscard]] Status Feed(std::string_view piece);
  // The declared length has been read: kOk iff the close delimiter line ended
  // the body or was followed by CR LF.
  [[nodiscard]] Status Finish();

  // "cannot read multipart/form-data body: " and the cause.
  // REQUIRES: the last status was kError.
  std::string ErrorText() const;

 private:
  enum class State : uint8_t {
    kPreamble,       // searching for the first delimiter
    kContent,        // searching for the next delimiter
    kAfterBoundary,  // right after "--" boundary
    kCloseDash,      // after "--" boundary "-"
    kPadding,        // spaces and tabs after a delimiter
    kDelimiterLf,    // CR seen after a delimiter
    kLineStart,      // at the start of a header line or of the empty line
    kName,           // inside a header name
    kDisposition,    // in a Content-Disposition value, matching "form-data"
    kValue,          // inside a header value
    kValueLf,        // CR seen after a header line
    kHeadersLf,      // CR seen at the start of a line: the empty line
    kClosePadding,   // spaces and tabs after the close delimiter
    kCloseLf,        // CR seen after the close delimiter
    kEpilogue,
    kError,
  };
  enum class Cause : uint8_t {
    kNone,
    kBadBoundary,
    kNoFirstBoundary,
    kBadBoundaryLine,
    kBadHeaderLine,
    kNoHeaderEnd,
    kNoFormData,
    kNoCloseBoundary,
    kCount,  // not a cause: the number of them, which sizes their table
  };

  void StepSearch(std::string_view& piece);
  void StepBoundaryLine(std::string_view& piece);
  void StepHeaders(std::string_view& piece);
  void StepLineStart(unsigned char c);
  void StepHeadersEnd(unsigned char c);
  void StepName(unsigned char c);
  void StepDisposition(unsigned char c);
  void StepValue(unsigned char c);
  void StepClose(std::string_view& piece);
  void Fail(Cause cause);
  // Goes to `next` when `c` is `want`, else fails with `cause`.
  void Expect(unsigned char c, unsigned char want, State next, Cause cause);

  // "\r\n--" and the boundary: a delimiter with the CRLF that belongs to it.
  char delimiter_[4 + kMaxBoundarySize] = {};
  uint8_t delimiterSize_ = 0;
  // How many bytes of delimiter_ end the bytes seen so far.
  uint8_t matched_ = 0;
  // kName: how many bytes match "content-disposition", or kNoMatch.
  // kDisposition: how many bytes of the value match "form-data".
  uint8_t matchIndex_ = 0;
  bool partHasHeader_ = false;
  bool partIsFormData_ = false;
  // Not started: fails like a bad boundary.
  State state_ = State::kError;
  Cause cause_ = Cause::kBadBoundary;
};

}  // namespace http
