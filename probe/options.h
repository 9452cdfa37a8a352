#pragma once
// The values the probe's command line gives: the service's address and the
// time the check may take.

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <string_view>

namespace probe {

struct Target {
  sockaddr_in addr{};
  std::string hostField;  // the Host field's value: the address as given, ":port" completed
};

struct TargetResult {
  bool ok = false;
  Target target;
  std::string error;  // for !ok: why the text is no address the probe can reach
};

// Reads "host:port" as the service's -listen_addr takes it, numeric only: an
// IPv4 address or "localhost", or no host (":port") for 127.0.0.1, and a
// port from 1 to 65535 as http::ParsePort reads it. No name is looked up, so
// that nothing but the check itself takes time.
[[nodiscard]] TargetResult ParseTarget(std::string_view text);

struct DurationResult {
  bool ok = false;
  std::chrono::milliseconds value{0};
};

// Reads a time limit: decimal digits followed by "ms" or "s" ("1s",
// "250ms"), more than 0 and at most an hour.
[[nodiscard]] DurationResult ParseDuration(std::string_view text);

}  // namespace probe
