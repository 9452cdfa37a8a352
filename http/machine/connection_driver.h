#pragma once
// How the decisions of a connection's protocol machine (http/machine/connection.h)
// are carried out: read, send what is pending, wait for the peer, drain and
// close. Written once, over a narrow I/O port: the I/O thread drives its
// sockets through it with a port over a socket and its epoll set, and the
// tests, the fuzzer and the benchmarks drive the same code with a fake port.
//
// The port is the concept Port below. It keeps no state of the protocol.
// Whether the connection waits for the peer to take its answers is the
// machine's (it holds output after a send would block), so the registration
// that a decision changes is derived from the machine, before and after.

#include <cerrno>
#include <concepts>
#include <cstddef>
#include <string_view>

#include "http/machine/connection.h"
#include "http/wire/diagnostics.h"
#include "support/error.h"

namespace http {

// What one receive or send did: `n` bytes moved, or the errno `err` (then n
// is 0). A receive of 0 bytes without an error is the peer's end.
struct IoResult {
  size_t n = 0;
  int err = 0;
};

// What the driver does with one connection's socket and its registration in
// the event loop.
template <class P>
concept Port = requires(P& port, char* into, size_t size, std::string_view bytes, bool flag) {
  // One recv(2) of at most `size` bytes into `into`.
  { port.Receive(into, size) } -> std::same_as<IoResult>;
  // One send(2). `more` (flag): another send follows at once, which the
  // bytes may wait for (MSG_MORE).
  { port.Send(bytes, flag) } -> std::same_as<IoResult>;
  // Sends what sends with `more` left waiting; a socket that holds nothing
  // back ignores it.
  port.Push();
  // Watches for readability only (false) or writability only (true); the
  // errno of a failure, or 0.
  { port.Watch(flag) } -> std::same_as<int>;
  // Out of the event loop, drained and closed. No call on the port follows.
  port.Close();
};

namespace driver_internal {

// Answers are pending only while the peer has not taken them and the socket
// would not take more: then the port watches for writability, not input.
inline bool waitsForPeer(const Connection& m) { return !m.PendingOutput().empty(); }

inline void reportSysError(ConnectionEnv& env, const char* call, int err) {
  // The ordinary ways a peer goes away are decided before any text is made.
  if (IsQuietErrno(err)) return;
  env.diagnostics.ServeError(support::SysErrorText(call, err));
}

template <Port P>
void close(Connection& m, ConnectionEnv& env, P& port) {
  m.Close(env);
  port.Close();
}

// Sends the pending output until the machine decides otherwise or the
// socket would block (kSend is returned then). A failed send is reported and
// ends the connection (kClose).
//
// A full write buffer with requests behind it is sent as more to come, so
// that the answers served next join it in the same segments instead of each
// buffer costing the peer and the loopback path a segment of its own. When
// the send that was to follow does not come (the bytes behind were only part
// of a request), what is held is pushed out. A socket that would block holds
// unacknowledged bytes, whose acknowledgement sends the rest.
template <Port P>
Next flush(Connection& m, ConnectionEnv& env, P& port, Next next) {
  bool held = false;
  while (next == Next::kSend) {
    const bool more = m.OutputCut();
    const IoResult r = port.Send(m.PendingOutput(), more);
    if (r.err == 0) {
      held = more;
      next = m.OnSent(env, r.n);
      continue;
    }
    if (r.err == EINTR) continue;
    if (r.err == EAGAIN || r.err == EWOULDBLOCK) return Next::kSend;
    reportSysError(env, "write", r.err);
    return Next::kClose;
  }
  if (held && next == Next::kRead) port.Push();
  return next;
}

// Carries out `next` until the machine waits for the peer. `waited`: the
// port watched for writability before the event.
template <Port P>
void perform(Connection& m, ConnectionEnv& env, P& port, Next next, bool waited) {
  next = flush(m, env, port, next);
  if (next == Next::kClose) {
    close(m, env, port);
    return;
  }
  // kRead, or kSend with a socket that would block: read nothing until the
  // peer takes our output.
  const bool wait = next == Next::kSend;
  if (wait != waited && port.Watch(wait) != 0) close(m, env, port);
}

}  // namespace driver_internal

// Handles one readiness event of a connection: one receive when it is
// readable and not waiting for the peer, one round of sends when it waits
// and is writable. Errors and hang-ups come as both, so these paths find
// them. REQUIRES: m.State() != ConnState::kClosed.
template <Port P>
void DriveEvent(Connection& m, ConnectionEnv& env, P& port, bool readable, bool writable) {
  const bool waited = driver_internal::waitsForPeer(m);
  if (waited) {
    if (writable) driver_internal::perform(m, env, port, Next::kSend, true);
    return;
  }
  if (!readable) return;
  char* space = m.ReadSpace(env);
  IoResult r;
  do {
    r = port.Receive(space, m.ReadSpaceSize(env));
  } while (r.err == EINTR);
  if (r.err == EAGAIN || r.err == EWOULDBLOCK) {
    // Nothing after all: a connection without a partial request holds no buffer.
    m.ReleaseUnusedBuffers(env);
    return;
  }
  const Next next = r.err != 0 ? m.OnReadFailed(env, r.err) : r.n > 0 ? m.OnReceived(env, r.n) : m.OnPeerClosed(env);
  driver_internal::perform(m, env, port, next, false);
}

}  // namespace http
