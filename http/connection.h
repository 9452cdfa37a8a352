#pragma once
// An I/O thread and the connections it owns. Each connection is a small state
// machine (reading a head, reading a body, waiting to write) driven by one
// level-triggered epoll loop; only the owning thread touches it.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/os/event_loop.h"
#include "http/request_ctx.h"
#include "http/settings.h"

namespace http {

struct Conn;
struct BodyState;

class Worker {
 public:
  // `active` counts the connections in service across all workers.
  Worker(const ServerSettings& settings, std::atomic<size_t>& active);
  ~Worker() = delete;  // workers live as long as the process
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread. Returns the errno of a failure, or 0.
  [[nodiscard]] int Start();

  // Takes over a connected, non-blocking socket; from here on only this
  // worker's thread touches it. Called on the accept thread. On failure the
  // socket is closed and false returned.
  [[nodiscard]] bool Adopt(int fd, const sockaddr_in& peer);

 private:
  void run();
  void onEvent(Conn* c, bool readable, bool writable);
  void onReadable(Conn* c);
  void onWritable(Conn* c);
  void onPeerClosed(Conn* c);
  void process(Conn* c);
  void compact(Conn* c, size_t pos);
  bool processHead(Conn* c, size_t& pos);
  bool processBody(Conn* c, size_t& pos);
  void serve(Conn* c, std::string_view method, std::string_view uri, bool http11, bool forceClose);
  void startBody(Conn* c, std::string_view headBytes);
  void refuse(Conn* c, bool headTooLarge, std::string_view error);
  bool flush(Conn* c);
  void finishOrClose(Conn* c);
  void closeConn(Conn* c);
  void logServeError(Conn* c, std::string_view error);
  void acquireBuffers(Conn* c);
  void releaseBuffersIfIdle(Conn* c);
  void releaseBody(Conn* c);
  bool watch(Conn* c, bool read, bool write);

  const ServerSettings& settings_;
  std::atomic<size_t>& active_;
  EventLoop loop_;
  RequestCtx ctx_;
  std::vector<char*> freeReadBuffers_;
  std::vector<std::string*> freeOutputs_;
  std::vector<BodyState*> freeBodies_;  // their head copies keep their capacity
  std::vector<Conn*> dead_;
};

}  // namespace http
