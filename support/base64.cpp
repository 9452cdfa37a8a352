#include "support/base64.h"

#include <array>
#include <cstdint>

namespace support {
namespace {

// What a byte is, when it is not an alphabet character: the table's negative
// values.
constexpr int8_t kInvalid = -1;
constexpr int8_t kSkip = -2;  // CR and LF
constexpr int8_t kPad = -3;

// Each byte's sextet, or what else the byte is.
constexpr std::array<int8_t, 256> kSextets = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}();

// A group's sextets are shifted in, six bits each, below a mark that starts
// here and reaches the top bit when the group has its four characters.
constexpr uint32_t kGroupStart = 1U << (31 - 24);
constexpr uint32_t kGroupFull = 1U << 31;

// Writes a whole group's three bytes.
char* putGroup(uint32_t group, char* out) {
  out[0] = static_cast<char>(group >> 16);
  out[1] = static_cast<char>(group >> 8);
  out[2] = static_cast<char>(group);
  return out + 3;
}

// The end of the text from its first pad on: pads and line breaks only. A pad
// stands for a zero sextet from a group's third character on, and a padded
// group, the last one, keeps one byte less for each pad.
char* decodePadded(std::string_view rest, uint32_t group, char* out) {
  int pads = 0;
  for (const char c : rest) {
    const int8_t v = kSextets[static_cast<unsigned char>(c)];
    if (v == kSkip) continue;
    const bool thirdOrLater = group >= kGroupStart << 12;
    if (v != kPad || !thirdOrLater) return nullptr;
    ++pads;
    group <<= 6;
    if (group >= kGroupFull) {
      out = putGroup(group, out);
      group = kGroupStart;
    }
  }
  return group == kGroupStart ? out - pads : nullptr;
}

// Decodes the groups of four alphabet characters from in[i] on, four
// characters at a time, up to the first character that is none (a line
// break, a pad, a byte outside the alphabet) or the last whole group; returns
// where it stopped. Nearly every text is decoded whole here.
[[gnu::always_inline]] inline size_t decodeWholeGroups(std::string_view in, size_t i, char*& out) {
  for (; i + 4 <= in.size(); i += 4) {
    const int8_t a = kSextets[static_cast<unsigned char>(in[i])];
    const int8_t b = kSextets[static_cast<unsigned char>(in[i + 1])];
    const int8_t c = kSextets[static_cast<unsigned char>(in[i + 2])];
    const int8_t d = kSextets[static_cast<unsigned char>(in[i + 3])];
    if (a < 0 || b < 0 || c < 0 || d < 0) break;
    out = putGroup(static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6 |
                       static_cast<uint32_t>(d),
                   out);
  }
  return i;
}

// Decodes `in` to `out`, which has room for in.size() / 4 * 3 bytes, and
// returns the end of what it wrote, or nullptr when `in` is not base64.
// Between groups, whole groups go four characters at a time; the others one
// by one.
char* decode(std::string_view in, char* out) {
  uint32_t group = kGroupStart;
  for (size_t i = decodeWholeGroups(in, 0, out); i < in.size();) {
    const int8_t v = kSextets[static_cast<unsigned char>(in[i++])];
    if (v == kSkip) continue;
    if (v < 0) return decodePadded(in.substr(i - 1), group, out);  // a pad, or a byte that is not base64
    group = group << 6 | static_cast<uint32_t>(v);
    if (group >= kGroupFull) {
      out = putGroup(group, out);
      group = kGroupStart;
      i = decodeWholeGroups(in, i, out);
    }
  }
  return group == kGroupStart ? out : nullptr;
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
