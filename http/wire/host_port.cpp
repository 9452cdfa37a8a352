/*
 * Splits an address into host and port text and reads a port text as a number or a service name.
 * SplitHostPort stops at the first rule broken and reports it as a SplitError, which
 * SplitErrorText turns into words. ParsePort works on its own and can take the port view a
 * successful split returns.
 */
#include "http/wire/host_port.h"

#include <array>

namespace http {
namespace {

// Indexed by the numeric value of SplitError, so the entries must keep the order of its
// enumerators.
constexpr std::array<std::string_view, 6> kSplitErrorTexts = {
    "",
    "missing port in address",
    "too many colons in address",
    "missing ']' in address",
    "unexpected '[' in address",
    "unexpected ']' in address",
};

HostPort splitFailure(SplitError error) { return {error, {}, {}}; }

}  // namespace

std::string_view SplitErrorText(SplitError error) { return kSplitErrorTexts[static_cast<size_t>(error)]; }

HostPort SplitHostPort(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  size_t colon = text.rfind(':');
  if (colon == npos) return splitFailure(SplitError::kMissingPort);

  std::string_view host;
  size_t noOpenFrom = 0, noCloseFrom = 0;  // where no further bracket may appear
  // A colon was found, so the text has a first byte. In "[::1]:80" the "]" is at 4 and the last
  // colon at 5, which leaves the host "::1".
  if (text[0] == '[') {
    size_t close = text.find(']');
    if (close == npos) return splitFailure(SplitError::kMissingBracket);
    if (close + 1 != colon) {
      // Either nothing follows ']', or what follows is not the last colon.
      bool colonNext = close + 1 < text.size() && text[close + 1] == ':';
      return splitFailure(colonNext ? SplitError::kTooManyColons : SplitError::kMissingPort);
    }
    host = text.substr(1, close - 1);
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
    // The value stops growing once above 65535, so it reaches 655359 at most and cannot overflow.
    // Later bytes are still checked: "99999x" is a service name.
    if (value <= 65535) value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535 || (negative && value != 0)) return {PortKind::kInvalid, 0};
  return {PortKind::kNumber, static_cast<uint16_t>(value)};
}

}  // namespace http
