#pragma once
// A received header field: views of its name and value.

#include <string_view>

#include "support/ascii.h"

namespace http {

// Both views point into the bytes the head was parsed from; whoever owns those
// bytes keeps them until the request is answered.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// True when the two header names are equal after normalisation, that is
// equal but for the case of ASCII letters.
constexpr bool HeaderNameEquals(std::string_view a, std::string_view b) { return support::AsciiCaseEquals(a, b); }

}  // namespace http
