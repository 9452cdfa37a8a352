#include "http/wire/query.h"

#include "support/ascii.h"

namespace http {
namespace {

// The path and query of `uri`: for the absolute form ("scheme://host/..."),
// everything from the first "/" after the host; otherwise `uri` itself. An
// absolute form with no "/" after the host is all host, so its path is "/".
std::string_view pathAndQuery(std::string_view uri) {
  size_t slashes = uri.find("//");
  if (slashes == std::string_view::npos) return uri;
  // A "/" before the first "//" makes it part of a path, not the authority's mark.
  if (uri.substr(0, slashes).find('/') != std::string_view::npos) return uri;
  size_t pathStart = uri.find('/', slashes + 2);
  if (pathStart == std::string_view::npos) return "/";
  return uri.substr(pathStart);
}

// Appends the decoded form of one name or value to `out`. Malformed escapes
// never fail: a "%" without two hex digits after it is a literal "%" and the
// byte after it is decoded on its own, and a "%" among the last two bytes is
// copied with the rest as it stands (so a trailing "%+" keeps its "+").
void appendDecoded(std::string& out, std::string_view in) {
  size_t plain = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c != '%' && c != '+') continue;
    out.append(in.data() + plain, i - plain);
    plain = i + 1;
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    if (i + 2 >= in.size()) {
      // Among the last two bytes: copied as it is, with what follows.
      plain = i;
      break;
    }
    const int hi = support::HexDigitValue(static_cast<unsigned char>(in[i + 1]));
    const int lo = support::HexDigitValue(static_cast<unsigned char>(in[i + 2]));
    if (hi < 0 || lo < 0) {
      out.push_back('%');
    } else {
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
      plain = i + 1;
    }
  }
  out.append(in.data() + plain, in.size() - plain);
}

}  // namespace

void ParseQueryArgs(std::string_view uri, std::string& decoded, std::vector<QueryArgRef>& args) {
  decoded.clear();
  args.clear();
  if (uri.empty()) return;  // read as "/", which has no query

  std::string_view rest = pathAndQuery(uri);
  size_t question = rest.find('?');
  if (question == std::string_view::npos) return;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos && hash < question) return;
  std::string_view query =
      rest.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1);

  // Decoding never makes a piece longer than its raw bytes, so one reservation
  // covers the whole query and the capacity kept from earlier requests is reused.
  decoded.reserve(query.size());
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty() && piece != "=") {
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      QueryArgRef ref;
      ref.nameOffset = static_cast<uint32_t>(decoded.size());
      appendDecoded(decoded, name);
      ref.nameSize = static_cast<uint32_t>(decoded.size() - ref.nameOffset);
      ref.valueOffset = static_cast<uint32_t>(decoded.size());
      appendDecoded(decoded, value);
      ref.valueSize = static_cast<uint32_t>(decoded.size() - ref.valueOffset);
      args.push_back(ref);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace http
