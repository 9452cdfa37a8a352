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

bool decode(std::string_view in, std::string& out) {
  uint32_t group = 0;  // the sextets of the group so far, 6 bits each
  int count = 0;       // characters of the group so far, pads included
  int pads = 0;
  bool ended = false;  // a padded group closed the text
  for (char c : in) {
    int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v == kSkip) continue;
    if (v == kInvalid || ended) return false;
    if (v == kPad) {
      if (count < 2) return false;
      ++pads;
      group <<= 6;
    } else {
      if (pads > 0) return false;  // "AB=C": data after a pad in the same group
      group = group << 6 | static_cast<uint32_t>(v);
    }
    if (++count < 4) continue;
    out.push_back(static_cast<char>(group >> 16));
    if (pads < 2) out.push_back(static_cast<char>(group >> 8));
    if (pads < 1) out.push_back(static_cast<char>(group));
    ended = pads > 0;
    group = 0;
    count = 0;
    pads = 0;
  }
  return count == 0;
}

}  // namespace

bool DecodeBase64(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() / 4 * 3);
  if (decode(in, out)) return true;
  out.clear();
  return false;
}

}  // namespace support
