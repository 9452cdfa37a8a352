/*
 * Gives GoogleTest a readable form for the http enums and for `Status`. When a comparison fails,
 * GoogleTest makes an unqualified `PrintTo(value, os)` call, and argument-dependent lookup finds
 * the overloads here because they sit in `http`, the namespace of the types they print. The plain
 * enum overloads pass the value to the `name` overload for its type and stream the text that comes
 * back. Nothing is stored between calls, and a test source gets this output only if it includes
 * this header.
 */
#pragma once
// How the tests print the enums they compare, so that a failing comparison
// names the value ("kKeepAlive") instead of showing its bytes. Each switch
// lists every enumerator and has no default: one added without its name here
// fails the build (-Wswitch, an error in our builds).

#include <ostream>
#include <string_view>

#include "http/machine/connection.h"
#include "http/os/accept_policy.h"
#include "http/wire/body_framing.h"
#include "http/wire/chunked.h"
#include "http/wire/head_parser.h"
#include "http/wire/header_field.h"
#include "http/wire/host_port.h"
#include "http/wire/multipart.h"
#include "http/wire/response.h"
#include "http/wire/status.h"

namespace http {
namespace enum_print_detail {

// Overload resolution on the parameter type picks the right `name`, so enums that share an
// enumerator spelling don't clash. The returned view refers to a string literal, which lives for
// the whole program, so a caller may keep it.
inline std::string_view name(HeadStatus v) {
  switch (v) {
    case HeadStatus::kComplete:
      return "kComplete";
    case HeadStatus::kPartial:
      return "kPartial";
    case HeadStatus::kError:
      return "kError";
  }
  // Reached only when the value matches no enumerator, as after a cast from an arbitrary integer.
  // A `default` label would also catch that but would silence -Wswitch for a new enumerator;
  // without this return, such a value would run off the end of a non-void function, which is
  // undefined behaviour.
  return "?";
}
inline std::string_view name(HeadError v) {
  switch (v) {
    case HeadError::kNone:
      return "kNone";
    case HeadError::kNoMethod:
      return "kNoMethod";
    case HeadError::kEmptyUri:
      return "kEmptyUri";
    case HeadError::kNoColon:
      return "kNoColon";
    case HeadError::kFoldedLine:
      return "kFoldedLine";
    case HeadError::kBadName:
      return "kBadName";
    case HeadError::kStrayByte:
      return "kStrayByte";
    // `kCount` is an enumerator like the others to -Wswitch, so it needs a case even if no result
    // is expected to carry it.
    case HeadError::kCount:
      return "kCount";
  }
  return "?";
}
inline std::string_view name(BodyError v) {
  switch (v) {
    case BodyError::kNone:
      return "kNone";
    case BodyError::kTooLarge:
      return "kTooLarge";
    case BodyError::kUnexpectedEof:
      return "kUnexpectedEof";
    case BodyError::kBadContentLength:
      return "kBadContentLength";
    case BodyError::kConflictingContentLength:
      return "kConflictingContentLength";
    case BodyError::kBadTransferEncoding:
      return "kBadTransferEncoding";
    case BodyError::kCount:
      return "kCount";
  }
  return "?";
}
// The enum is nested in a class, so its text leaves out the `BodyFraming::Kind` part: `kNone` here
// reads the same as `kNone` from `HeadError` or `BodyError`. The compared expressions in the
// failure message tell them apart.
inline std::string_view name(BodyFraming::Kind v) {
  switch (v) {
    case BodyFraming::Kind::kNone:
      return "kNone";
    case BodyFraming::Kind::kLength:
      return "kLength";
    case BodyFraming::Kind::kChunked:
      return "kChunked";
    case BodyFraming::Kind::kRefused:
      return "kRefused";
  }
  return "?";
}
inline std::string_view name(ConnectionField v) {
  switch (v) {
    case ConnectionField::kNone:
      return "kNone";
    case ConnectionField::kKeepAlive:
      return "kKeepAlive";
    case ConnectionField::kClose:
      return "kClose";
  }
  return "?";
}
inline std::string_view name(ConnState v) {
  switch (v) {
    case ConnState::kReadingHead:
      return "kReadingHead";
    case ConnState::kReadingBody:
      return "kReadingBody";
    case ConnState::kWaitingToSend:
      return "kWaitingToSend";
    case ConnState::kClosing:
      return "kClosing";
    case ConnState::kClosed:
      return "kClosed";
  }
  return "?";
}
inline std::string_view name(Next v) {
  switch (v) {
    case Next::kRead:
      return "kRead";
    case Next::kSend:
      return "kSend";
    // Prints the same text as `ConnectionField::kClose`, though the two are unrelated types.
    case Next::kClose:
      return "kClose";
  }
  return "?";
}
inline std::string_view name(ChunkedDecoder::Status v) {
  switch (v) {
    case ChunkedDecoder::Status::kNeedMore:
      return "kNeedMore";
    case ChunkedDecoder::Status::kDone:
      return "kDone";
    // A separate type from `HeadStatus`, so its `kError` needs its own overload despite the equal
    // text.
    case ChunkedDecoder::Status::kError:
      return "kError";
  }
  return "?";
}
inline std::string_view name(MultipartCheck::Status v) {
  switch (v) {
    case MultipartCheck::Status::kOk:
      return "kOk";
    case MultipartCheck::Status::kError:
      return "kError";
  }
  return "?";
}
inline std::string_view name(AcceptFailure v) {
  switch (v) {
    case AcceptFailure::kTemporary:
      return "kTemporary";
    case AcceptFailure::kPermanent:
      return "kPermanent";
  }
  return "?";
}
inline std::string_view name(SplitError v) {
  switch (v) {
    case SplitError::kNone:
      return "kNone";
    case SplitError::kMissingPort:
      return "kMissingPort";
    case SplitError::kTooManyColons:
      return "kTooManyColons";
    case SplitError::kMissingBracket:
      return "kMissingBracket";
    case SplitError::kUnexpectedOpenBracket:
      return "kUnexpectedOpenBracket";
    case SplitError::kUnexpectedCloseBracket:
      return "kUnexpectedCloseBracket";
  }
  return "?";
}
inline std::string_view name(PortKind v) {
  switch (v) {
    case PortKind::kNumber:
      return "kNumber";
    case PortKind::kServiceName:
      return "kServiceName";
    case PortKind::kInvalid:
      return "kInvalid";
  }
  return "?";
}

}  // namespace enum_print_detail

// These overloads must stay in `http` itself: inside `enum_print_detail`, argument-dependent
// lookup would miss them. They are `inline` because several test sources may include this header
// and be linked into one program.
inline void PrintTo(HeadStatus v, std::ostream* os) { *os << enum_print_detail::name(v); }
inline void PrintTo(HeadError v, std::ostream* os) { *os << enum_print_detail::name(v); }
inline void PrintTo(BodyError v, std::ostream* os) { *os << enum_print_detail::name(v); }
// Lookup for a nested enum also searches the namespace around its class, so this overload is found
// just as those for the namespace-level enums are.
inline void PrintTo(BodyFraming::Kind v, std::ostream* os) { *os << enum_print_detail::name(v); }
inline void PrintTo(ConnectionField v, std::ostream* os) { *os << enum_print_detail::name(v); }
inline void PrintTo(ConnState v, std::ostream* os) { *os << enum_print_detail::name(v); }
inline void PrintTo(Next v, std::ostream* os) { *os << enum_print_detail::name(v); }
inline void PrintTo(ChunkedDecoder::Status v, std::ostream* os) { *os << enum_print_detail::name(v); }
inline void PrintTo(MultipartCheck::Status v, std::ostream* os) { *os << enum_print_detail::name(v); }
inline void PrintTo(AcceptFailure v, std::ostream* os) { *os << enum_print_detail::name(v); }
inline void PrintTo(SplitError v, std::ostream* os) { *os << enum_print_detail::name(v); }
inline void PrintTo(PortKind v, std::ostream* os) { *os << enum_print_detail::name(v); }
// A known name prints as its text, kCount as "no known name".
inline void PrintTo(KnownName v, std::ostream* os) {
  *os << (v == KnownName::kCount ? std::string_view("no known name") : KnownNameText(v));
}
// `Status` is printed through its own accessors rather than a `name` overload: code, one space,
// then reason. An empty reason would leave the space at the end.
inline void PrintTo(Status v, std::ostream* os) { *os << v.Code() << ' ' << v.Reason(); }

}  // namespace http
