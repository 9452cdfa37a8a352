#pragma once
// The request-head parser: a pure function over the bytes received so far,
// resumable without state of its own.

#include <cstddef>
#include <string_view>
#include <vector>

#include "http/wire/header_field.h"

namespace http {

enum class HeadStatus { kComplete, kPartial, kError };

// Why a head was refused. Every cause is answered 400.
enum class HeadError {
  kNone,
  kNoMethod,    // the request line has no space, or begins with one
  kEmptyUri,    // the request line's last space directly follows its first
  kNoColon,     // a field line has no ':'
  kFoldedLine,  // a field line begins with a space or a tab (a folded line)
  kBadName,     // a field name is empty or holds a byte that is not a token character
  kStrayByte,   // a field line holds a NUL, or a CR not directly before its LF
  kCount,       // not a cause: the number of them, which sizes their tables
};

struct RequestHead {
  std::string_view method, uri;
  bool http11 = false;  // the protocol text is exactly "HTTP/1.1"
};

struct HeadResult {
  HeadStatus status;
  size_t consumed;  // the head's length when kComplete, else 0
  HeadError cause;  // kNone unless kError
};

// Parses the request head at the start of `in`. Lines end in LF with an
// optional CR before it. In the request line a CR anywhere else is an ordinary
// byte; in a field line it is refused, as is a NUL.
//
// kComplete: `consumed` is the length of the head, the skipped empty lines
// before the request line and the final empty line included; `head` and
// `fields` (cleared first, then appended in the order received, duplicates
// kept) are filled with views into `in`, names as received (see
// NormalizeHeaderName), and `known` indexes `fields`.
// kPartial: more bytes are needed; a peer may send nothing but empty lines.
// kError: the request line is malformed, reported as soon as its LF has
// arrived without waiting for the rest of the head; or a field line is,
// reported when the whole head has arrived: it holds a NUL or a CR other than
// the one before its LF (kStrayByte), begins with a space or a tab
// (kFoldedLine), has no colon (kNoColon), or has a name that is not a token
// (kBadName, see IsFieldName). The first such line gives the cause, and within
// a line the first of that list that applies.
// On kPartial and kError `head`, `fields` and `known` are unspecified.
//
// `lastLen` is the length of `in` at the previous kPartial call on the same
// head (0 at the first call), so the scan for the end of the head resumes near
// it instead of at byte 0. REQUIRES: the first `lastLen` bytes are the ones
// that call saw.
//
// The parser knows no size limit: the caller bounds the head by its buffer.
// Allocates nothing except through the growth of `fields`.
[[nodiscard]] HeadResult ParseRequestHead(std::string_view in, size_t lastLen, RequestHead& head,
                                          std::vector<HeaderField>& fields, KnownFields& known);

// The end of a head's field lines, when they have not ended yet.
inline constexpr size_t kNoHeadEnd = static_cast<size_t>(-1);

struct FieldLines {
  size_t end;       // the index just past the empty line that ends them, or kNoHeadEnd
  HeadError cause;  // kNone, or why the first refused field line was refused; kNone when end is kNoHeadEnd
};

// Reads the field lines of a head from `pos` (just past its first line, the
// request line or the status line) up to the empty line that ends them: the
// one field-line rule of every head read. Lines end in LF with an optional CR
// before it. A field line is "name:value": the name a token (see IsFieldName),
// the value with the spaces (not the tabs) around it removed. A line holding
// a NUL or a CR other than the one before its LF is refused (kStrayByte), as
// is one that begins with a space or a tab (kFoldedLine), has no colon
// (kNoColon) or a name that is no token (kBadName); the first refused line
// gives the cause, and within a line the first of that list that applies. The
// lines after it are only looked through for the end.
// `fields` and `known` are cleared, then every accepted field is appended in
// the order received (duplicates kept) as views into `in`, and indexed in
// `known`; when `cause` is not kNone they are unspecified.
// Allocates nothing except through the growth of `fields`.
[[nodiscard]] FieldLines ParseFieldLines(std::string_view in, size_t pos, std::vector<HeaderField>& fields,
                                         KnownFields& known);

// A view of bytes inside the block at `from`, moved onto an identical copy of
// that block at `to`. REQUIRES: `view` lies inside the block (an empty view
// may lie anywhere and stays empty).
inline std::string_view RebaseView(std::string_view view, const char* from, const char* to) {
  if (view.empty()) return {};
  return {to + (view.data() - from), view.size()};
}

// Normalises a header name in place: the first byte and every byte right
// after '-' upper-cased if an ASCII letter, every other ASCII letter
// lower-cased, all other bytes unchanged ("content-TYPE" -> "Content-Type").
void NormalizeHeaderName(char* name, size_t size);

}  // namespace http
