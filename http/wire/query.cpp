#include "http/wire/query.h"

#include <array>
#include <cstring>
#include <optional>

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

// The bytes that end a plain run of a name or value.
constexpr std::array<bool, 256> kEndsRun = [] {
  std::array<bool, 256> ends{};
  ends['&'] = ends['='] = ends['%'] = ends['+'] = true;
  return ends;
}();

// Copies the bytes of `in` before its first "&", "=", "%" or "+" (all of them
// when it has none) to `out` and returns their count. Names and values are
// short: a byte at a time beats any setup of a wider scan.
size_t copyPlain(char* out, std::string_view in) {
  size_t n = 0;
  for (; n < in.size(); ++n) {
    const char c = in[n];
    if (kEndsRun[static_cast<unsigned char>(c)]) break;
    out[n] = c;
  }
  return n;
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

// The query of `uri`: the bytes after the first "?" of its path and query, up
// to any "#"; nothing when a "?" does not come before every "#".
std::optional<std::string_view> queryOf(std::string_view uri) {
  const std::string_view rest = pathAndQuery(uri);
  const size_t question = rest.find('?');
  const size_t hash = rest.find('#');
  if (question == std::string_view::npos || hash < question) return std::nullopt;
  return rest.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1);
}

// The decoded bytes written so far and the piece being decoded.
struct Pieces {
  char* base;
  char* out;
  QueryArgRef arg{0, 0, 0, 0};
  bool inValue = false;  // the piece's first "=" has gone by

  uint32_t At() const { return static_cast<uint32_t>(out - base); }
  void EndName() {
    arg.nameSize = At() - arg.nameOffset;
    arg.valueOffset = At();
  }
  // Ends the piece at `out`: a piece with empty name and value ("" or "=") is
  // dropped.
  void EndPiece(std::vector<QueryArgRef>& args) {
    if (inValue) {
      arg.valueSize = At() - arg.valueOffset;
    } else {
      EndName();
    }
    if (arg.nameSize != 0 || arg.valueSize != 0) args.push_back(arg);
    arg = {At(), 0, 0, 0};
    inValue = false;
  }
};

}  // namespace

void ParseQueryArgs(std::string_view uri, std::string& decoded, std::vector<QueryArgRef>& args) {
  args.clear();
  const std::optional<std::string_view> found = queryOf(uri);
  if (!found) {
    decoded.clear();
    return;
  }
  const std::string_view query = *found;
  // Decoding never makes a piece longer than its raw bytes, so the query's
  // size is room enough; the capacity kept from earlier requests is reused.
  decoded.resize(query.size());
  Pieces p{decoded.data(), decoded.data()};
  // One pass: plain runs are copied whole, and the byte that ends each run
  // decides what comes next.
  for (size_t i = 0;;) {
    const size_t plain = copyPlain(p.out, query.substr(i));
    p.out += plain;
    i += plain;
    if (i == query.size()) break;
    if (query[i] == '&') {
      p.EndPiece(args);
      ++i;
    } else if (query[i] == '=') {
      if (p.inValue) {
        *p.out++ = '=';
      } else {
        p.EndName();
        p.inValue = true;
      }
      ++i;
    } else if (query[i] == '+') {
      *p.out++ = ' ';
      ++i;
    } else {
      i += decodePercent(p.out, query.substr(i), p.inValue);
    }
  }
  p.EndPiece(args);
  decoded.resize(p.At());
}

}  // namespace http
