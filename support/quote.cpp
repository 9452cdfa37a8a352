#include "support/quote.h"

#include <utf8proc.h>

namespace support {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation and symbols print as themselves; of the
// separators only the ASCII space does, so that U+00A0 or U+2028 stay visible.
bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7f;
  utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(rune));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xf]);
}

void appendUtf8(std::string& out, char32_t rune) {
  utf8proc_uint8_t bytes[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(rune), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
}

// REQUIRES: `rune` is a Unicode scalar value (not a surrogate, at most U+10FFFF).
void appendEscapedRune(std::string& out, char32_t rune, char quote) {
  if (rune == static_cast<char32_t>(quote) || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (isPrintable(rune)) {
    appendUtf8(out, rune);
    return;
  }
  // \a \b \t \n \v \f \r are the codes 7 to 13, in that order.
  if (rune >= '\a' && rune <= '\r') {
    out.push_back('\\');
    out.push_back("abtnvfr"[rune - '\a']);
    return;
  }
  if (rune < 0x20 || rune == 0x7f) {
    out.append("\\x");
    appendHex(out, rune, 2);
  } else if (rune <= 0xffff) {
    out.append("\\u");
    appendHex(out, rune, 4);
  } else {
    out.append("\\U");
    appendHex(out, rune, 8);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t rune = bytes[i];
    utf8proc_ssize_t width = 1;
    if (rune >= 0x80) width = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &rune);
    if (width < 0) {
      // An invalid sequence costs only its first byte; decoding resumes right
      // after it, so a truncated character shows each of its bytes.
      out.append("\\x");
      appendHex(out, bytes[i], 2);
      i += 1;
      continue;
    }
    appendEscapedRune(out, static_cast<char32_t>(rune), '"');
    i += static_cast<size_t>(width);
  }
  out.push_back('"');
}

void AppendQuotedChar(std::string& out, unsigned char b) {
  out.push_back('\'');
  appendEscapedRune(out, b, '\'');
  out.push_back('\'');
}

}  // namespace support
