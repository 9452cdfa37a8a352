#pragma once
// The field rules a received head is held to, written out independently of
// the parser's tables, for the fuzzers' invariants: what may reach the
// request entry as a field, and which Transfer-Encoding fields frame a body.

#include <string>
#include <string_view>
#include <vector>

#include "http/wire/header_field.h"

namespace field_rules {

// One or more of the token characters: letters, digits and !#$%&'*+-.^_`|~.
inline bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A field as the entry may see it: a token name, a value without CR or NUL
// (nor LF), not beginning or ending with a space.
inline bool IsAcceptedField(const http::HeaderField& f) {
  if (!IsToken(f.name)) return false;
  for (char c : f.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return f.value.empty() || (f.value.front() != ' ' && f.value.back() != ' ');
}

// True iff the fields hold a Transfer-Encoding field and all of them,
// joined by commas, are the one element "chunked" in any case with spaces
// and tabs around it.
inline bool NamesOnlyChunked(const std::vector<http::HeaderField>& fields) {
  std::string joined;
  bool any = false;
  for (const http::HeaderField& f : fields) {
    std::string name(f.name);
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name != "transfer-encoding") continue;
    if (any) joined += ',';
    joined.append(f.value);
    any = true;
  }
  if (!any) return false;
  std::string coding;
  for (char c : joined) {
    if (c == ',') return false;
    if (c != ' ' && c != '\t') coding += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // Spaces or tabs inside the element would have been dropped above: only
  // those around it may be, so "chun ked" must not pass.
  const size_t first = joined.find_first_not_of(" \t");
  const size_t last = joined.find_last_not_of(" \t");
  return coding == "chunked" && last - first + 1 == coding.size();
}

inline bool HasTransferEncoding(const std::vector<http::HeaderField>& fields) {
  for (const http::HeaderField& f : fields) {
    if (f.name.size() == 17 && http::HeaderNameEquals(f.name, "Transfer-Encoding")) return true;
  }
  return false;
}

}  // namespace field_rules
