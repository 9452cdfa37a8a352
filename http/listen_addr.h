#pragma once
// Listen-address resolution: the text "host:port" to an IPv4 socket address,
// with the error texts a failed listen prints.

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

struct ListenAddr {
  sockaddr_in addr;
  // "ip:port" as error texts print it; the ip part is empty for an empty host
  // (":80").
  std::string display;
};

struct ResolveResult {
  bool ok;
  ListenAddr addr;
  // When !ok, the whole error text, such as
  // "listen tcp4: address 127.0.0.1: missing port in address".
  std::string error;
};

// Resolves `text`: host, ":" and port. The host is empty (all interfaces), a
// dotted IPv4 address, an IPv6 address in brackets that is IPv4-mapped or "::"
// (all interfaces), or a host name of which the resolver's first IPv4 address
// is taken. The port is a number (ParsePort) or a service name looked up in
// the service database for tcp. An empty text means all interfaces and port 0.
// Uses the resolver and the service database, so it may block.
[[nodiscard]] ResolveResult ResolveListenAddr(std::string_view text);

// "ip:port" of an IPv4 socket address, as diagnostics print it.
std::string AddressText(const sockaddr_in& addr);
// "ip:port" of the local end of socket `fd`.
std::string LocalAddressText(int fd);

// --- The pure steps of ResolveListenAddr, exposed for tests. ---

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
