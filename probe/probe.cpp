#include "probe/probe.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "http/wire/answer_head.h"
#include "support/ascii.h"
#include "support/error.h"

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;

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

// Reads until the bytes received are a whole or malformed answer, the peer
// closes, or the deadline passes.
ProbeResult readAnswer(int fd, Clock::time_point deadline, std::chrono::milliseconds limit) {
  std::string got;
  http::Answer answer;
  std::vector<http::HeaderField> fields;
  http::KnownFields known;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      const http::AnswerResult read = http::ParseAnswer(got, kMaxAnswer, answer, fields, known);
      if (read.status == http::HeadStatus::kComplete) return {Outcome::kAlive, answer.status, {}};
      if (read.status == http::HeadStatus::kError)
        return failed(Outcome::kMalformed, "malformed answer: " + std::string(http::AnswerErrorText(read.cause)));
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
