#pragma once
// An I/O thread: one epoll loop that owns the sockets handed to it, reads
// them, hands the bytes to each connection's protocol machine
// (http/machine/connection.h) and performs what the machine decides through the
// connection driver (http/machine/connection_driver.h) over the socket.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "http/driver/intrusive_stack.h"
#include "http/driver/slot_pool.h"
#include "http/machine/connection.h"
#include "http/machine/request_ctx.h"
#include "http/machine/settings.h"
#include "http/os/event_loop.h"

namespace http {

class IoThread {
 public:
  // `active` counts the connections in service across all I/O threads.
  IoThread(ServerSettings settings, std::shared_ptr<std::atomic<size_t>> active);
  // Stops the thread and closes the connections it still holds.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Starts the thread. Returns the errno of a failure, or 0.
  [[nodiscard]] int Start();

  // Ends the thread after the events it is handling and waits for it. The
  // connections stay open until the object is destroyed. Called by the
  // thread that started it.
  void Stop();

  // Takes over a connected, non-blocking socket; from here on only this
  // thread touches it. Called on the accept thread. On failure the socket is
  // closed, a diagnostic written and false returned.
  [[nodiscard]] bool Adopt(int fd, const sockaddr_in& peer);

 private:
  struct Conn;

  void run();
  void onEvent(Conn* c, bool readable, bool writable);
  void retire(Conn* c);

  const ServerSettings settings_;
  const std::shared_ptr<std::atomic<size_t>> active_;
  EventLoop loop_;
  RequestCtx ctx_;
  ConnectionPools pools_;
  void takeAdopted();

  // Where the connections live, made on the accept thread: apart from other
  // threads' connections, which would otherwise share their cache lines.
  SlotPool<Conn> connMemory_;
  // Every connection the thread has taken in, each at its slot, so that the
  // ones still open when it stops can be closed. The accept thread hands new
  // ones over through `adopted_`, a stack the thread empties after each wait.
  std::vector<Conn*> conns_;
  IntrusiveStack<Conn> adopted_;
  std::vector<Conn*> dead_;  // closed in this batch of events, freed after it
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace http
