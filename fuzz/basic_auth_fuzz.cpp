// Basic credentials: whatever the field value, base64 decoding yields at most
// three bytes per four characters and nothing on failure, and a parsed user
// name and password are the decoded bytes around the first colon.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "src/comm.h"
#include "support/base64.h"

namespace {

bool inside(std::string_view part, const std::string& whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = "left over";
  bool ok = support::DecodeBase64(in, out);
  if (ok) {
    FUZZ_CHECK(out.size() <= in.size() / 4 * 3);
  } else {
    FUZZ_CHECK(out.empty());
  }

  std::string decoded;
  BasicCredentials c = parseBasicAuth(in, decoded);
  if (!c.ok) {
    FUZZ_CHECK(c.username.empty() && c.password.empty());
    return 0;
  }
  FUZZ_CHECK(in.substr(0, 6) == "Basic ");
  FUZZ_CHECK(inside(c.username, decoded) && inside(c.password, decoded));
  FUZZ_CHECK(c.username.find(':') == std::string_view::npos);
  FUZZ_CHECK(c.username.size() + 1 + c.password.size() == decoded.size());
  return 0;
}
