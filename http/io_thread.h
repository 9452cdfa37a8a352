#pragma once
// An I/O thread: one epoll loop that owns the sockets handed to it, reads
// them, hands the bytes to each connection's protocol machine
// (http/connection.h) and performs what the machine decides: send, wait for
// the peer, drain and close.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "http/connection.h"
#include "http/os/event_loop.h"
#include "http/request_ctx.h"
#include "http/settings.h"
#include "http/wire/http_date.h"

namespace http {

class IoThread {
 public:
  // `active` counts the connections in service across all I/O threads.
  IoThread(ServerSettings settings, std::shared_ptr<std::atomic<size_t>> active);
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Starts the thread, which serves until the process ends: once started, the
  // object must never be destroyed. Returns the errno of a failure, or 0.
  [[nodiscard]] int Start();

  // Takes over a connected, non-blocking socket; from here on only this
  // thread touches it. Called on the accept thread. On failure the socket is
  // closed and false returned.
  [[nodiscard]] bool Adopt(int fd, const sockaddr_in& peer);

 private:
  struct Conn;
  enum class FlushResult { kAllSent, kWouldBlock, kFailed };

  void run();
  // Each event is handled with one environment for the machine of `c`, built
  // in onEvent and passed down.
  void onEvent(Conn* c, bool readable, bool writable);
  void onReadable(Conn* c, ConnectionEnv& env);
  void perform(Conn* c, ConnectionEnv& env, Next next);
  FlushResult flush(Conn* c, ConnectionEnv& env, Next& next);
  bool watch(Conn* c, ConnectionEnv& env, bool write);
  void close(Conn* c, ConnectionEnv& env);
  void logSysError(ConnectionEnv& env, const char* call, int err);

  const ServerSettings settings_;
  const std::shared_ptr<std::atomic<size_t>> active_;
  EventLoop loop_;
  RequestCtx ctx_;
  ConnectionPools pools_;
  std::vector<Conn*> dead_;
};

}  // namespace http
