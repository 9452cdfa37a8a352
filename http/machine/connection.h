#pragma once
// The protocol of one connection as a machine without I/O: bytes and events
// go in, answers and decisions come out. It parses heads, frames and checks
// bodies, calls the request entry, collects the answers and decides when they
// are sent and when the connection ends; it never touches a socket, an event
// loop or a clock. The I/O thread (http/driver/io_thread.h) performs what it decides;
// tests and the fuzzer drive it directly.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/machine/request_ctx.h"
#include "http/machine/settings.h"
#include "http/wire/body_framing.h"
#include "http/wire/chunked.h"
#include "http/wire/head_parser.h"
#include "http/wire/http_date.h"
#include "http/wire/multipart.h"
#include "support/free_list.h"

namespace http {

// A request whose body streams through. Its head is copied out of the read
// buffer, so that the whole buffer is free for body bytes (and goes back to
// the pool between reads), and parsed again when the body ends: what a held
// body costs is its head's bytes and this state, whatever the number of
// fields in them.
struct BodyState {
  // The head's bytes as received. Parsed again when the body ends; the names
  // are normalised in place here only if the entry then lists the fields.
  std::string head;
  BodyFraming framing{};   // its boundary a view into `head`
  uint64_t remaining = 0;  // kLength: body bytes still to come
  ChunkedDecoder chunked{};
  MultipartCheck multipart;
  bool checkForm = false;
};

// What the connections of one I/O thread borrow while they hold bytes. The
// lists keep at most kBound objects each, and no object larger than its
// bound: a body state keeps a head copy of at most kHeadCopyBound bytes, an
// output buffer at most kOutputSlack bytes beyond the write buffer size.
struct ConnectionPools {
  static constexpr size_t kBound = 1024;
  static constexpr size_t kHeadCopyBound = 2048;
  static constexpr size_t kOutputSlack = 512;
  support::FreeList<char[]> reads{kBound};
  support::FreeList<std::string> outputs{kBound};
  support::FreeList<BodyState> bodies{kBound};
};

// Receives the error text of a connection that ends with an error; the
// writer knows the connection's addresses and writes the line. Whether an
// error is worth a line is decided before, from its own cause (IsQuietErrno),
// never from bytes the peer sent.
class DiagnosticsWriter {
 public:
  virtual void ServeError(std::string_view error) = 0;

 protected:
  ~DiagnosticsWriter() = default;
};

// Copies the current Date text into out[0..kDateSize). Called once per
// answer, so it must be cheap: no system call.
using DateSource = void (*)(char* out);

// What one call on the machine may use, lent by the driver for that call.
struct ConnectionEnv {
  const ServerSettings& settings;  // REQUIRES: within their bounds (SettingsError is empty)
  RequestCtx& ctx;                 // one per thread: a request is served within one call
  ConnectionPools& pools;
  DateSource date;  // each answer carries the Date text current when it is written
  DiagnosticsWriter& diagnostics;
};

enum class ConnState : uint8_t {
  kReadingHead,    // between requests, or a head has partly arrived
  kReadingBody,    // a request's body streams through (and only then is there a body state)
  kWaitingToSend,  // answers are pending; nothing is read until the peer takes them
  kClosing,        // the last answers are pending; then the connection closes
  kClosed,
};

// What the driver does next.
enum class Next : uint8_t {
  kRead,   // wait for bytes: ReadSpace(), then OnReceived or OnPeerClosed
  kSend,   // send PendingOutput() and report what was taken with OnSent; when the
           // socket would block, wait until it is writable, reading nothing
  kClose,  // close the connection now
};

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waiting to send is a reading state with answers pending.
  ConnState State() const {
    const bool reading = state_ == ConnState::kReadingHead || state_ == ConnState::kReadingBody;
    return reading && holdsOutput() ? ConnState::kWaitingToSend : state_;
  }

  // Where the next read puts its bytes: the free end of the read buffer, taken
  // from the pools first if the connection holds none. Never empty while
  // reading: a head that fills the buffer is refused before.
  // REQUIRES: State() is kReadingHead or kReadingBody.
  char* ReadSpace(ConnectionEnv& env);
  size_t ReadSpaceSize(const ConnectionEnv& env) const { return env.settings.readBufferSize - inSize_; }

  // `n` (> 0) bytes were written at ReadSpace(). Serves every complete
  // request among the bytes held.
  [[nodiscard]] Next OnReceived(ConnectionEnv& env, size_t n);

  // The peer ended its side. Nothing held but line ends since the last
  // request: close. Otherwise a partial head or body is refused.
  [[nodiscard]] Next OnPeerClosed(ConnectionEnv& env);

  // Reading failed with `err`. In the middle of a head the head is refused
  // as a malformed one, with the failure as its cause; otherwise the failure
  // is reported and the connection closes.
  [[nodiscard]] Next OnReadFailed(ConnectionEnv& env, int err);

  // The bytes PendingOutput() will have the driver send; empty unless the last
  // decision was kSend.
  std::string_view PendingOutput() const;

  // The pending output is a full write buffer, cut there with bytes held
  // behind it that are served as soon as it is out: the send that follows
  // may join it on the wire.
  bool OutputCut() const { return cut_; }

  // The peer took the first `n` bytes of PendingOutput(). While bytes remain
  // pending: kSend. Once all are out, the requests held are served on, or the
  // connection closes if that was decided.
  [[nodiscard]] Next OnSent(ConnectionEnv& env, size_t n);

  // Gives back to the pools the buffers that hold nothing: the output buffer
  // when no answer is pending, the read buffer when no bytes are held (a
  // partial head keeps it; a body between reads does not). An idle
  // connection keeps nothing but this object; one whose body streams through,
  // its body state.
  void ReleaseUnusedBuffers(ConnectionEnv& env);

  // Ends the connection whatever its state (the driver closes the socket):
  // the buffers and the body state go back to the pools. A refusal whose
  // answer did not get out is reported now.
  void Close(ConnectionEnv& env);

  // The request whose body streams through, or null.
  const BodyState* Body() const { return body_.get(); }

 private:
  enum class Step : uint8_t {
    kNeedMore,  // no complete request or body part is left
    kServed,    // a request was answered: go on with the next
    kSendNow,   // an interim answer must go out before anything else
    kStop,      // refused, or the answer closes the connection
  };

  Next serveHeld(ConnectionEnv& env);
  Step onHead(ConnectionEnv& env, size_t& pos);
  Step onWholeHead(ConnectionEnv& env, const RequestHead& head, std::string_view bytes, size_t& pos);
  Step onBody(ConnectionEnv& env, size_t& pos);
  void startBody(ConnectionEnv& env, const BodyFraming& framing, std::string_view bytes);
  Step serve(ConnectionEnv& env, const RequestHead& head, bool forceClose);
  // `error` empty: nothing is reported.
  Step refuse(ConnectionEnv& env, bool headTooLarge, std::string error);
  void reportRefusal(ConnectionEnv& env);
  void takeOutput(ConnectionEnv& env);
  void compact(size_t pos);
  void releaseBody(ConnectionEnv& env);
  bool holdsOutput() const { return out_ != nullptr && outSent_ < out_->size(); }
  // Bytes may be read now: a reading state with no answer pending.
  bool readsNow() const {
    return (state_ == ConnState::kReadingHead || state_ == ConnState::kReadingBody) && !holdsOutput();
  }

  std::unique_ptr<char[]> in_;        // readBufferSize bytes while bytes are held
  std::unique_ptr<std::string> out_;  // answers not yet taken by the peer
  std::unique_ptr<BodyState> body_;   // while a body streams through
  // A refusal's error, reported once its answer is out or the connection fails.
  std::unique_ptr<std::string> refusal_;
  uint32_t inSize_ = 0;
  uint32_t headScanned_ = 0;  // length of the partial head at the last scan
  uint32_t outSent_ = 0;      // of a batch: below the write buffer size and one answer
  static_assert(ServerSettings::kMaxReadBufferSize <= std::numeric_limits<decltype(inSize_)>::max());
  static_assert(ServerSettings::kMaxWriteBufferSize - 1 + ServerSettings::kMaxAnswerSize <=
                std::numeric_limits<decltype(outSent_)>::max());
  // kReadingHead, kReadingBody, kClosing or kClosed; State() derives
  // kWaitingToSend from it and the output.
  ConnState state_ = ConnState::kReadingHead;
  bool cut_ = false;  // see OutputCut
};

}  // namespace http
