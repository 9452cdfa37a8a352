// multipart/form-data checking: the same verdict and cause fed whole, split in
// two at a point taken from the input, or byte by byte; and the boundary taken
// from a Content-Type value is a valid boundary inside that value.
//
// Input: byte 0 picks the boundary, bytes 1-2 the split point, the rest is the
// body (and, separately, a Content-Type value).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/wire/multipart.h"
#include "tests/support/pieces.h"

namespace {

using Status = http::MultipartCheck::Status;

// "" when accepted, else the error text. Each piece sits in a block of its own
// (see pieces::FeedInPieces).
std::string check(std::string_view boundary, std::string_view body, const std::vector<size_t>& cuts) {
  http::MultipartCheck m;
  m.Start(boundary);
  const bool accepted =
      pieces::FeedInPieces(body, cuts, [&](std::string_view piece, size_t) { return m.Feed(piece) != Status::kError; });
  if (!accepted) {
    FUZZ_CHECK(m.Feed("--") == Status::kError);
    FUZZ_CHECK(m.Finish() == Status::kError);
    return m.ErrorText();
  }
  return m.Finish() == Status::kOk ? "" : m.ErrorText();
}

void checkContentType(std::string_view value) {
  const std::string_view b = http::FormDataBoundary(value);
  if (b.empty()) return;
  FUZZ_CHECK(http::IsValidBoundary(b));
  FUZZ_CHECK(b.data() >= value.data() && b.data() + b.size() <= value.data() + value.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const std::string kBoundaries[] = {
      "b", "XyZ", "----WebKitFormBoundary7MA4YWxkTrZu0gW", "a b", std::string(70, '-'), "--",
  };
  const std::string& boundary = kBoundaries[data[0] % std::size(kBoundaries)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);
  const size_t at = (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) % (body.size() + 1);

  const std::string whole = check(boundary, body, {});
  FUZZ_CHECK(whole.empty() || whole.rfind("cannot read multipart/form-data body: ", 0) == 0);
  FUZZ_CHECK(whole == check(boundary, body, {at}));
  if (body.size() <= 4096) {
    FUZZ_CHECK(whole == check(boundary, body, pieces::EveryByte(body.size())));
  }

  // The same bytes as a Content-Type value, in a block of exactly their size.
  const pieces::ExactCopy value(body);
  checkContentType(value.view());
  return 0;
}
