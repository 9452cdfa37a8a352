#pragma once
// A connection driven by the server's own driver (http/machine/connection_driver.h)
// over a fake port instead of a socket: bytes go in in pieces, the peer takes
// the answers (all of them, or a set number of bytes per send to model a peer
// that reads slowly), and receives and sends can be scripted to fail as a
// socket's do. Shared by the unit tests, the fuzzer and the benchmarks.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "http/machine/connection.h"
#include "http/machine/connection_driver.h"
#include "http/wire/http_date.h"

namespace testing_support {

class FakeConnection final : public http::DiagnosticsWriter {
 public:
  // Settings as the service uses them: a 10000-byte read buffer, answers
  // collected up to 2000 bytes.
  explicit FakeConnection(http::RequestHandler handler, size_t readBufferSize = 10000, size_t writeBufferSize = 2000) {
    settings.handler = std::move(handler);
    settings.readBufferSize = readBufferSize;
    settings.writeBufferSize = writeBufferSize;
  }

  void ServeError(std::string_view error) override { errors.emplace_back(error); }

  // Every answer is dated at the epoch, copied as the server copies its Date.
  static void EpochDate(char* out) {
    static const std::string epoch = [] {
      char text[http::kDateSize];
      http::FormatHttpDate(0, text);
      return std::string(text, sizeof text);
    }();
    std::memcpy(out, epoch.data(), http::kDateSize);
  }
  http::ConnectionEnv Env() { return {settings, ctx, pools, date, *this}; }

  // The peer sends `in`; the socket hands it over in pieces of at most
  // `piece` bytes, one per readable event, while the connection reads.
  // Returns the number of bytes it took; the rest is not sent.
  size_t Feed(std::string_view in, size_t piece) {
    inbound_ = in;
    piece_ = piece;
    size_t events = 0;
    while (!inbound_.empty() && !closed && !port_.watchingWrite && events++ < kMaxEvents) event(true, false);
    const size_t taken = in.size() - inbound_.size();
    inbound_ = {};
    return taken;
  }

  // The peer ends its side after what was fed: a readable event whose
  // receive finds the end.
  void PeerClose() {
    if (closed || port_.watchingWrite) return;
    peerClosed_ = true;
    event(true, false);
  }

  // The next receive fails with `err`.
  void ReadFails(int err) {
    if (closed || port_.watchingWrite) return;
    receiveFaults.push_front(err);
    event(true, false);
  }

  // The peer, having held back, now takes up to `sendLimit` bytes per send
  // again: the socket reports itself writable.
  void PeerReads() {
    if (!closed && port_.watchingWrite) event(false, true);
  }

  // Whether the connection waits for the peer to take its answers: its
  // socket is watched for writability only.
  bool WaitsForPeer() const { return port_.watchingWrite; }

  http::ServerSettings settings;
  http::RequestCtx ctx;
  http::ConnectionPools pools;
  http::DateSource date = EpochDate;
  http::Connection machine;

  // What the peer takes per send; 0 makes every send block.
  size_t sendLimit = static_cast<size_t>(-1);
  // The errno of the next receives or sends, one per call, before any bytes
  // move (EINTR, EAGAIN, ECONNRESET...).
  std::deque<int> receiveFaults, sendFaults;

  std::string wire;  // every byte the peer took, in order
  std::vector<std::string> errors;
  bool closed = false;
  size_t reads = 0;          // receives that moved bytes
  size_t sends = 0;          // sends that moved bytes
  size_t sendsWithMore = 0;  // of those, sends told that another follows
  size_t pushes = 0;
  // The last send was told that another follows, and none has come since,
  // nor a push: the peer may not have the bytes yet.
  bool held = false;
  size_t callsAfterClose = 0;  // port calls after the driver closed it: a fault

 private:
  static constexpr size_t kMaxEvents = 1000000;

  struct Port {
    FakeConnection& c;
    bool watchingWrite = false;

    http::IoResult Receive(char* into, size_t size) {
      if (c.closed) ++c.callsAfterClose;
      if (!c.receiveFaults.empty()) {
        const int err = c.receiveFaults.front();
        c.receiveFaults.pop_front();
        return {0, err};
      }
      if (c.inbound_.empty()) return c.peerClosed_ ? http::IoResult{0, 0} : http::IoResult{0, EAGAIN};
      const size_t n = std::min({c.piece_, size, c.inbound_.size()});
      std::memcpy(into, c.inbound_.data(), n);
      c.inbound_.remove_prefix(n);
      ++c.reads;
      return {n, 0};
    }
    http::IoResult Send(std::string_view bytes, bool more) {
      if (c.closed) ++c.callsAfterClose;
      if (!c.sendFaults.empty()) {
        const int err = c.sendFaults.front();
        c.sendFaults.pop_front();
        return {0, err};
      }
      const size_t n = std::min(bytes.size(), c.sendLimit);
      if (n == 0) return {0, EAGAIN};
      c.wire.append(bytes.substr(0, n));
      ++c.sends;
      c.held = more;
      if (more) ++c.sendsWithMore;
      return {n, 0};
    }
    void Push() {
      if (c.closed) ++c.callsAfterClose;
      c.held = false;
      ++c.pushes;
    }
    int Watch(bool write) {
      if (c.closed) ++c.callsAfterClose;
      watchingWrite = write;
      return 0;
    }
    void Close() {
      if (c.closed) ++c.callsAfterClose;
      c.closed = true;
    }
  };
  static_assert(http::Port<Port>);

  void event(bool readable, bool writable) {
    http::ConnectionEnv env = Env();
    http::DriveEvent(machine, env, port_, readable, writable);
  }

  Port port_{*this};
  std::string_view inbound_;
  size_t piece_ = 0;
  bool peerClosed_ = false;
};

}  // namespace testing_support
