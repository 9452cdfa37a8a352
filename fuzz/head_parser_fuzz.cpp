// Fuzzes ParseRequestHead: bounds of every view, the shape of a complete head,
// and the same result whether the input comes whole or in two pieces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz/field_rules.h"
#include "fuzz/fuzz_check.h"
#include "http/wire/head_parser.h"
#include "tests/support/pieces.h"
#include "tests/support/views.h"

namespace {

struct Parsed {
  http::HeadResult result;
  http::RequestHead head;
  std::vector<http::HeaderField> fields;
  http::KnownFields known;
};

bool sameResult(const Parsed& a, std::string_view inA, const Parsed& b, std::string_view inB) {
  if (a.result.status != b.result.status || a.result.consumed != b.result.consumed ||
      a.result.cause != b.result.cause) {
    return false;
  }
  if (a.result.status != http::HeadStatus::kComplete) return true;
  if (!views::SameView(a.head.method, inA, b.head.method, inB) || !views::SameView(a.head.uri, inA, b.head.uri, inB) ||
      a.head.http11 != b.head.http11) {
    return false;
  }
  return views::SameFields(a.fields, inA, b.fields, inB);
}

void checkShape(const Parsed& p, std::string_view in) {
  const http::HeadResult& r = p.result;
  FUZZ_CHECK(r.consumed <= in.size());
  switch (r.status) {
    case http::HeadStatus::kPartial:
      FUZZ_CHECK(r.consumed == 0 && r.cause == http::HeadError::kNone);
      return;
    case http::HeadStatus::kError:
      FUZZ_CHECK(r.consumed == 0 && r.cause != http::HeadError::kNone);
      return;
    case http::HeadStatus::kComplete:
      break;
  }
  FUZZ_CHECK(r.cause == http::HeadError::kNone);
  FUZZ_CHECK(r.consumed >= 2 && in[r.consumed - 1] == '\n');
  std::string_view head = in.substr(0, r.consumed);
  FUZZ_CHECK(views::Inside(p.head.method, head) && views::Inside(p.head.uri, head));
  FUZZ_CHECK(!p.head.method.empty() && p.head.method.find(' ') == std::string_view::npos);
  FUZZ_CHECK(p.head.method.find('\n') == std::string_view::npos);
  FUZZ_CHECK(p.head.uri.find('\n') == std::string_view::npos);
  for (const http::HeaderField& f : p.fields) {
    FUZZ_CHECK(views::Inside(f.name, head) && views::Inside(f.value, head));
    // Token names, so no colon, no whitespace before one and no folded line.
    FUZZ_CHECK(field_rules::IsAcceptedField(f));
  }
  // The parser's index of the known names is the one the fields give.
  http::KnownFields want;
  want.Index(p.fields);
  for (size_t k = 0; k < static_cast<size_t>(http::KnownName::kCount); ++k) {
    const auto name = static_cast<http::KnownName>(k);
    size_t got = 0, all = 0;
    p.known.ForEachValue(name, p.fields, [&got](std::string_view) { ++got; });
    want.ForEachValue(name, p.fields, [&all](std::string_view) { ++all; });
    FUZZ_CHECK(got == all && p.known.First(name, p.fields) == want.First(name, p.fields));
  }
}

// Parses a copy of `in` in a buffer of exactly its size, so that a read past
// the end is caught by the address sanitizer.
template <typename Check>
void parseCopy(std::string_view in, size_t lastLen, Check check) {
  const pieces::ExactCopy copy(in);
  Parsed p;
  p.result = http::ParseRequestHead(copy.view(), lastLen, p.head, p.fields, p.known);
  checkShape(p, copy.view());
  check(p, copy.view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Parsed whole;
  whole.result = http::ParseRequestHead(in, 0, whole.head, whole.fields, whole.known);
  checkShape(whole, in);

  // Split at a point taken from the input's last two bytes.
  size_t split = 0;
  if (size >= 2) split = (static_cast<size_t>(data[size - 1]) << 8 | data[size - 2]) % size;
  parseCopy(in.substr(0, split), 0, [&](const Parsed& first, std::string_view firstIn) {
    if (first.result.status != http::HeadStatus::kPartial) {
      // Decided early: a longer input decides the same.
      FUZZ_CHECK(sameResult(first, firstIn, whole, in));
      return;
    }
    parseCopy(in, split, [&](const Parsed& second, std::string_view secondIn) {
      FUZZ_CHECK(sameResult(second, secondIn, whole, in));
    });
  });

  // Names normalise in place without touching their length or other bytes.
  if (whole.result.status == http::HeadStatus::kComplete && !whole.fields.empty()) {
    std::string_view name = whole.fields[0].name;
    std::vector<char> copy(name.begin(), name.end());
    http::NormalizeHeaderName(copy.data(), copy.size());
    for (size_t i = 0; i < copy.size(); ++i) {
      unsigned char a = static_cast<unsigned char>(copy[i]), b = static_cast<unsigned char>(name[i]);
      FUZZ_CHECK(a == b || (a ^ 0x20) == b);
    }
  }
  return 0;
}
