#pragma once
// Byte-level helpers of the protocol texts: ASCII case, hexadecimal digits and
// decimal numbers. No locale: the wire is ASCII whatever the process's locale.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// `c` lower-cased if it is an ASCII capital letter, else unchanged.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr unsigned char AsciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// `c` upper-cased if it is an ASCII small letter, else unchanged.
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Lower-cases the ASCII capital letters of `text` in place.
inline void LowerAsciiInPlace(std::string& text) {
  for (char& c : text) c = AsciiLower(c);
}

// True iff the two texts are equal but for the case of ASCII letters.
constexpr bool AsciiCaseEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The value of a hexadecimal digit in either case, or -1 for any other byte.
constexpr int HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `n` in decimal, without sign or padding.
inline void AppendDecimal(std::string& out, uint64_t n) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // 20 digits hold every uint64_t
  out.append(digits, end);
}

}  // namespace support
