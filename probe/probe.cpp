#include "probe/probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "http/wire/host_port.h"
#include "support/ascii.h"
#include "support/error.h"

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kMaxLimit = std::chrono::hours(1);

// RFC 9110 tchar: the bytes a field name is made of.
bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Field values: visible bytes, spaces, tabs and obs-text; no control byte.
bool isFieldValue(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

AnswerCheck malformed(std::string error) { return {AnswerCheck::Kind::kMalformed, 0, std::move(error)}; }
AnswerCheck incomplete() { return {AnswerCheck::Kind::kIncomplete, 0, {}}; }

// The check of an answer goes part by part; each part either ends it with a
// verdict or says where the next part starts.

struct StatusLine {
  std::optional<AnswerCheck> verdict;
  int status = 0;
  size_t next = 0;  // the first byte after the line's CRLF
};

// The status line: "HTTP/1.x NNN reason", the reason possibly empty. An
// interim (1xx) answer is no answer to the request.
StatusLine checkStatusLine(std::string_view bytes) {
  constexpr std::string_view kVersion = "HTTP/1.";
  const size_t prefix = std::min(bytes.size(), kVersion.size());
  if (bytes.substr(0, prefix) != kVersion.substr(0, prefix)) return {malformed("no HTTP/1.x status line")};
  const size_t lineEnd = bytes.find("\r\n");
  if (lineEnd == std::string_view::npos) {
    return {bytes.size() >= kMaxAnswer ? malformed("status line too long") : incomplete()};
  }
  std::string_view line = bytes.substr(0, lineEnd);
  if (line.size() < 13 || (line[7] != '0' && line[7] != '1') || line[8] != ' ' || !allDigits(line.substr(9, 3)) ||
      line[9] < '1' || line[9] > '5' || line[12] != ' ' || !isFieldValue(line.substr(13))) {
    return {malformed("bad status line")};
  }
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (status < 200) return {malformed("an interim answer")};
  return {std::nullopt, status, lineEnd + 2};
}

// What the fields say about the body: Content-Length frames it.
struct Framing {
  bool haveLength = false;
  uint64_t length = 0;
};

// A Content-Length value: decimal digits, the same in every such field.
std::optional<AnswerCheck> takeContentLength(std::string_view value, Framing& framing) {
  uint64_t n = 0;
  if (!allDigits(value) || std::from_chars(value.data(), value.data() + value.size(), n).ec != std::errc() ||
      (framing.haveLength && n != framing.length)) {
    return malformed("bad Content-Length");
  }
  framing.haveLength = true;
  framing.length = n;
  return std::nullopt;
}

// One field line, "name: value" with optional white space around the value;
// a chunked (Transfer-Encoding) answer is not taken.
std::optional<AnswerCheck> checkField(std::string_view field, Framing& framing) {
  const size_t colon = field.find(':');
  if (colon == 0 || colon == std::string_view::npos) return malformed("bad field line");
  std::string_view name = field.substr(0, colon);
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return malformed("bad field name");
  }
  std::string_view value = field.substr(colon + 1);
  if (!isFieldValue(value)) return malformed("bad field value");
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (support::AsciiCaseEquals(name, "transfer-encoding")) return malformed("a Transfer-Encoding answer");
  if (support::AsciiCaseEquals(name, "content-length")) return takeContentLength(value, framing);
  return std::nullopt;
}

struct Head {
  std::optional<AnswerCheck> verdict;
  size_t end = 0;  // the first byte after the empty line: the body's start
  Framing framing;
};

// The field lines from `at` up to the empty line that ends the head.
Head checkFields(std::string_view bytes, size_t at) {
  Head head;
  for (;;) {
    const size_t end = bytes.find("\r\n", at);
    if (end == std::string_view::npos) {
      head.verdict = bytes.size() >= kMaxAnswer ? malformed("head too long") : incomplete();
      return head;
    }
    std::string_view field = bytes.substr(at, end - at);
    at = end + 2;
    if (field.empty()) break;
    head.verdict = checkField(field, head.framing);
    if (head.verdict) return head;
  }
  head.end = at;
  return head;
}

// The body after a whole head: none for 204 and 304, else Content-Length
// bytes; head and body together fit kMaxAnswer.
AnswerCheck checkBody(std::string_view bytes, int status, const Head& head) {
  // The last read may have taken the head past the limit in one piece.
  if (head.end > kMaxAnswer) return malformed("head too long");
  uint64_t length = head.framing.length;
  if (status == 204 || status == 304) {
    length = 0;
  } else if (!head.framing.haveLength) {
    return malformed("no Content-Length");
  }
  if (length > kMaxAnswer - head.end) return malformed("body too long");
  if (bytes.size() - head.end < length) return incomplete();
  return {AnswerCheck::Kind::kWhole, status, {}};
}

// Milliseconds left until `deadline`, rounded up, at least 0.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes; false on
// the deadline. A signal restarts the wait with what is left.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int left = msLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, left);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call says what is wrong
  }
}

ProbeResult failed(Outcome outcome, std::string detail) { return {outcome, 0, std::move(detail)}; }

ProbeResult fromErrno(const char* call, int err) {
  if (err == ECONNREFUSED) return failed(Outcome::kRefused, "connection refused");
  if (err == ECONNRESET) return failed(Outcome::kRefused, "connection reset by peer");
  return failed(Outcome::kFailed, support::SysErrorText(call, err));
}

std::string limitText(std::chrono::milliseconds limit) {
  std::string text;
  support::AppendDecimal(text, static_cast<uint64_t>(limit.count()));
  return text + " ms";
}

// Connects `fd` (non-blocking) to the target, waiting for a connect in
// progress until the deadline; nothing when connected, else the failure.
std::optional<ProbeResult> connectTo(int fd, const Target& target, Clock::time_point deadline,
                                     std::chrono::milliseconds limit) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), sizeof target.addr) == 0) return std::nullopt;
  if (errno != EINPROGRESS) return fromErrno("connect", errno);
  if (!waitFor(fd, POLLOUT, deadline))
    return failed(Outcome::kTimedOut, "timed out connecting after " + limitText(limit));
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fromErrno("getsockopt", errno);
  if (err != 0) return fromErrno("connect", err);
  return std::nullopt;
}

// Sends the whole request before the deadline; nothing when sent, else the
// failure.
std::optional<ProbeResult> sendRequest(int fd, const Target& target, Clock::time_point deadline,
                                       std::chrono::milliseconds limit) {
  const std::string request =
      "GET " + std::string(kPath) + " HTTP/1.1\r\nHost: " + target.hostField + "\r\nConnection: close\r\n\r\n";
  std::string_view unsent = request;
  while (!unsent.empty()) {
    ssize_t n = send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (n > 0) {
      unsent.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN)
      return errno == EPIPE ? failed(Outcome::kClosed, "closed before the request was sent") : fromErrno("send", errno);
    if (!waitFor(fd, POLLOUT, deadline))
      return failed(Outcome::kTimedOut, "timed out sending after " + limitText(limit));
  }
  return std::nullopt;
}

// Reads until CheckAnswer finds a whole or malformed answer, the peer
// closes, or the deadline passes.
ProbeResult readAnswer(int fd, Clock::time_point deadline, std::chrono::milliseconds limit) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      AnswerCheck check = CheckAnswer(got);
      if (check.kind == AnswerCheck::Kind::kWhole) return {Outcome::kAlive, check.status, {}};
      if (check.kind == AnswerCheck::Kind::kMalformed)
        return failed(Outcome::kMalformed, "malformed answer: " + check.error);
      continue;
    }
    if (n == 0) {
      std::string count;
      support::AppendDecimal(count, got.size());
      return failed(Outcome::kClosed, "closed after " + count + " bytes, before a whole answer");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fromErrno("recv", errno);
    if (!waitFor(fd, POLLIN, deadline)) {
      return failed(Outcome::kTimedOut,
                    (got.empty() ? "no answer within " : "answer not whole within ") + limitText(limit));
    }
  }
}

}  // namespace

TargetResult ParseTarget(std::string_view text) {
  TargetResult result;
  http::HostPort parts = http::SplitHostPort(text);
  if (parts.error != http::SplitError::kNone) {
    result.error = std::string(http::SplitErrorText(parts.error));
    return result;
  }
  uint16_t port = 0;
  if (!allDigits(parts.port) ||
      std::from_chars(parts.port.data(), parts.port.data() + parts.port.size(), port).ec != std::errc() || port == 0) {
    result.error = "the port must be a number from 1 to 65535";
    return result;
  }
  std::string host(parts.host.empty() || parts.host == "localhost" ? "127.0.0.1" : parts.host);
  in_addr ip{};
  if (inet_pton(AF_INET, host.c_str(), &ip) != 1) {
    result.error = "the host must be an IPv4 address, \"localhost\" or empty";
    return result;
  }
  result.target.addr.sin_family = AF_INET;
  result.target.addr.sin_port = htons(port);
  result.target.addr.sin_addr = ip;
  result.target.hostField = parts.host.empty() ? "127.0.0.1" + std::string(text) : std::string(text);
  result.ok = true;
  return result;
}

DurationResult ParseDuration(std::string_view text) {
  std::string_view digits = text;
  uint64_t scale = 1;
  if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
    digits.remove_suffix(2);
  } else if (text.size() > 1 && text.back() == 's') {
    digits.remove_suffix(1);
    scale = 1000;
  } else {
    return {};
  }
  uint64_t n = 0;
  if (!allDigits(digits) || std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc() ||
      n == 0 || n > static_cast<uint64_t>(kMaxLimit.count()) / scale) {
    return {};
  }
  return {true, std::chrono::milliseconds(n * scale)};
}

AnswerCheck CheckAnswer(std::string_view bytes) {
  StatusLine line = checkStatusLine(bytes);
  if (line.verdict) return std::move(*line.verdict);
  Head head = checkFields(bytes, line.next);
  if (head.verdict) return std::move(*head.verdict);
  return checkBody(bytes, line.status, head);
}

ProbeResult Probe(const Target& target, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fromErrno("socket", errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  if (auto failure = connectTo(fd, target, deadline, limit)) return std::move(*failure);
  if (auto failure = sendRequest(fd, target, deadline, limit)) return std::move(*failure);
  return readAnswer(fd, deadline, limit);
}

}  // namespace probe
