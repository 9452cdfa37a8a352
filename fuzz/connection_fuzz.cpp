// The whole connection machine and its driver: whatever bytes a peer sends,
// in whatever pieces, and however slowly it reads, the answers and decisions
// are the same;
// the entry is answered once per call and a refusal is the last answer; the
// machine asks for nothing once it has said close. Only fields of one reading
// reach the entry: token names, values without CR or NUL, and a
// Transfer-Encoding only when all of them are exactly "chunked".
//
// Input: byte 0 picks the read buffer size, byte 1 the piece size of the split
// run and how much the slow peer takes per send; the rest is what the peer
// sends. When the bytes run out the peer closes its side.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/field_rules.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/fake_connection.h"

namespace {

using testing_support::FakeConnection;

constexpr size_t kWhole = static_cast<size_t>(-1);

struct Outcome {
  std::string wire;
  bool closed;
  size_t errors;
  size_t served;
};

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

Outcome run(std::string_view in, size_t readBuffer, size_t piece, size_t sendLimit) {
  size_t served = 0;
  // An empty 200 answer is all our own bytes, so the wire can be counted.
  FakeConnection d(
      [&served](http::RequestCtx& ctx) {
        ++served;
        const std::vector<http::HeaderField>& fields = ctx.Headers();
        for (const http::HeaderField& f : fields) FUZZ_CHECK(field_rules::IsAcceptedField(f));
        FUZZ_CHECK(!field_rules::HasTransferEncoding(fields) || field_rules::NamesOnlyChunked(fields));
        ctx.SetStatusCode(200);
      },
      readBuffer);
  d.sendLimit = sendLimit;
  size_t taken = 0;
  while (taken < in.size() && !d.closed) {
    size_t n = d.Feed(in.substr(taken), piece);
    taken += n;
    if (d.WaitsForPeer()) {
      FUZZ_CHECK(!d.machine.PendingOutput().empty());
      FUZZ_CHECK(d.machine.State() == http::ConnState::kWaitingToSend ||
                 d.machine.State() == http::ConnState::kClosing);
      d.PeerReads();
    }
  }
  if (!d.closed) d.PeerClose();
  while (d.WaitsForPeer() && !d.closed) d.PeerReads();
  FUZZ_CHECK(d.closed == (d.machine.State() == http::ConnState::kClosed));
  FUZZ_CHECK(d.machine.PendingOutput().empty());
  // Nothing is asked of the socket after the close.
  FUZZ_CHECK(d.callsAfterClose == 0);
  FUZZ_CHECK(d.errors.size() <= 1);
  return {d.wire, d.closed, d.errors.size(), served};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t readBuffer = data[0] < 128 ? 10000 : 32 + (data[0] - 128) * 8;
  const size_t piece = 1 + data[1] % 16;
  const size_t sendLimit = 1 + data[1] / 16;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  Outcome whole = run(in, readBuffer, kWhole, kWhole);
  Outcome split = run(in, readBuffer, piece, sendLimit);
  FUZZ_CHECK(split.wire == whole.wire);
  FUZZ_CHECK(split.closed == whole.closed);
  FUZZ_CHECK(split.errors == whole.errors);
  FUZZ_CHECK(split.served == whole.served);
  // The peer closes at the end, so the connection always ends.
  FUZZ_CHECK(whole.closed);

  // One 200 answer per entry call; a refusal only with its diagnostic, and last.
  const std::string_view wire = whole.wire;
  FUZZ_CHECK(count(wire, "HTTP/1.1 200 OK\r\n") == whole.served);
  const size_t refusals = count(wire, "HTTP/1.1 400 ") + count(wire, "HTTP/1.1 431 ");
  FUZZ_CHECK(refusals == whole.errors);
  if (refusals == 1) {
    FUZZ_CHECK(endsWith(wire, "\r\n\r\nError when parsing request") ||
               endsWith(wire, "\r\n\r\nToo big request header"));
  }
  // An interim answer only ever precedes the answer of its own request.
  FUZZ_CHECK(count(wire, "HTTP/1.1 100 Continue\r\n\r\n") <= whole.served + refusals);
  FUZZ_CHECK(wire.empty() || wire.rfind("HTTP/1.1 ", 0) == 0);
  return 0;
}
