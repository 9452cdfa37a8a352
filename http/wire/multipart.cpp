#include "http/wire/multipart.h"

#include <cstring>
#include <iterator>

#include "http/wire/header_field.h"
#include "support/ascii.h"

namespace http {
namespace {

constexpr std::string_view kDispositionName = "content-disposition";
constexpr std::string_view kFormData = "form-data";
// Lies above any count of matched bytes (the longer text has 19), so it cannot be taken for a
// partial match.
constexpr uint8_t kNoMatch = 0xff;

bool isBoundaryChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminator of its string, so a zero byte has to be ruled out separately.
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t'; }

// Field names are visible ASCII other than ':' (RFC 5322).
bool isNameChar(unsigned char c) { return c > ' ' && c < 0x7f && c != ':'; }

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// One "name=value" parameter taken from the front of a parameter list.
struct Param {
  std::string_view name, value;
  bool ok;  // false: the list is malformed from here on
};

// REQUIRES: `rest` starts right after a ';'. Leaves `rest` after the next ';'
// or empty.
Param nextParam(std::string_view& rest) {
  Param p{{}, {}, true};
  const size_t nameEnd = rest.find_first_of("=;");
  p.name = trimSpaces(rest.substr(0, nameEnd));
  // A parameter without "=" is accepted with an empty value: in "a; boundary=x" the first call
  // gives the name "a" and leaves " boundary=x".
  if (nameEnd == std::string_view::npos || rest[nameEnd] == ';') {
    rest.remove_prefix(nameEnd == std::string_view::npos ? rest.size() : nameEnd + 1);
    return p;
  }
  rest.remove_prefix(nameEnd + 1);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '"') {
    // A quoted string runs to the first '"' not escaped by a backslash.
    size_t i = 1;
    while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
    // A backslash moves i by two and may carry it past the end, hence ">=". Either way the closing
    // quote was not found.
    if (i >= rest.size()) return {{}, {}, false};
    p.value = rest.substr(1, i - 1);
    rest.remove_prefix(i + 1);
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    // Only another parameter may follow a closing quote, so a value such as "ab"c makes the list
    // malformed.
    if (!rest.empty() && rest.front() != ';') return {{}, {}, false};
    if (!rest.empty()) rest.remove_prefix(1);
    return p;
  }
  const size_t valueEnd = rest.find(';');
  p.value = trimSpaces(rest.substr(0, valueEnd));
  rest.remove_prefix(valueEnd == std::string_view::npos ? rest.size() : valueEnd + 1);
  return p;
}

}  // namespace

bool IsValidBoundary(std::string_view boundary) {
  if (boundary.empty() || boundary.size() > kMaxBoundarySize || boundary.back() == ' ') return false;
  for (char c : boundary) {
    if (!isBoundaryChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string_view FormDataBoundary(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  if (!HeaderNameEquals(trimSpaces(contentType.substr(0, semi)), "multipart/form-data")) return {};
  if (semi == std::string_view::npos) return {};
  std::string_view rest = contentType.substr(semi + 1);
  while (!rest.empty()) {
    const Param p = nextParam(rest);
    if (!p.ok) return {};
    // The first boundary parameter decides; a quoted one with escapes is not
    // taken apart, since no boundary character needs one.
    if (HeaderNameEquals(p.name, "boundary")) return IsValidBoundary(p.value) ? p.value : std::string_view();
  }
  return {};
}

void MultipartCheck::Start(std::string_view boundary) {
  *this = MultipartCheck();
  // The reset has already put the state at kError with the cause kBadBoundary, so returning here
  // makes Feed and Finish fail. The check also bounds the copy below: at most 70 bytes after the
  // four of the prefix, which fits delimiter_ and keeps the size within a uint8_t.
  if (!IsValidBoundary(boundary)) return;
  state_ = State::kPreamble;
  cause_ = Cause::kNone;
  std::memcpy(delimiter_, "\r\n--", 4);
  std::memcpy(delimiter_ + 4, boundary.data(), boundary.size());
  delimiterSize_ = static_cast<uint8_t>(4 + boundary.size());
  // The body's start counts as a line start: the first delimiter may come
  // without a CRLF before it.
  matched_ = 2;
}

// Feed takes no step and Finish calls no Fail once the state is kError, so the first cause
// recorded stays until the next Start.
void MultipartCheck::Fail(Cause cause) {
  state_ = State::kError;
  cause_ = cause;
}

void MultipartCheck::Expect(unsigned char c, unsigned char want, State next, Cause cause) {
  if (c == want) {
    state_ = next;
  } else {
    Fail(cause);
  }
}

// Finds the next delimiter. Its CRLF is the only CR in it (boundary bytes have
// none), so after a mismatch the match restarts at 1 if the byte is a CR, else
// at 0, and a CR-free run is skipped whole.
void MultipartCheck::StepSearch(std::string_view& piece) {
  while (!piece.empty()) {
    if (matched_ == 0) {
      const size_t cr = piece.find('\r');
      if (cr == std::string_view::npos) {
        piece = {};
        return;
      }
      piece.remove_prefix(cr + 1);
      matched_ = 1;
      continue;
    }
    const char c = piece.front();
    piece.remove_prefix(1);
    if (c != delimiter_[matched_]) {
      // The mismatching byte may itself begin a delimiter. In "\r\r\n--" the second CR fails
      // against the LF but counts as the first matched byte, so the delimiter is still found.
      matched_ = c == '\r' ? 1 : 0;
    } else if (++matched_ == delimiterSize_) {
      matched_ = 0;
      state_ = State::kAfterBoundary;
      return;
    }
  }
}

void MultipartCheck::StepBoundaryLine(std::string_view& piece) {
  const auto c = static_cast<unsigned char>(piece.front());
  piece.remove_prefix(1);
  switch (state_) {
    case State::kAfterBoundary:
      if (c == '-') {
        state_ = State::kCloseDash;
        return;
      }
      [[fallthrough]];
    case State::kPadding:
      if (isSpace(c)) {
        state_ = State::kPadding;
      } else if (c == '\r') {
        state_ = State::kDelimiterLf;
      } else {
        Fail(Cause::kBadBoundaryLine);
      }
      return;
    case State::kCloseDash:
      Expect(c, '-', State::kClosePadding, Cause::kBadBoundaryLine);
      return;
    case State::kDelimiterLf:
      if (c != '\n') {
        Fail(Cause::kBadBoundaryLine);
        return;
      }
      state_ = State::kLineStart;
      partHasHeader_ = false;
      partIsFormData_ = false;
      return;
    default:
      return;
  }
}

void MultipartCheck::StepName(unsigned char c) {
  if (c == ':') {
    partHasHeader_ = true;
    // The count equals the full size only when the whole name matched: a shorter name leaves it
    // lower, and a longer one turns it into kNoMatch at its twentieth byte. It is then zeroed
    // because StepDisposition counts from the start of the value.
    const bool disposition = matchIndex_ == kDispositionName.size();
    matchIndex_ = 0;
    state_ = disposition ? State::kDisposition : State::kValue;
    return;
  }
  if (!isNameChar(c)) {
    Fail(Cause::kBadHeaderLine);
    return;
  }
  if (matchIndex_ == kNoMatch) return;
  if (matchIndex_ < kDispositionName.size() &&
      support::AsciiLower(c) == static_cast<unsigned char>(kDispositionName[matchIndex_])) {
    ++matchIndex_;
  } else {
    matchIndex_ = kNoMatch;
  }
}

// The disposition type is the value's first token: "form-data" followed by a
// parameter, a space or the line end.
void MultipartCheck::StepDisposition(unsigned char c) {
  // Blanks are skipped only before the type begins; one inside "form-data" is a mismatch.
  if (matchIndex_ == 0 && isSpace(c)) return;
  if (matchIndex_ < kFormData.size()) {
    if (support::AsciiLower(c) == static_cast<unsigned char>(kFormData[matchIndex_])) {
      ++matchIndex_;
      return;
    }
  } else if (c == ';' || c == '\r' || isSpace(c)) {
    partIsFormData_ = true;
  }
  // The byte that settles the match still belongs to the value, so it goes through StepValue as
  // well. Without that, a CR right after "form-data" would be lost as the start of the line end.
  state_ = State::kValue;
  StepValue(c);
}

void MultipartCheck::StepValue(unsigned char c) {
  if (c == '\r') {
    state_ = State::kValueLf;
  } else if (c == '\n') {
    Fail(Cause::kBadHeaderLine);
  }
}

// The first byte of a line of a part's head: the CR of the empty line that
// ends it, a name's first byte, or a space that continues the previous field.
void MultipartCheck::StepLineStart(unsigned char c) {
  if (c == '\r') {
    state_ = State::kHeadersLf;
  } else if (isSpace(c) && partHasHeader_) {
    state_ = State::kValue;  // continues the previous field
  } else if (isNameChar(c)) {
    state_ = State::kName;
    matchIndex_ = support::AsciiLower(c) == kDispositionName[0] ? 1 : kNoMatch;
  } else {
    Fail(Cause::kBadHeaderLine);
  }
}

// The LF of the empty line that ends a part's head, which must have said it
// is form data.
void MultipartCheck::StepHeadersEnd(unsigned char c) {
  if (c != '\n') {
    Fail(Cause::kBadHeaderLine);
  } else if (!partIsFormData_) {
    Fail(Cause::kNoFormData);
  } else {
    // The empty line's CRLF may be the one that begins the next delimiter
    // (a part without content).
    state_ = State::kContent;
    matched_ = 2;
  }
}

void MultipartCheck::StepHeaders(std::string_view& piece) {
  const auto c = static_cast<unsigned char>(piece.front());
  piece.remove_prefix(1);
  switch (state_) {
    case State::kLineStart:
      StepLineStart(c);
      return;
    case State::kName:
      StepName(c);
      return;
    case State::kDisposition:
      StepDisposition(c);
      return;
    case State::kValue:
      StepValue(c);
      return;
    case State::kValueLf:
      Expect(c, '\n', State::kLineStart, Cause::kBadHeaderLine);
      return;
    case State::kHeadersLf:
      StepHeadersEnd(c);
      return;
    default:
      return;
  }
}

void MultipartCheck::StepClose(std::string_view& piece) {
  if (state_ == State::kEpilogue) {
    piece = {};
    return;
  }
  const auto c = static_cast<unsigned char>(piece.front());
  piece.remove_prefix(1);
  if (state_ == State::kClosePadding && isSpace(c)) return;
  if (state_ == State::kClosePadding) {
    Expect(c, '\r', State::kCloseLf, Cause::kBadBoundaryLine);
  } else {
    Expect(c, '\n', State::kEpilogue, Cause::kBadBoundaryLine);
  }
}

MultipartCheck::Status MultipartCheck::Feed(std::string_view piece) {
  // Each step takes at least one byte from a piece that is not empty, so the loop ends. After an
  // error the rest of the piece is left unread.
  while (!piece.empty() && state_ != State::kError) {
    switch (state_) {
      case State::kPreamble:
      case State::kContent:
        StepSearch(piece);
        break;
      case State::kAfterBoundary:
      case State::kCloseDash:
      case State::kPadding:
      case State::kDelimiterLf:
        StepBoundaryLine(piece);
        break;
      case State::kLineStart:
      case State::kName:
      case State::kDisposition:
      case State::kValue:
      case State::kValueLf:
      case State::kHeadersLf:
        StepHeaders(piece);
        break;
      case State::kClosePadding:
      case State::kCloseLf:
      case State::kEpilogue:
        StepClose(piece);
        break;
      case State::kError:
        break;
    }
  }
  return state_ == State::kError ? Status::kError : Status::kOk;
}

MultipartCheck::Status MultipartCheck::Finish() {
  switch (state_) {
    // The close delimiter needs no line end, so a body of just "--", boundary and "--" passes. A
    // CR without its LF stops in kCloseLf and is refused.
    case State::kClosePadding:
    case State::kEpilogue:
      return Status::kOk;
    case State::kError:
      return Status::kError;
    case State::kPreamble:
      Fail(Cause::kNoFirstBoundary);
      break;
    case State::kContent:
    case State::kAfterBoundary:
    case State::kCloseDash:
    case State::kPadding:
    case State::kDelimiterLf:
      // Every state here lies after a first delimiter and outside a part's headers: the body
      // stopped in content or within a delimiter line.
      Fail(Cause::kNoCloseBoundary);
      break;
    case State::kLineStart:
    case State::kName:
    case State::kDisposition:
    case State::kValue:
    case State::kValueLf:
    case State::kHeadersLf:
      Fail(Cause::kNoHeaderEnd);
      break;
    case State::kCloseLf:
      Fail(Cause::kBadBoundaryLine);
      break;
  }
  return Status::kError;
}

std::string MultipartCheck::ErrorText() const {
  // One text per cause, in the order of Cause.
  static constexpr std::string_view kCauseTexts[] = {
      "",
      "invalid boundary",
      "no boundary line before the end of the body",
      "malformed boundary line",
      "malformed part header line",
      "part header not ended by an empty line",
      "part without Content-Disposition form-data",
      "body ends before the closing boundary line",
  };
  // Breaks the build when a cause is added without its text; the order still has to be kept by
  // hand.
  static_assert(std::size(kCauseTexts) == static_cast<size_t>(Cause::kCount));
  std::string out = "cannot read multipart/form-data body: ";
  out += kCauseTexts[static_cast<size_t>(cause_)];
  return out;
}

}  // namespace http
