#pragma once
// Route patterns compiled for the route test, which asks only whether a pattern
// is found anywhere in a request URI. A pattern whose found/not-found answer is
// that of a plain text is searched as that text; every other one goes to RE2.

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace routes {

// The text that `pattern` matches, exactly and nothing else, when the decision
// can be made without doubt: printable ASCII other than the metacharacters
// \ . + * ? ( ) | [ ] { } ^ $, possibly inside plain capture groups "(...)",
// which change what a match captures but never whether there is one. Returns
// nullopt for everything else, including escapes, classes, anchors,
// alternation, quantifiers, flags, any "(?" group, unbalanced parentheses, and
// control or non-ASCII bytes (RE2 decides those).
std::optional<std::string> LiteralText(std::string_view pattern);

// A compiled route pattern. Always holds the RE2 form (so that a pattern is
// accepted or refused exactly as RE2 does); a literal pattern is searched
// without it.
class RoutePattern {
 public:
  explicit RoutePattern(std::string_view pattern);

  // Whether the pattern compiled; Error() holds RE2's text when it did not.
  bool Ok() const { return re_->ok(); }
  const std::string& Error() const { return re_->error(); }

  // Returns true iff the pattern matches somewhere in `text`: unanchored, as
  // RE2::PartialMatch. REQUIRES: Ok().
  bool FoundIn(std::string_view text) const;

  bool IsLiteral() const { return literal_.has_value(); }
  const RE2& Regexp() const { return *re_; }

 private:
  std::unique_ptr<RE2> re_;
  std::optional<std::string> literal_;
};

}  // namespace routes
