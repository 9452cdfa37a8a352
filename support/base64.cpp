#include "support/base64.h"

#include <array>
#include <climits>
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
// here and reaches the top bit when the group has its four characters, pads
// included.
constexpr uint32_t kGroupStart = 1U << (31 - 24);
constexpr uint32_t kGroupFull = 1U << 31;

// Decodes `in` to `out`, which has room for in.size() / 4 * 3 bytes, and
// returns the end of what it wrote, or nullptr when `in` is not base64.
char* decode(std::string_view in, char* out) {
  uint32_t group = kGroupStart;
  int pads = 0;
  // The sign bit from the first pad on: or-ed into a sextet it makes a byte
  // that is not base64, while a pad or a line break stays what it is, so
  // that only those may follow a pad.
  int afterPad = 0;
  // Unrolled by a group: the loop's own count and jump would be a fifth of
  // the work of each character.
#pragma GCC unroll 4
  for (const char c : in) {
    int v = kSextets[static_cast<unsigned char>(c)] | afterPad;
    if (v < 0) {
      if (v == kSkip) continue;
      // A pad stands for a zero sextet from a group's third character on.
      if (v != kPad || group < kGroupStart << 12) return nullptr;
      ++pads;
      afterPad = INT_MIN;
      v = 0;
    }
    group = group << 6 | static_cast<uint32_t>(v);
    if (group >= kGroupFull) {
      out[0] = static_cast<char>(group >> 16);
      out[1] = static_cast<char>(group >> 8);
      out[2] = static_cast<char>(group);
      out += 3;
      group = kGroupStart;
    }
  }
  // A padded group, always the last, keeps one byte less for each pad.
  return group == kGroupStart ? out - pads : nullptr;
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
