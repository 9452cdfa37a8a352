#include "http/os/listen_addr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include "support/ascii.h"
#include "support/error.h"

namespace http {
namespace {

constexpr std::string_view kPrefix = "listen tcp4: ";

ResolveResult failure(std::string_view reason) {
  std::string error(kPrefix);
  error.append(reason);
  return {false, {}, std::move(error)};
}

// "address <part>: <cause>"
ResolveResult addressFailure(std::string_view part, std::string_view cause) {
  std::string reason = "address ";
  reason.append(part).append(": ").append(cause);
  return failure(reason);
}

// "lookup <name>: <cause>"
ResolveResult lookupFailure(std::string_view name, std::string_view cause) {
  std::string reason = "lookup ";
  reason.append(name).append(": ").append(cause);
  return failure(reason);
}

// The tcp port of service `name`, or -1. The service database lists names in
// lower case; the name is matched in any case.
int lookupService(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return -1;
  std::string lower(name);
  support::LowerAsciiInPlace(lower);
  servent entry;
  servent* found = nullptr;
  char buffer[4096];
  if (getservbyname_r(lower.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return -1;
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

std::string formatDisplay(const in_addr* ip, uint16_t port) {
  std::string display;
  if (ip != nullptr) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ip, text, sizeof text);
    display = text;
  }
  display.push_back(':');
  support::AppendDecimal(display, port);
  return display;
}

// An IPv6 literal, with an optional zone after '%'. Sets `ip` and returns true
// when it stands for an IPv4 address: IPv4-mapped, or "::" for all
// interfaces. Sets `isIpv6` when the text is an IPv6 literal at all.
bool ipv4FromIpv6(const std::string& host, in_addr& ip, bool& isIpv6) {
  std::string bare = host.substr(0, host.find('%'));
  in6_addr ip6;
  isIpv6 = inet_pton(AF_INET6, bare.c_str(), &ip6) == 1;
  if (!isIpv6) return false;
  if (IN6_IS_ADDR_UNSPECIFIED(&ip6)) {
    ip.s_addr = htonl(INADDR_ANY);
    return true;
  }
  if (IN6_IS_ADDR_V4MAPPED(&ip6)) {
    memcpy(&ip.s_addr, &ip6.s6_addr[12], 4);
    return true;
  }
  return false;
}

// The host's first IPv4 address from the resolver. Looks up all families so
// that a host with only IPv6 addresses is told apart from an unknown one.
ResolveResult lookupHost(const std::string& host, in_addr& ip) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string cause = rc == EAI_SYSTEM ? support::ErrnoText(errno) : std::string(gai_strerror(rc));
    support::LowerAsciiInPlace(cause);
    return lookupFailure(host, cause);
  }
  bool found = false;
  for (const addrinfo* ai = list; ai != nullptr && !found; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      ip = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      found = true;
    } else if (ai->ai_family == AF_INET6) {
      const in6_addr& ip6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&ip6)) {
        memcpy(&ip.s_addr, &ip6.s6_addr[12], 4);
        found = true;
      }
    }
  }
  freeaddrinfo(list);
  if (!found) return addressFailure(host, "no suitable address found");
  return {true, {}, {}};
}

// The first stage: the port, a number or a service name. It is checked
// before the host is resolved.
ResolveResult resolvePort(std::string_view portText, uint16_t& port) {
  const PortText parsed = ParsePort(portText);
  switch (parsed.kind) {
    case PortKind::kNumber:
      port = parsed.number;
      return {true, {}, {}};
    case PortKind::kInvalid:
      return addressFailure(portText, "invalid port");
    case PortKind::kServiceName:
      break;
  }
  const int found = lookupService(portText);
  if (found < 0) {
    std::string name = "tcp/";
    name.append(portText);
    return lookupFailure(name, "unknown port");
  }
  port = static_cast<uint16_t>(found);
  return {true, {}, {}};
}

// The second stage: the host, not empty. A dotted IPv4 address, an
// IPv4-mapped one and "::" need no lookup; another IPv6 address has no IPv4
// address to listen on.
ResolveResult resolveHost(std::string_view hostText, in_addr& ip) {
  std::string host(hostText);
  if (host.find('\0') != std::string::npos) {
    std::string cause = gai_strerror(EAI_NONAME);
    support::LowerAsciiInPlace(cause);
    return lookupFailure(host, cause);
  }
  bool isIpv6 = false;
  if (inet_pton(AF_INET, host.c_str(), &ip) == 1 || ipv4FromIpv6(host, ip, isIpv6)) return {true, {}, {}};
  if (isIpv6) return addressFailure(host, "no suitable address found");
  return lookupHost(host, ip);
}

}  // namespace

ResolveResult ResolveListenAddr(std::string_view text) {
  std::string_view hostText, portText;
  if (!text.empty()) {
    HostPort split = SplitHostPort(text);
    if (split.error != SplitError::kNone) return addressFailure(text, SplitErrorText(split.error));
    hostText = split.host;
    portText = split.port;
  }
  uint16_t port = 0;
  if (ResolveResult r = resolvePort(portText, port); !r.ok) return r;

  ResolveResult result{true, {}, {}};
  sockaddr_in& addr = result.addr.addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (hostText.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    result.addr.display = formatDisplay(nullptr, port);
    return result;
  }
  if (ResolveResult r = resolveHost(hostText, addr.sin_addr); !r.ok) return r;
  result.addr.display = formatDisplay(&addr.sin_addr, port);
  return result;
}

std::string AddressText(const sockaddr_in& addr) { return formatDisplay(&addr.sin_addr, ntohs(addr.sin_port)); }

std::string LocalAddressText(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  return AddressText(local);
}

}  // namespace http
