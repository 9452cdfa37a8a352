#include "src/route_match.h"

namespace routes {
namespace {

// Every byte RE2's Perl syntax gives a meaning of its own outside a class.
// "]" and "}" are plain in RE2 when unpaired, but a pattern holding one is left
// to RE2 all the same.
constexpr std::string_view kMetacharacters = "\\.+*?()|[]{}^$";

bool plainByte(char c) { return c >= 0x20 && c <= 0x7e && kMetacharacters.find(c) == std::string_view::npos; }

}  // namespace

std::optional<std::string> LiteralText(std::string_view pattern) {
  std::string text;
  size_t depth = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '(') {
      // "(?" opens flags, a non-capturing or a named group: not looked into.
      if (i + 1 < pattern.size() && pattern[i + 1] == '?') return std::nullopt;
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return std::nullopt;
      // A quantifier after the group would be a metacharacter and is refused
      // when the loop reaches it.
      --depth;
    } else if (plainByte(c)) {
      text.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  if (depth != 0) return std::nullopt;
  return text;
}

RoutePattern::RoutePattern(std::string_view pattern)
    : re_(std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet)) {
  if (re_->ok()) literal_ = LiteralText(pattern);
}

bool RoutePattern::FoundIn(std::string_view text) const {
  if (literal_) return text.find(*literal_) != std::string_view::npos;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace routes
