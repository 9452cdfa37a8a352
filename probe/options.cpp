/*
 * Turns the probe's command-line texts into a socket address and a time limit. Both parsers start
 * from a result whose ok is false, so an early return is a refusal. ParseTarget adds the reason;
 * ParseDuration gives none.
 */
#include "probe/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>

#include "http/wire/host_port.h"

namespace probe {
namespace {

constexpr std::chrono::milliseconds kMaxLimit = std::chrono::hours(1);

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

TargetResult ParseTarget(std::string_view text) {
  TargetResult result;
  http::HostPort parts = http::SplitHostPort(text);
  if (parts.error != http::SplitError::kNone) {
    result.error = std::string(http::SplitErrorText(parts.error));
    return result;
  }
  const http::PortText port = http::ParsePort(parts.port);
  if (port.kind != http::PortKind::kNumber || port.number == 0) {
    result.error = "the port must be a number from 1 to 65535";
    return result;
  }
  // inet_pton needs a null-terminated string, hence the copy.
  std::string host(parts.host.empty() || parts.host == "localhost" ? "127.0.0.1" : parts.host);
  in_addr ip{};
  if (inet_pton(AF_INET, host.c_str(), &ip) != 1) {
    result.error = "the host must be an IPv4 address, \"localhost\" or empty";
    return result;
  }
  result.target.addr.sin_family = AF_INET;
  result.target.addr.sin_port = htons(port.number);
  result.target.addr.sin_addr = ip;
  result.target.hostField = parts.host.empty() ? "127.0.0.1" + std::string(text) : std::string(text);
  result.ok = true;
  return result;
}

DurationResult ParseDuration(std::string_view text) {
  std::string_view digits = text;
  uint64_t scale = 1;
  // "ms" is tested first, since "250ms" also ends in "s" and would leave "250m".
  if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
    digits.remove_suffix(2);
  } else if (text.size() > 1 && text.back() == 's') {
    digits.remove_suffix(1);
    scale = 1000;
  } else {
    return {};
  }
  uint64_t n = 0;
  // from_chars alone would accept "1x" as 1. Dividing the limit keeps n * scale from overflowing:
  // 3600000 / 1000 lets "3600s" pass and refuses "3601s".
  if (!allDigits(digits) || std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc() ||
      n == 0 || n > static_cast<uint64_t>(kMaxLimit.count()) / scale) {
    return {};
  }
  return {true, std::chrono::milliseconds(n * scale)};
}

}  // namespace probe
