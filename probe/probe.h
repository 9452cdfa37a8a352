#pragma once
// One liveness check of the service: a small request to a path other than
// the callback path, over a fresh TCP connection, and a whole, well-formed
// HTTP/1.1 answer back within one deadline. The service answers such a
// request 404; any whole answer shows that its accept loop and an I/O thread
// serve, which a TCP connect alone does not (the kernel completes connections
// into the listen queue by itself).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "probe/options.h"

namespace probe {

// The path asked for: not the callback path, so no credentials are sent and
// the answer is 404.
inline constexpr std::string_view kPath = "/healthz";

// How much of an answer the probe takes, head and body together; a longer
// one is malformed here (the service's 404 is some 150 bytes).
inline constexpr size_t kMaxAnswer = 65536;

enum class Outcome {
  kAlive,      // a whole, well-formed answer came back in time
  kRefused,    // the connection was refused or reset before an answer
  kTimedOut,   // the deadline passed first
  kMalformed,  // bytes came back that are no well-formed answer
  kClosed,     // the peer closed before the answer was whole
  kFailed,     // a system call failed (no socket, no route)
};

struct ProbeResult {
  Outcome outcome = Outcome::kFailed;
  int status = 0;      // for kAlive: the answer's status code
  std::string detail;  // one line without a line feed saying what happened
};

// Connects to `target`, sends `GET /healthz HTTP/1.1` with Host and
// "Connection: close", and reads one answer as http::ParseAnswer does, within
// kMaxAnswer bytes; after every read the bytes received so far are read
// again. Connect, send and read share the one deadline `limit` from the call.
[[nodiscard]] ProbeResult Probe(const Target& target, std::chrono::milliseconds limit);

}  // namespace probe
