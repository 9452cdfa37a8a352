#include "support/base64.h"

#include <array>
#include <cstdint>

namespace support {
namespace {

constexpr int8_t kInvalid = -1;
constexpr int8_t kSkip = -2;  // CR and LF
constexpr int8_t kPad = -3;

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}

constexpr std::array<int8_t, 256> kTable = makeTable();

// Per place in a group of four, each byte's sextet shifted to that place;
// every byte outside the alphabet sets the top bit instead, so that one test
// of the four combined tells a whole group of alphabet characters.
constexpr uint32_t kNotAlphabet = 0x80000000;
struct PlacedSextets {
  uint32_t at[4][256];
};
constexpr PlacedSextets kPlaced = [] {
  PlacedSextets p{};
  for (int place = 0; place < 4; ++place) {
    for (int b = 0; b < 256; ++b) {
      const int8_t v = kTable[static_cast<size_t>(b)];
      p.at[place][b] = v < 0 ? kNotAlphabet : static_cast<uint32_t>(v) << (6 * (3 - place));
    }
  }
  return p;
}();

// Decodes `in` to `out`, which has room for in.size() / 4 * 3 bytes, and
// returns the end of what it wrote, or nullptr when `in` is not base64.
char* decode(std::string_view in, char* out) {
  size_t i = 0;
  while (true) {
    // Four alphabet characters in a row make a whole group.
    while (in.size() - i >= 4) {
      const uint32_t group =
          kPlaced.at[0][static_cast<unsigned char>(in[i])] | kPlaced.at[1][static_cast<unsigned char>(in[i + 1])] |
          kPlaced.at[2][static_cast<unsigned char>(in[i + 2])] | kPlaced.at[3][static_cast<unsigned char>(in[i + 3])];
      if ((group & kNotAlphabet) != 0) break;
      out[0] = static_cast<char>(group >> 16);
      out[1] = static_cast<char>(group >> 8);
      out[2] = static_cast<char>(group);
      out += 3;
      i += 4;
    }
    // Otherwise the group is read a character at a time, line breaks and
    // padding included.
    uint32_t group = 0;  // the sextets of the group so far, 6 bits each
    int count = 0;       // characters of the group so far, pads included
    int pads = 0;
    while (count < 4) {
      if (i == in.size()) return count == 0 ? out : nullptr;
      const int8_t v = kTable[static_cast<unsigned char>(in[i++])];
      if (v == kSkip) continue;
      if (v == kInvalid) return nullptr;
      if (v == kPad) {
        if (count < 2) return nullptr;
        ++pads;
        group <<= 6;
      } else {
        if (pads > 0) return nullptr;  // "AB=C": data after a pad in the same group
        group = group << 6 | static_cast<uint32_t>(v);
      }
      ++count;
    }
    *out++ = static_cast<char>(group >> 16);
    if (pads < 2) *out++ = static_cast<char>(group >> 8);
    if (pads < 1) *out++ = static_cast<char>(group);
    if (pads > 0) {
      // A padded group ends the text: only line breaks may follow.
      for (; i < in.size(); ++i) {
        if (kTable[static_cast<unsigned char>(in[i])] != kSkip) return nullptr;
      }
      return out;
    }
  }
}

}  // namespace

bool DecodeBase64(std::string_view in, std::string& out) {
  // Every four characters give at most three bytes. Nothing is cleared first:
  // the bytes are overwritten, and a buffer already that long is not filled.
  out.resize(in.size() / 4 * 3);
  char* const end = decode(in, out.data());
  out.resize(end == nullptr ? 0 : static_cast<size_t>(end - out.data()));
  return end != nullptr;
}

}  // namespace support
