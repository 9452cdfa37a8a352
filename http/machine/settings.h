#pragma once
// What an http::Server is created with, and the bounds each setting must
// keep: Server::ListenAndServe refuses settings outside them with the text of
// SettingsError before it listens.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/machine/request_ctx.h"

namespace http {

// Called once per request on the I/O thread that owns the connection; the
// response is written after it returns. An answer is at most
// ServerSettings::kMaxAnswerSize bytes.
using RequestHandler = std::function<void(RequestCtx&)>;

struct ServerSettings {
  // The shortest head a client sends: a read buffer must hold one.
  static constexpr std::string_view kShortestHead = "GET / HTTP/1.1\r\n\r\n";
  // The machine counts the bytes its read buffer holds in 32 bits.
  static constexpr size_t kMinReadBufferSize = kShortestHead.size();
  static constexpr size_t kMaxReadBufferSize = UINT32_MAX;
  // The machine counts a batch of answers, less than the write buffer size
  // and then the answer that passes it, in 32 bits: the buffer is at most
  // 1 GiB, an answer (which the handler makes) less than 3 GiB.
  static constexpr size_t kMaxWriteBufferSize = size_t{1} << 30;
  static constexpr uint64_t kMaxAnswerSize = (uint64_t{3} << 30) - 1;
  // An I/O thread keeps each of its connections at a 32-bit place in its
  // list, one value of which means "none".
  static constexpr size_t kMaxConcurrency = UINT32_MAX - 1;
  // No more than the CPUs an affinity mask can name (CPU_SETSIZE), which is
  // what 0 picks at most.
  static constexpr unsigned kMaxIoThreads = 1024;

  // Must be set.
  RequestHandler handler;
  // Bounds the request head: an incomplete head that fills it is answered 431.
  // The defaults are what the service runs with.
  size_t readBufferSize = 10000;
  // Output is collected up to this size before it is sent; at least 1.
  size_t writeBufferSize = 2000;
  uint64_t maxRequestBodySize = 4194304;
  // Connections served at once, at least 1; the next one is refused with 503.
  size_t concurrency = 262144;
  // I/O threads; 0 means one per hardware thread.
  unsigned ioThreads = 0;
  // Where the server's diagnostics go.
  int logFd = 2;  // standard error
};

// Empty when `s` keeps the bounds above; else the first one it breaks, as
// "server settings: read buffer size 0 is outside [18, 4294967295]".
[[nodiscard]] inline std::string SettingsError(const ServerSettings& s) {
  using S = ServerSettings;
  auto outside = [](const char* what, uint64_t value, uint64_t min, uint64_t max) {
    if (value >= min && value <= max) return std::string();
    return "server settings: " + std::string(what) + " " + std::to_string(value) + " is outside [" +
           std::to_string(min) + ", " + std::to_string(max) + "]";
  };
  if (!s.handler) return "server settings: no request handler";
  for (const std::string& err :
       {outside("read buffer size", s.readBufferSize, S::kMinReadBufferSize, S::kMaxReadBufferSize),
        outside("write buffer size", s.writeBufferSize, 1, S::kMaxWriteBufferSize),
        outside("connection limit", s.concurrency, 1, S::kMaxConcurrency),
        outside("I/O threads", s.ioThreads, 0, S::kMaxIoThreads)}) {
    if (!err.empty()) return err;
  }
  return {};
}

}  // namespace http
