#include "http/wire/body_framing.h"

#include <iterator>
#include <optional>

#include "http/wire/multipart.h"

namespace http {
namespace {

constexpr std::string_view kBodyErrorTexts[] = {
    "",
    "body size exceeds the given limit",
    "unexpected EOF",
    "malformed Content-Length",
    "conflicting Content-Length values",
    "unsupported Transfer-Encoding",
};
static_assert(std::size(kBodyErrorTexts) == static_cast<size_t>(BodyError::kCount));

// What the header fields say about the body, before the rules combine them.
struct Declared {
  bool chunked = false;    // a Transfer-Encoding field, whatever its value
  bool badCoding = false;  // ... whose codings, all fields taken together, are not just "chunked"
  ContentLengths lengths;
  BodyError error = BodyError::kNone;
  std::optional<std::string_view> expect, contentType;
  bool hasContentEncoding = false;
};

Declared scanFields(const std::vector<HeaderField>& fields) {
  Declared d;
  for (const HeaderField& f : fields) {
    switch (ClassifyHeaderName(f.name)) {
      case KnownName::kTransferEncoding:
        // The fields taken together must name the one coding "chunked": with
        // any other coding, or chunked twice, a reader that takes the last
        // coding, the first or only those it knows would end the body
        // elsewhere.
        ForEachListItem(f.value, [&d](std::string_view coding) {
          d.badCoding |= d.chunked || !support::AsciiCaseEquals(coding, "chunked");
          d.chunked = true;
        });
        break;
      case KnownName::kContentLength:
        d.lengths.Note(f.value);
        break;
      case KnownName::kExpect:
        if (!d.expect) d.expect = f.value;
        break;
      case KnownName::kContentType:
        if (!d.contentType) d.contentType = f.value;
        break;
      case KnownName::kContentEncoding:
        d.hasContentEncoding = true;
        break;
      default:
        break;
    }
  }
  if (d.badCoding) {
    d.error = BodyError::kBadTransferEncoding;
  } else if (d.lengths.malformed) {
    d.error = BodyError::kBadContentLength;
  } else if (d.lengths.conflicting) {
    d.error = BodyError::kConflictingContentLength;
  }
  return d;
}

}  // namespace

std::optional<uint64_t> ParseContentLength(std::string_view value) {
  // 18 digits always fit in 64 bits (10^18 - 1 < 2^63).
  constexpr size_t kMaxDigits = 18;
  if (value.empty() || value.size() > kMaxDigits) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::string_view BodyErrorText(BodyError error) { return kBodyErrorTexts[static_cast<size_t>(error)]; }

BodyFraming DecideBodyFraming(std::string_view method, const std::vector<HeaderField>& fields, uint64_t limit) {
  KnownFields known;
  known.Index(fields);
  return DecideBodyFraming(method, fields, known, limit);
}

BodyFraming DecideBodyFraming(std::string_view method, const std::vector<HeaderField>& fields, const KnownFields& known,
                              uint64_t limit) {
  // Most requests carry no field that frames a body: their fields need no
  // second look.
  const bool declares =
      known.Has(KnownName::kTransferEncoding) || known.Has(KnownName::kContentLength) || known.Has(KnownName::kExpect);
  const Declared d = declares ? scanFields(fields) : Declared{};
  BodyFraming f;
  f.passToEntry = method != "GET" && method != "HEAD";
  f.closeAfter = d.chunked && d.lengths.any;

  if (d.error != BodyError::kNone) {
    f.kind = BodyFraming::Kind::kRefused;
    f.error = d.error;
  } else if (d.chunked) {
    f.kind = BodyFraming::Kind::kChunked;
  } else if (d.lengths.value > limit) {
    f.kind = BodyFraming::Kind::kRefused;
    f.error = BodyError::kTooLarge;
  } else if (d.lengths.value > 0) {
    f.kind = BodyFraming::Kind::kLength;
    f.length = d.lengths.value;
    if (f.passToEntry && !d.hasContentEncoding && d.contentType) f.boundary = FormDataBoundary(*d.contentType);
  }

  // Every method with a body, an empty one included, is told to go on; a
  // refusal comes after the interim answer.
  f.expectContinue = f.passToEntry && d.expect == "100-continue";
  return f;
}

}  // namespace http
