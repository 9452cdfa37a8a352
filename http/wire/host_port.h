#pragma once
// The pure steps of listen-address resolution: splitting "host:port" and
// reading the port. The resolver calls live in os/listen_addr.h.

#include <cstdint>
#include <string_view>

namespace http {

enum class SplitError {
  kNone,
  kMissingPort,
  kTooManyColons,
  kMissingBracket,
  kUnexpectedOpenBracket,
  kUnexpectedCloseBracket,
};

// "missing port in address" and so on; empty for kNone.
std::string_view SplitErrorText(SplitError error);

struct HostPort {
  SplitError error;
  std::string_view host, port;  // views into the text; the host without brackets
};

// Splits "host:port", "[host]:port" at the last colon. The port starts after
// the last colon; a bracketed host must close right before it; a bare host
// has no colon; no other bracket may appear.
[[nodiscard]] HostPort SplitHostPort(std::string_view text);

enum class PortKind {
  kNumber,       // `number` holds the port
  kServiceName,  // not a number: look it up by name
  kInvalid,      // a number outside 0..65535
};

struct PortText {
  PortKind kind;
  uint16_t number;
};

// Reads a port: an optional sign, then decimal digits, none needed ("", "+"
// and "-" alone give 0). A "-" makes any number but 0 invalid, as does a
// number above 65535, however many digits it has; a non-digit after the sign
// makes the whole text a service name.
[[nodiscard]] PortText ParsePort(std::string_view text);

}  // namespace http
