/*
 * Turns a listen text into an IPv4 socket address and its display form, or into a finished error
 * text. The text is split at its last colon, then the port is read as a number or looked up as a
 * tcp service, so a bad port is reported without waiting on the resolver. The host is tried as
 * dotted IPv4, then as an IPv6 literal, and only then as a name. The first step that fails ends
 * the work with its cause. Nothing is kept between calls.
 */
#include "http/listen_addr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <array>
#include <charconv>

#include "support/error.h"

namespace http {
namespace {

// Indexed by the numeric value of SplitError, so the order here must match the enumerators, and a
// new one needs its text at the same position.
constexpr std::array<std::string_view, 6> kSplitErrorTexts = {
    "",
    "missing port in address",
    "too many colons in address",
    "missing ']' in address",
    "unexpected '[' in address",
    "unexpected ']' in address",
};

constexpr std::string_view kPrefix = "listen tcp4: ";

// The prefix is added only here, so a helper's failed result can be returned unchanged by its
// caller.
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

HostPort splitFailure(SplitError error) { return {error, {}, {}}; }

void lowerAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The tcp port of service `name`, or -1. The service database lists names in
// lower case; the name is matched in any case.
int lookupService(std::string_view name) {
  // c_str() ends at the first NUL, so without this check "http\0x" would be looked up as "http".
  if (name.find('\0') != std::string_view::npos) return -1;
  std::string lower(name);
  lowerAscii(lower);
  servent entry;
  servent* found = nullptr;
  // The strings of the entry point into this buffer; only the port number leaves the function, so
  // both may end with it.
  char buffer[4096];
  if (getservbyname_r(lower.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return -1;
  }
  // s_port is an int holding 16 bits in network order, hence the narrowing before the swap.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

std::string formatDisplay(const in_addr* ip, uint16_t port) {
  std::string display;
  if (ip != nullptr) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ip, text, sizeof text);
    display = text;
  }
  // A port has at most five digits, so to_chars cannot run out of room and `ec` needs no check.
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  display.push_back(':');
  display.append(digits, end);
  return display;
}

// An IPv6 literal, with an optional zone after '%'. Sets `ip` and returns true
// when it stands for an IPv4 address: IPv4-mapped, or "::" for all
// interfaces. Sets `isIpv6` when the text is an IPv6 literal at all.
bool ipv4FromIpv6(const std::string& host, in_addr& ip, bool& isIpv6) {
  // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1"; without a '%', find gives npos
  // and the whole text is kept.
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
  // One socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, which must be read before another call can change
    // it.
    std::string cause = rc == EAI_SYSTEM ? support::ErrnoText(errno) : std::string(gai_strerror(rc));
    lowerAscii(cause);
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
  // Only `ok` counts here: the address went out through `ip`, and the caller builds the display
  // text.
  return {true, {}, {}};
}

}  // namespace

std::string_view SplitErrorText(SplitError error) { return kSplitErrorTexts[static_cast<size_t>(error)]; }

HostPort SplitHostPort(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  size_t colon = text.rfind(':');
  if (colon == npos) return splitFailure(SplitError::kMissingPort);

  std::string_view host;
  size_t noOpenFrom = 0, noCloseFrom = 0;  // where no further bracket may appear
  // A colon was found, so the text is not empty and text[0] exists.
  if (text[0] == '[') {
    size_t close = text.find(']');
    if (close == npos) return splitFailure(SplitError::kMissingBracket);
    // "[::1]" has its last colon inside the brackets and nothing after them: missing port. In
    // "[::1]:80:90" the ']' is at 4 and the last colon at 8, with a colon at 5: too many colons.
    if (close + 1 != colon) {
      // Either nothing follows ']', or what follows is not the last colon.
      bool colonNext = close + 1 < text.size() && text[close + 1] == ':';
      return splitFailure(colonNext ? SplitError::kTooManyColons : SplitError::kMissingPort);
    }
    host = text.substr(1, close - 1);
    // The searches below skip the enclosing pair: "[a[b]:80" still fails on its second '[', and
    // "[a]:8]" on its last ']'. For a bare host both start at 0, so any bracket fails.
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != npos) return splitFailure(SplitError::kTooManyColons);
  }
  if (text.find('[', noOpenFrom) != npos) return splitFailure(SplitError::kUnexpectedOpenBracket);
  if (text.find(']', noCloseFrom) != npos) return splitFailure(SplitError::kUnexpectedCloseBracket);
  return {SplitError::kNone, host, text.substr(colon + 1)};
}

PortText ParsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Saturates: past 65535 the value only needs to stay invalid.
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {PortKind::kServiceName, 0};
    // The value stops at 655359 at most, well within 32 bits. The scan still runs to the end,
    // because a later non-digit decides the kind: "99999x" is a service name, not an invalid
    // number.
    if (value <= 65535) value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535 || (negative && value != 0)) return {PortKind::kInvalid, 0};
  return {PortKind::kNumber, static_cast<uint16_t>(value)};
}

ResolveResult ResolveListenAddr(std::string_view text) {
  std::string_view hostText, portText;
  // An empty text would fail the split for want of a colon; skipped, it leaves both views empty,
  // which gives port 0 on all interfaces.
  if (!text.empty()) {
    HostPort split = SplitHostPort(text);
    if (split.error != SplitError::kNone) return addressFailure(text, SplitErrorText(split.error));
    hostText = split.host;
    portText = split.port;
  }

  // The port is checked before the host is resolved.
  uint16_t port = 0;
  PortText parsed = ParsePort(portText);
  switch (parsed.kind) {
    case PortKind::kNumber:
      port = parsed.number;
      break;
    case PortKind::kInvalid:
      return addressFailure(portText, "invalid port");
    case PortKind::kServiceName: {
      // ParsePort strips a sign only from its own copy of the view, so the name is looked up as
      // written, sign included.
      int found = lookupService(portText);
      if (found < 0) {
        std::string name = "tcp/";
        name.append(portText);
        return lookupFailure(name, "unknown port");
      }
      port = static_cast<uint16_t>(found);
      break;
    }
  }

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

  std::string host(hostText);
  // The C calls below would see only the part before a NUL and could resolve a different host, so
  // such a name is reported as unknown.
  if (host.find('\0') != std::string::npos) {
    std::string cause = gai_strerror(EAI_NONAME);
    lowerAscii(cause);
    return lookupFailure(host, cause);
  }
  // Set by ipv4FromIpv6 in the chain below, so its test must follow that call. It keeps an IPv6
  // literal with no IPv4 meaning, such as "[::1]", from reaching the resolver.
  bool isIpv6 = false;
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) {
    // A dotted IPv4 address.
  } else if (ipv4FromIpv6(host, addr.sin_addr, isIpv6)) {
    // IPv4-mapped, or "::".
  } else if (isIpv6) {
    return addressFailure(host, "no suitable address found");
  } else {
    ResolveResult looked = lookupHost(host, addr.sin_addr);
    if (!looked.ok) return looked;
  }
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
