#pragma once
// What an http::Server is created with.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "http/request_ctx.h"

namespace http {

// Called once per request on the I/O thread that owns the connection; the
// response is written after it returns.
using RequestHandler = std::function<void(RequestCtx&)>;

struct ServerSettings {
  RequestHandler handler;
  // Bounds the request head: an incomplete head that fills it is answered 431.
  size_t readBufferSize = 4096;
  // Output is collected up to this size before it is sent.
  size_t writeBufferSize = 4096;
  uint64_t maxRequestBodySize = 4194304;
  // Connections served at once; the next one is refused with 503.
  size_t concurrency = 262144;
  // I/O threads; 0 means one per hardware thread.
  unsigned ioThreads = 0;
  // Where the server's diagnostics go.
  int logFd = 2;  // standard error
};

}  // namespace http
