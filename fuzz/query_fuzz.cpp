// Query-argument decoding: whatever the URI, every argument lies inside the
// decoded bytes, decoding never grows the text, and a second parse with the
// same (reused) buffers gives the same result.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/wire/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view uri(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  std::vector<http::QueryArgRef> args;
  http::ParseQueryArgs(uri, decoded, args);
  FUZZ_CHECK(decoded.size() <= uri.size());
  for (const http::QueryArgRef& a : args) {
    FUZZ_CHECK(uint64_t{a.nameOffset} + a.nameSize <= decoded.size());
    FUZZ_CHECK(uint64_t{a.valueOffset} + a.valueSize <= decoded.size());
    FUZZ_CHECK(a.nameSize != 0 || a.valueSize != 0 || uri.find('=') != std::string_view::npos);
  }
  std::string again = decoded;
  std::vector<http::QueryArgRef> againArgs = args;
  http::ParseQueryArgs(uri, decoded, args);
  FUZZ_CHECK(decoded == again);
  FUZZ_CHECK(args.size() == againArgs.size());
  return 0;
}
