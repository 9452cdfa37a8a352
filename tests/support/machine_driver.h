#pragma once
// Drives an http::Connection the way the I/O thread does, without a socket:
// bytes go in in pieces, the peer takes the answers (all of them, or a set
// number of bytes per send to model a peer that reads slowly), and everything
// the machine decides is recorded. Shared by the unit tests and the fuzzer.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.h"
#include "http/wire/http_date.h"

namespace testing_support {

class MachineDriver final : public http::DiagnosticsWriter {
 public:
  // Settings as the service uses them: a 10000-byte read buffer, answers
  // collected up to 2000 bytes.
  explicit MachineDriver(http::RequestHandler handler, size_t readBufferSize = 10000, size_t writeBufferSize = 2000) {
    settings.handler = std::move(handler);
    settings.readBufferSize = readBufferSize;
    settings.writeBufferSize = writeBufferSize;
  }

  void ServeError(std::string_view error) override { errors.emplace_back(error); }

  // Every answer is dated at the epoch.
  static void EpochDate(char* out) { http::FormatHttpDate(0, out); }
  http::ConnectionEnv Env() { return {settings, ctx, pools, date, *this}; }

  // Feeds `in` in pieces of at most `piece` bytes, each read no larger than
  // the space the machine offers. Stops when the machine closes; returns the
  // number of bytes it took.
  size_t Feed(std::string_view in, size_t piece) {
    size_t taken = 0;
    while (taken < in.size() && !closed) {
      if (next != http::Next::kRead) return taken;  // the peer holds our answers
      http::ConnectionEnv env = Env();
      char* space = machine.ReadSpace(env);
      size_t n = std::min({piece, machine.ReadSpaceSize(env), in.size() - taken});
      std::memcpy(space, in.data() + taken, n);
      taken += n;
      ++reads;
      perform(machine.OnReceived(env, n));
    }
    return taken;
  }

  // The peer ends its side after what was fed.
  void PeerClose() {
    if (closed || next != http::Next::kRead) return;
    http::ConnectionEnv env = Env();
    (void)machine.ReadSpace(env);
    perform(machine.OnPeerClosed(env));
  }

  // The next read fails with `err`.
  void ReadFails(int err) {
    if (closed || next != http::Next::kRead) return;
    http::ConnectionEnv env = Env();
    (void)machine.ReadSpace(env);
    perform(machine.OnReadFailed(env, err));
  }

  // The peer, having held back, now takes up to `sendLimit` bytes per send
  // again; what the machine then does is carried out.
  void PeerReads() {
    if (next == http::Next::kSend) perform(http::Next::kSend);
  }

  http::ServerSettings settings;
  http::RequestCtx ctx;
  http::ConnectionPools pools;
  http::DateSource date = EpochDate;
  http::Connection machine;

  // What the peer takes per send; 0 makes every send block.
  size_t sendLimit = static_cast<size_t>(-1);
  std::string wire;  // every byte the peer took, in order
  std::vector<std::string> errors;
  std::vector<http::Next> decisions;
  http::Next next = http::Next::kRead;
  bool closed = false;
  size_t reads = 0;

 private:
  void perform(http::Next decision) {
    decisions.push_back(decision);
    next = decision;
    while (next == http::Next::kSend) {
      std::string_view out = machine.PendingOutput();
      size_t n = std::min(out.size(), sendLimit);
      if (n == 0 && !out.empty()) return;  // would block: wait for the peer
      wire.append(out.substr(0, n));
      http::ConnectionEnv env = Env();
      next = machine.OnSent(env, n);
      decisions.push_back(next);
    }
    if (next == http::Next::kClose) closed = true;
  }
};

}  // namespace testing_support
