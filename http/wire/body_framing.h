#pragma once
// Request-body framing: from the parsed head, where the body ends and how it is
// read (not at all, a declared length, or chunked), decided before any body
// byte is read. The next request on the connection begins where the body ends,
// so every rule here errs towards refusing a request whose framing is unclear.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "http/wire/header_field.h"

namespace http {

// Why a body was refused. Each cause has its own text (BodyErrorText).
enum class BodyError {
  kNone,
  kTooLarge,                  // declared length or chunked running total above the limit
  kUnexpectedEof,             // the peer closed before the declared length was read
  kBadContentLength,          // a Content-Length value that is not 1 to 18 decimal digits
  kConflictingContentLength,  // several Content-Length fields with different values
  kBadTransferEncoding,       // Transfer-Encoding fields that together are not exactly "chunked"
  kCount,                     // not a cause: the number of them, which sizes their table
};

// "body size exceeds the given limit", "unexpected EOF", and texts of our own
// for the Content-Length and Transfer-Encoding causes; "" for kNone.
std::string_view BodyErrorText(BodyError error);

// The value of a Content-Length field, or nothing when it is not 1 to 18
// decimal digits (no sign, no spaces, no list): the one Content-Length rule,
// of requests and of answers alike.
[[nodiscard]] std::optional<uint64_t> ParseContentLength(std::string_view value);

// What all the Content-Length fields of a head say together, noted one by
// one: each must be a valid value (ParseContentLength) and all must agree,
// since two readers could each pick a different one. A malformed value
// outranks a conflict, whatever the order of the fields.
struct ContentLengths {
  bool any = false;          // a Content-Length field, valid or not
  bool malformed = false;    // one that is not a valid value
  bool conflicting = false;  // two valid ones that differ
  bool valid = false;        // a valid one, whose value is `value`
  uint64_t value = 0;

  void Note(std::string_view fieldValue) {
    any = true;
    const std::optional<uint64_t> n = ParseContentLength(fieldValue);
    if (!n) {
      malformed = true;
    } else if (valid && *n != value) {
      conflicting = true;
    } else {
      value = *n;
      valid = true;
    }
  }
};

struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked, kRefused };
  Kind kind = Kind::kNone;
  // kLength: the number of body bytes that follow the head (at least 1).
  uint64_t length = 0;
  // kLength only: when not empty, the body is a multipart/form-data form with
  // this boundary (1 to 70 valid boundary bytes) and is checked with
  // MultipartCheck. Points into the Content-Type field's value.
  std::string_view boundary;
  // False for "GET" and "HEAD" (case-sensitive): their body is framed like any
  // other, then discarded without being checked as a form.
  bool passToEntry = true;
  // Send "HTTP/1.1 100 Continue\r\n\r\n" right after the head, before reading
  // the body: the method is not "GET"/"HEAD" and the first Expect field is
  // exactly "100-continue", whatever the framing (an empty body included; a
  // refusal comes after the interim answer).
  bool expectContinue = false;
  // Both Transfer-Encoding and Content-Length were sent: the body is chunked,
  // and the connection is closed after the response, since a peer on the path
  // may have framed the request by its Content-Length.
  bool closeAfter = false;
  // kRefused: why. Answer 400 and close the connection, reading no body byte.
  BodyError error = BodyError::kNone;
};

// Decides the framing of a request's body from its method and header fields
// (names as received, values trimmed by the head parser).
// - Transfer-Encoding fields make the body chunked, whatever Content-Length
//   says, when together (their comma-separated lists joined, spaces and tabs
//   around each element ignored) they name exactly one coding, "chunked" in
//   any case; any other coding, list or empty value is refused.
// - Else Content-Length gives the length; 0 is no body.
// - Every Content-Length field must be 1 to 18 decimal digits, and all must
//   have the same value (checked also when the body is chunked).
// - A declared length above `limit` is refused.
// `known` indexes `fields`; without it they are indexed first.
// The views in the result point into `fields`' values.
[[nodiscard]] BodyFraming DecideBodyFraming(std::string_view method, const std::vector<HeaderField>& fields,
                                            const KnownFields& known, uint64_t limit);
[[nodiscard]] BodyFraming DecideBodyFraming(std::string_view method, const std::vector<HeaderField>& fields,
                                            uint64_t limit);

}  // namespace http
