// Route patterns: the input is a pattern, a line feed and a text. Whenever RE2
// accepts the pattern, the route test gives RE2's answer on the text and on the
// text with the pattern's literal (when it has one) put inside it, and a
// literal pattern is one RE2 accepts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "src/route_match.h"

namespace {

bool re2Finds(std::string_view text, const RE2& re) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t lf = in.find('\n');
  if (lf == std::string_view::npos) return 0;
  std::string_view pattern = in.substr(0, lf);
  std::string_view text = in.substr(lf + 1);

  routes::RoutePattern p(pattern);
  std::optional<std::string> literal = routes::LiteralText(pattern);
  if (literal) FUZZ_CHECK(p.Ok());
  if (!p.Ok()) return 0;
  FUZZ_CHECK(p.IsLiteral() == literal.has_value());
  FUZZ_CHECK(p.FoundIn(text) == re2Finds(text, p.Regexp()));
  if (literal) {
    // Split the text around the literal so that matches are exercised too.
    size_t half = text.size() / 2;
    std::string around = std::string(text.substr(0, half)) + *literal + std::string(text.substr(half));
    FUZZ_CHECK(p.FoundIn(around));
    FUZZ_CHECK(re2Finds(around, p.Regexp()));
  }
  return 0;
}
