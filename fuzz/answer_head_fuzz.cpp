// Fuzzes ParseAnswer: bounds of every view, the shape of a whole answer, the
// same result whether the input comes whole or in two pieces, and a whole
// answer staying whole under a larger limit.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/field_rules.h"
#include "fuzz/fuzz_check.h"
#include "http/wire/answer_head.h"
#include "tests/support/pieces.h"
#include "tests/support/views.h"

namespace {

// Added to the limit the input decides, for a larger one: the probe's limit.
constexpr size_t kMoreLimit = 65536;

struct Read {
  http::AnswerResult result;
  http::Answer answer;
  std::vector<http::HeaderField> fields;
  http::KnownFields known;
};

bool sameResult(const Read& a, std::string_view inA, const Read& b, std::string_view inB) {
  if (a.result.status != b.result.status || a.result.consumed != b.result.consumed ||
      a.result.cause != b.result.cause) {
    return false;
  }
  if (a.result.status != http::HeadStatus::kComplete) return true;
  if (a.answer.status != b.answer.status || !views::SameView(a.answer.reason, inA, b.answer.reason, inB) ||
      a.answer.headLength != b.answer.headLength || a.answer.bodyLength != b.answer.bodyLength) {
    return false;
  }
  return views::SameFields(a.fields, inA, b.fields, inB);
}

void checkShape(const Read& r, std::string_view in, size_t limit) {
  FUZZ_CHECK(r.result.consumed <= in.size());
  switch (r.result.status) {
    case http::HeadStatus::kPartial:
      FUZZ_CHECK(r.result.consumed == 0 && r.result.cause == http::AnswerError::kNone);
      return;
    case http::HeadStatus::kError:
      FUZZ_CHECK(r.result.consumed == 0 && r.result.cause != http::AnswerError::kNone);
      FUZZ_CHECK(r.result.cause < http::AnswerError::kCount && !http::AnswerErrorText(r.result.cause).empty());
      return;
    case http::HeadStatus::kComplete:
      break;
  }
  const http::Answer& a = r.answer;
  FUZZ_CHECK(r.result.cause == http::AnswerError::kNone);
  FUZZ_CHECK(r.result.consumed == a.headLength + a.bodyLength && r.result.consumed <= limit);
  FUZZ_CHECK(in.substr(0, 7) == "HTTP/1." && a.status >= 200 && a.status <= 599);
  FUZZ_CHECK(a.headLength >= 2 && in[a.headLength - 1] == '\n');
  const std::string_view head = in.substr(0, a.headLength);
  FUZZ_CHECK(views::Inside(a.reason, head));
  FUZZ_CHECK(!field_rules::HasTransferEncoding(r.fields));
  for (const http::HeaderField& f : r.fields) {
    FUZZ_CHECK(views::Inside(f.name, head) && views::Inside(f.value, head));
    FUZZ_CHECK(field_rules::IsAcceptedField(f));
    for (char ch : f.value) {
      const auto c = static_cast<unsigned char>(ch);
      FUZZ_CHECK(c >= 0x20 || c == '\t');
      FUZZ_CHECK(c != 0x7f);
    }
  }
}

// Reads a copy of `in` in a buffer of exactly its size, so that a read past
// the end is caught by the address sanitizer.
template <typename Check>
void readCopy(std::string_view in, size_t limit, Check check) {
  const pieces::ExactCopy copy(in);
  Read r;
  r.result = http::ParseAnswer(copy.view(), limit, r.answer, r.fields, r.known);
  checkShape(r, copy.view(), limit);
  check(r, copy.view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // A limit from the input's length, so that some answers reach it.
  const size_t limit = size / 2 + 16;
  readCopy(in, limit, [&](const Read& whole, std::string_view wholeIn) {
    // Split at a point taken from the input's last two bytes.
    size_t split = 0;
    if (size >= 2) split = (static_cast<size_t>(data[size - 1]) << 8 | data[size - 2]) % size;
    readCopy(in.substr(0, split), limit, [&](const Read& first, std::string_view firstIn) {
      // Decided early: a longer input decides the same.
      if (first.result.status != http::HeadStatus::kPartial) FUZZ_CHECK(sameResult(first, firstIn, whole, wholeIn));
    });
    // A larger limit leaves a whole answer as it is.
    if (whole.result.status == http::HeadStatus::kComplete) {
      readCopy(in, limit + kMoreLimit, [&](const Read& large, std::string_view largeIn) {
        FUZZ_CHECK(sameResult(large, largeIn, whole, wholeIn));
      });
    }
  });
  return 0;
}
