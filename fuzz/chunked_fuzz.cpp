// Chunked body decoding: whatever the bytes, the decoder consumes no more than
// it is given, never passes the limit, and reaches the same end (status, bytes
// consumed, cause) fed whole, split in two at a point taken from the input, or
// byte by byte.
//
// Input: byte 0 picks the limit, bytes 1-2 the split point, the rest is the body.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/wire/chunked.h"
#include "tests/support/pieces.h"

namespace {

using Status = http::ChunkedDecoder::Status;

struct Outcome {
  Status status;
  size_t consumed;
  uint64_t total;
  std::string error;
};

// Feeds `in` in pieces ending at `cuts`, each in a block of its own (see
// pieces::FeedInPieces).
Outcome decode(std::string_view in, const std::vector<size_t>& cuts, uint64_t limit) {
  http::ChunkedDecoder d{};
  Outcome end{};
  const bool ranOut = pieces::FeedInPieces(in, cuts, [&](std::string_view piece, size_t offset) {
    std::string_view rest = piece;
    const Status s = d.Feed(rest, limit);
    FUZZ_CHECK(rest.size() <= piece.size());
    FUZZ_CHECK(rest.data() == piece.data() + (piece.size() - rest.size()));
    FUZZ_CHECK(d.Total() <= limit);
    const size_t consumed = offset + (piece.size() - rest.size());
    if (s != Status::kNeedMore) {
      end = {s, consumed, d.Total(), s == Status::kError ? d.ErrorText() : ""};
      return false;
    }
    FUZZ_CHECK(rest.empty());
    return true;
  });
  if (!ranOut) return end;
  const Status s = d.Eof();
  FUZZ_CHECK(s == Status::kError);
  const std::string error = d.ErrorText();
  FUZZ_CHECK(!error.empty());
  return {s, in.size(), d.Total(), error};
}

bool same(const Outcome& a, const Outcome& b) {
  return a.status == b.status && a.consumed == b.consumed && a.total == b.total && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static constexpr uint64_t kLimits[] = {0, 1, 5, 16, 255, 4194304, UINT64_MAX};
  const uint64_t limit = kLimits[data[0] % std::size(kLimits)];
  const std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);
  const size_t at = (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) % (in.size() + 1);

  const Outcome whole = decode(in, {}, limit);
  FUZZ_CHECK(whole.consumed <= in.size());
  FUZZ_CHECK(same(whole, decode(in, {at}, limit)));
  if (in.size() <= 4096) {
    FUZZ_CHECK(same(whole, decode(in, pieces::EveryByte(in.size()), limit)));
  }
  return 0;
}
