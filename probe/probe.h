#pragma once
// One liveness check of the service: a small request to a path other than
// the callback path, over a fresh TCP connection, and a whole, well-formed
// HTTP/1.1 answer back within one deadline. The service answers such a
// request 404; any whole answer shows that its accept loop and an I/O thread
// serve, which a TCP connect alone does not (the kernel completes connections
// into the listen queue by itself).

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <string_view>

namespace probe {

// The path asked for: not the callback path, so no credentials are sent and
// the answer is 404.
inline constexpr std::string_view kPath = "/healthz";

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
// decimal port from 1 to 65535. No name is looked up, so that nothing but
// the check itself takes time.
[[nodiscard]] TargetResult ParseTarget(std::string_view text);

struct DurationResult {
  bool ok = false;
  std::chrono::milliseconds value{0};
};

// Reads a time limit: decimal digits followed by "ms" or "s" ("1s",
// "250ms"), more than 0 and at most an hour.
[[nodiscard]] DurationResult ParseDuration(std::string_view text);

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
// "Connection: close", and reads one answer: a status line, fields, an empty
// line and as many body bytes as Content-Length says (none for 204 and 304).
// Connect, send and read share the one deadline `limit` from the call.
[[nodiscard]] ProbeResult Probe(const Target& target, std::chrono::milliseconds limit);

// How much of an answer the probe takes; a longer head or body is malformed
// here (the service's 404 is some 150 bytes).
inline constexpr size_t kMaxAnswer = 65536;

struct AnswerCheck {
  enum class Kind { kWhole, kIncomplete, kMalformed } kind;
  int status = 0;     // for kWhole
  std::string error;  // for kMalformed: what is wrong
};

// Looks at the bytes received so far: a whole answer, the start of one, or
// bytes that no answer starts with. Pure; Probe calls it after every read.
[[nodiscard]] AnswerCheck CheckAnswer(std::string_view bytes);

}  // namespace probe
