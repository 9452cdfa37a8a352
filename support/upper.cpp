#include "support/upper.h"

#include <utf8proc.h>

#include "support/ascii.h"

namespace support {
namespace {

// The one-to-one upper-case mapping of the Unicode character data. utf8proc
// departs from it in one place on purpose: it maps U+00DF (sharp s) to U+1E9E,
// but U+00DF has no single-character upper case and stays.
utf8proc_int32_t simpleUpper(utf8proc_int32_t rune) { return rune == 0xdf ? rune : utf8proc_toupper(rune); }

}  // namespace

std::string_view UpperMethod(std::string_view method, std::string& scratch) {
  bool unchanged = true;
  for (char c : method) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || b >= 0x80) {
      unchanged = false;
      break;
    }
  }
  if (unchanged) return method;

  scratch.clear();
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(method.data());
  size_t i = 0;
  while (i < method.size()) {
    utf8proc_uint8_t b = bytes[i];
    if (b < 0x80) {
      scratch.push_back(AsciiUpper(static_cast<char>(b)));
      ++i;
      continue;
    }
    utf8proc_int32_t rune = 0;
    utf8proc_ssize_t width = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(method.size() - i), &rune);
    if (width < 0) {
      // Each byte that starts no valid sequence is one replacement character.
      rune = 0xfffd;
      width = 1;
    } else {
      rune = simpleUpper(rune);
    }
    utf8proc_uint8_t encoded[4];
    utf8proc_ssize_t n = utf8proc_encode_char(rune, encoded);
    scratch.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
    i += static_cast<size_t>(width);
  }
  return scratch;
}

}  // namespace support
