#pragma once
// Byte-level helpers of the protocol texts: ASCII case, hexadecimal digits and
// decimal numbers. No locale: the wire is ASCII whatever the process's locale.

#include <charconv>
#include <cstdint>
#include <cstring>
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

namespace ascii_detail {

constexpr uint64_t kOnes = 0x0101010101010101ULL;

inline uint64_t loadWord(const char* at) {
  uint64_t w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

// `w` with its eight bytes' ASCII capital letters lower-cased: a byte is a
// capital when it is below 0x80 and its low seven bits are at least 'A' and at
// most 'Z'. No sum carries into the next byte, since each byte is taken below
// 0x80 first; so the byte order of the load does not matter.
inline uint64_t lowerWord(uint64_t w) {
  const uint64_t low7 = w & (0x7f * kOnes);
  const uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;
  const uint64_t aboveZ = low7 + (0x7f - 'Z') * kOnes;
  const uint64_t capital = (atLeastA ^ aboveZ) & ~w & (0x80 * kOnes);
  return w | (capital >> 2);
}

}  // namespace ascii_detail

// True iff the two texts are equal but for the case of ASCII letters. Eight
// bytes at a time; a text of eight bytes or more ends with its last eight,
// which may overlap bytes compared already.
inline bool AsciiCaseEquals(std::string_view a, std::string_view b) {
  using ascii_detail::loadWord;
  using ascii_detail::lowerWord;
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
  }
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (lowerWord(loadWord(a.data() + i)) != lowerWord(loadWord(b.data() + i))) return false;
  }
  return lowerWord(loadWord(a.data() + n - 8)) == lowerWord(loadWord(b.data() + n - 8));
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
