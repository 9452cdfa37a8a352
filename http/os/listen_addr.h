#pragma once
// Listen-address resolution: the text "host:port" to an IPv4 socket address,
// with the error texts a failed listen prints.

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "http/wire/host_port.h"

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

}  // namespace http
