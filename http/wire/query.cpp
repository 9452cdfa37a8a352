#include "http/wire/query.h"

#include <bit>
#include <cstring>

#include "support/ascii.h"

namespace http {
namespace {

// The path and query of `uri`: for the absolute form ("scheme://host/..."),
// everything from the first "/" after the host; otherwise `uri` itself. An
// absolute form with no "/" after the host is all host, so its path is "/".
std::string_view pathAndQuery(std::string_view uri) {
  // "//" marks the authority only where it is the first "/" of all: a "/"
  // before it makes it part of a path.
  size_t slash = uri.find('/');
  if (slash == std::string_view::npos || slash + 1 == uri.size() || uri[slash + 1] != '/') return uri;
  size_t pathStart = uri.find('/', slash + 2);
  if (pathStart == std::string_view::npos) return "/";
  return uri.substr(pathStart);
}

constexpr uint64_t kOnes = 0x0101010101010101;

// The eight bytes of `in` from `i` on, the first of them in the low bits
// whatever the machine's byte order; bytes past the end of `in` read as zero.
uint64_t wordAt(std::string_view in, size_t i) {
  uint64_t word = 0;
  if (in.size() - i >= sizeof word) {
    std::memcpy(&word, in.data() + i, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }
  for (size_t k = in.size(); k > i; --k) word = word << 8 | static_cast<unsigned char>(in[k - 1]);
  return word;
}

// Stores `word` at `out` in the order wordAt reads it.
void storeWord(char* out, uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(out, &word, sizeof word);
}

// A word whose lowest set bit is the top bit of the first byte of `word` equal
// to `c` (zero when none is): bytes after the first match may be marked too.
uint64_t markByte(uint64_t word, char c) {
  uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & (kOnes << 7);
}

// Copies the bytes of `in` before its first "&", "=", "%" or "+" (all of them
// when it has none) to `out` and returns their count. Works a word at a time,
// so it may write up to 7 bytes more than it counts.
// REQUIRES: `out` has room for in.size() + 7 bytes.
size_t copyPlain(char* out, std::string_view in) {
  for (size_t i = 0; i < in.size(); i += 8) {
    uint64_t word = wordAt(in, i);
    storeWord(out + i, word);
    // The zeros past the end are no mark, so a mark is always a byte of `in`.
    uint64_t marks = markByte(word, '&') | markByte(word, '=') | markByte(word, '%') | markByte(word, '+');
    if (marks != 0) return i + static_cast<size_t>(std::countr_zero(marks)) / 8;
  }
  return in.size();
}

// Decodes the "%" that `rest` starts with to `out`; returns how many bytes of
// `rest` it used. Malformed escapes never fail: a "%" without two hex digits
// after it is a literal "%" and the byte after it is decoded on its own, but a
// "%" among the last two bytes of its name or value is copied with what
// follows it as it stands, which keeps the "+" of a trailing "%+". A name ends
// at "&" or "=", a value at "&".
size_t decodePercent(char*& out, std::string_view rest, bool inValue) {
  if (rest.size() >= 3) {
    const int hi = support::HexDigitValue(static_cast<unsigned char>(rest[1]));
    const int lo = support::HexDigitValue(static_cast<unsigned char>(rest[2]));
    if (hi >= 0 && lo >= 0) {
      *out++ = static_cast<char>(hi << 4 | lo);
      return 3;
    }
  }
  *out++ = '%';
  // Only a "+" reads differently as it stands than decoded on its own.
  const bool plusLast =
      rest.size() >= 2 && rest[1] == '+' && (rest.size() == 2 || rest[2] == '&' || (!inValue && rest[2] == '='));
  if (!plusLast) return 1;
  *out++ = '+';
  return 2;
}

}  // namespace

void ParseQueryArgs(std::string_view uri, std::string& decoded, std::vector<QueryArgRef>& args) {
  args.clear();
  std::string_view rest = pathAndQuery(uri);
  size_t question = rest.find('?');
  size_t hash = rest.find('#');
  if (question == std::string_view::npos || hash < question) {
    decoded.clear();
    return;
  }
  std::string_view query =
      rest.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1);

  // Decoding never makes a piece longer than its raw bytes, so the query's
  // size is room enough, with the 7 bytes that copyPlain's last word may
  // spill; the capacity kept from earlier requests is reused.
  decoded.resize(query.size() + 7);
  char* const base = decoded.data();
  char* out = base;
  // One pass: plain runs are copied whole, and the byte that ends each run
  // decides what comes next.
  QueryArgRef arg{0, 0, 0, 0};
  bool inValue = false;  // the piece's first "=" has gone by
  size_t i = 0;
  while (true) {
    size_t plain = copyPlain(out, query.substr(i));
    out += plain;
    i += plain;
    const auto at = static_cast<uint32_t>(out - base);
    if (i == query.size() || query[i] == '&') {
      if (inValue) {
        arg.valueSize = at - arg.valueOffset;
      } else {
        arg.nameSize = at - arg.nameOffset;
        arg.valueOffset = at;
      }
      // A piece with empty name and value ("" or "=") is dropped.
      if (arg.nameSize != 0 || arg.valueSize != 0) args.push_back(arg);
      if (i == query.size()) break;
      arg = {at, 0, 0, 0};
      inValue = false;
      ++i;
    } else if (query[i] == '=') {
      if (inValue) {
        *out++ = '=';
      } else {
        arg.nameSize = at - arg.nameOffset;
        arg.valueOffset = at;
        inValue = true;
      }
      ++i;
    } else if (query[i] == '+') {
      *out++ = ' ';
      ++i;
    } else {
      i += decodePercent(out, query.substr(i), inValue);
    }
  }
  decoded.resize(static_cast<size_t>(out - base));
}

}  // namespace http
