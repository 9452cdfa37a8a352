/*
 * Checks how http::DecideBodyFraming turns a request's method, header fields and size limit into a
 * decision on how the body is delimited, and pins the texts http::BodyErrorText gives for
 * refusals. The main test is a table: each row's input goes through DecideBodyFraming, describe()
 * flattens the resulting BodyFraming into one line, and that line is compared with the row's
 * expected text. Because describe() also prints combinations that should not occur, a stray value
 * in a member fails a row even when the kind is right. Two smaller tests cover what the table
 * cannot show: where the boundary view points, and the wording of each cause.
 */
#include "http/wire/body_framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/enum_print.h"

namespace {

using http::BodyError;
using http::BodyFraming;
using http::HeaderField;
using Kind = http::BodyFraming::Kind;

// The limit is inclusive: a Content-Length of 4194304 is accepted as length=4194304, while 4194305
// is refused. Rows that do not set a limit of their own use this one.
constexpr uint64_t kLimit = 4194304;

// The framing in a line: the kind ("none", "length=N", "chunked",
// "refused: <cause text>"), then "discard" (not passed to the entry), "100"
// (interim answer), "close" and "boundary=B" when they apply.
std::string describe(const BodyFraming& f) {
  // The suffixes are appended in a fixed order, so an expected text must list them in that order:
  // a refused request that also closes reads "refused: unsupported Transfer-Encoding close".
  std::string out;
  // The switch has no default, so a kind outside these four would leave the text without its first
  // word and match no row.
  switch (f.kind) {
    case Kind::kNone:
      out = "none";
      break;
    case Kind::kLength:
      out = "length=" + std::to_string(f.length);
      break;
    case Kind::kChunked:
      out = "chunked";
      break;
    case Kind::kRefused:
      out = "refused: " + std::string(http::BodyErrorText(f.error));
      break;
  }
  // A length belongs to kLength alone. For "Transfer-Encoding: chunked" with "Content-Length: 5"
  // the row expects "chunked close"; if the 5 were left in the result, this line would make it
  // "chunked length=5 close" and the row would fail. The same holds for a refused length, which
  // must not be reported.
  if (f.kind != Kind::kLength && f.length != 0) out += " length=" + std::to_string(f.length);
  // An error must be set only together with kRefused; the extra word exposes one left behind on an
  // accepted body.
  if (f.kind != Kind::kRefused && f.error != BodyError::kNone) out += " error";
  if (!f.passToEntry) out += " discard";
  // Independent of the kind: a POST expecting 100-continue with an oversized length gives both the
  // refusal and "100", so code using the result has to look at the kind as well as this flag.
  if (f.expectContinue) out += " 100";
  // The rows expect this whenever Transfer-Encoding and Content-Length appear together, in either
  // order and even if the request is refused; a bad Transfer-Encoding alone does not set it.
  if (f.closeAfter) out += " close";
  // An empty boundary means the body is not to be read as a form; the kind and length are still
  // valid then.
  if (!f.boundary.empty()) out += " boundary=" + std::string(f.boundary);
  return out;
}

struct Case {
  // Filled with __LINE__ in each row, so a failure names the row itself and not the shared loop.
  int line;
  std::string_view method;
  // Order matters: with "text/plain" before the form type no boundary is expected, and with
  // "Expect: x" before "100-continue" no interim answer is.
  std::vector<HeaderField> fields;
  std::string_view want;  // as describe() writes it
  // Last and defaulted, so that a row can leave it out. Two rows set it: UINT64_MAX lets the
  // largest 18-digit length through, and 0 refuses even a length of 1.
  uint64_t limit = kLimit;
};

// Must end with the unquoted boundary, since BoundaryPointsIntoTheField finds it by counting back
// three characters from the end.
constexpr std::string_view kForm = "multipart/form-data; boundary=XyZ";
// These constants hold the whole of describe()'s output, so they fit only rows without a suffix;
// rows that add "discard", "100" or "close" spell the text out. A change of wording in
// BodyErrorText has to be made in both places.
constexpr std::string_view kBad = "refused: malformed Content-Length";
constexpr std::string_view kConflict = "refused: conflicting Content-Length values";
constexpr std::string_view kTooLarge = "refused: body size exceeds the given limit";
constexpr std::string_view kBadCoding = "refused: unsupported Transfer-Encoding";

// Some rows fix which rule wins. The lengths 5, 6 and x are malformed, not conflicting, wherever
// the x stands. An oversized but well-formed length is ignored beside "chunked", yet "-1" is still
// refused there. Eighteen digits always fit in a uint64_t, so the digit count alone rules out
// overflow before the limit is compared.
const Case kCases[] = {
    // Methods: GET and HEAD (exactly) frame a body but do not pass it on.
    {__LINE__, "POST", {}, "none"},
    {__LINE__, "GET", {}, "none discard"},
    {__LINE__, "GET", {{"Content-Length", "3"}}, "length=3 discard"},
    {__LINE__, "HEAD", {{"Transfer-Encoding", "chunked"}}, "chunked discard"},
    {__LINE__, "get", {{"Content-Length", "3"}}, "length=3"},
    {__LINE__, "head", {}, "none"},
    {__LINE__, "GET", {{"Content-Length", "4194305"}}, "refused: body size exceeds the given limit discard"},
    {__LINE__, "GET", {{"Content-Length", "x"}}, "refused: malformed Content-Length discard"},
    // Content-Length forms: 1 to 18 decimal digits, nothing else.
    {__LINE__, "POST", {{"Content-Length", "5"}}, "length=5"},
    {__LINE__, "POST", {{"content-length", "05"}}, "length=5"},
    {__LINE__, "POST", {{"CONTENT-LENGTH", "0"}}, "none"},
    {__LINE__, "POST", {{"Content-Length", "000000000000000000"}}, "none"},
    {__LINE__, "POST", {{"Content-Length", ""}}, kBad},
    {__LINE__, "POST", {{"Content-Length", "-1"}}, kBad},
    {__LINE__, "POST", {{"Content-Length", "+5"}}, kBad},
    {__LINE__, "POST", {{"Content-Length", "1e3"}}, kBad},
    {__LINE__, "POST", {{"Content-Length", "0x10"}}, kBad},
    {__LINE__, "POST", {{"Content-Length", " 5"}}, kBad},
    {__LINE__, "POST", {{"Content-Length", "5\t"}}, kBad},
    {__LINE__, "POST", {{"Content-Length", "5, 5"}}, kBad},
    {__LINE__, "POST", {{"Content-Length", "0000000000000000005"}}, kBad},
    {__LINE__, "POST", {{"Content-Length", "999999999999999999"}}, "length=999999999999999999", UINT64_MAX},
    {__LINE__, "POST", {{"Content-Length", "999999999999999999"}}, kTooLarge},
    {__LINE__, "POST", {{"Content-Length", "4194304"}}, "length=4194304"},
    {__LINE__, "POST", {{"Content-Length", "4194305"}}, kTooLarge},
    {__LINE__, "POST", {{"Content-Length", "1"}}, kTooLarge, 0},
    // Several Content-Length fields: equal values are one length.
    {__LINE__, "POST", {{"Content-Length", "5"}, {"Content-Length", "5"}}, "length=5"},
    {__LINE__, "POST", {{"Content-Length", "5"}, {"content-length", "005"}}, "length=5"},
    {__LINE__, "POST", {{"Content-Length", "5"}, {"Content-Length", "6"}}, kConflict},
    {__LINE__, "POST", {{"Content-Length", "0"}, {"Content-Length", "6"}}, kConflict},
    {__LINE__, "POST", {{"Content-Length", "5"}, {"Content-Length", "6"}, {"Content-Length", "x"}}, kBad},
    {__LINE__, "POST", {{"Content-Length", "x"}, {"Content-Length", "5"}, {"Content-Length", "6"}}, kBad},
    // Transfer-Encoding: all its fields together name exactly the one coding
    // "chunked", which outranks Content-Length; anything else is refused.
    {__LINE__, "POST", {{"Transfer-Encoding", "chunked"}}, "chunked"},
    {__LINE__, "POST", {{"transfer-encoding", "Chunked"}}, "chunked"},
    {__LINE__, "POST", {{"Transfer-Encoding", "CHUNKED"}}, "chunked"},
    {__LINE__, "POST", {{"Transfer-Encoding", " \tchunked\t "}}, "chunked"},
    {__LINE__, "get", {{"Transfer-Encoding", "chunked"}}, "chunked"},
    {__LINE__, "POST", {{"transfer-encoding", "gzip"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", ""}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "identity"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "Identity"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "xchunked"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "chunkedx"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "chun ked"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "gzip, chunked"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "chunked, gzip"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "chunked, chunked"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "chunked,"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", ",chunked"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "chunked;x=1"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, kBadCoding},
    {__LINE__, "POST", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", ""}}, kBadCoding},
    {__LINE__,
     "POST",
     {{"Transfer-Encoding", "identity"}, {"Content-Length", "5"}},
     "refused: unsupported Transfer-Encoding close"},
    {__LINE__, "GET", {{"Transfer-Encoding", "gzip, chunked"}}, "refused: unsupported Transfer-Encoding discard"},
    {__LINE__, "POST", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, "chunked close"},
    {__LINE__, "POST", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, "chunked close"},
    {__LINE__, "POST", {{"Content-Length", "4194305"}, {"Transfer-Encoding", "chunked"}}, "chunked close"},
    {__LINE__,
     "POST",
     {{"Transfer-Encoding", "chunked"}, {"Content-Length", "-1"}},
     "refused: malformed Content-Length close"},
    // Expect: only "100-continue" exactly, on a method other than GET/HEAD, whatever the framing.
    {__LINE__, "POST", {{"Expect", "100-continue"}, {"Content-Length", "5"}}, "length=5 100"},
    {__LINE__, "PUT", {{"expect", "100-continue"}, {"Transfer-Encoding", "chunked"}}, "chunked 100"},
    {__LINE__, "get", {{"Expect", "100-continue"}, {"Content-Length", "5"}}, "length=5 100"},
    {__LINE__,
     "POST",
     {{"Expect", "100-continue"}, {"Content-Length", "4194305"}},
     "refused: body size exceeds the given limit 100"},
    {__LINE__, "POST", {{"Expect", "100-continue"}}, "none 100"},
    {__LINE__, "POST", {{"Expect", "100-continue"}, {"Content-Length", "0"}}, "none 100"},
    {__LINE__, "POST", {{"Expect", "100-continue"}, {"Content-Length", "x"}}, "refused: malformed Content-Length 100"},
    {__LINE__, "POST", {{"Expect", "100-Continue"}, {"Content-Length", "5"}}, "length=5"},
    {__LINE__, "POST", {{"Expect", "100-continue, x"}, {"Content-Length", "5"}}, "length=5"},
    {__LINE__, "POST", {{"Expect", "x"}, {"Expect", "100-continue"}, {"Content-Length", "5"}}, "length=5"},
    {__LINE__, "GET", {{"Expect", "100-continue"}, {"Content-Length", "5"}}, "length=5 discard"},
    {__LINE__, "HEAD", {{"Expect", "100-continue"}, {"Transfer-Encoding", "chunked"}}, "chunked discard"},
    // Forms: a declared length, a usable boundary, no Content-Encoding.
    {__LINE__, "POST", {{"Content-Type", kForm}, {"Content-Length", "10"}}, "length=10 boundary=XyZ"},
    {__LINE__,
     "POST",
     {{"content-type", "Multipart/Form-Data; boundary=\"a b\""}, {"Content-Length", "10"}},
     "length=10 boundary=a b"},
    {__LINE__, "POST", {{"Content-Type", kForm}, {"Content-Length", "10"}, {"Content-Encoding", "gzip"}}, "length=10"},
    {__LINE__,
     "POST",
     {{"Content-Type", kForm}, {"Content-Length", "10"}, {"Content-Encoding", "identity"}},
     "length=10"},
    {__LINE__, "POST", {{"Content-Type", kForm}, {"Content-Length", "10"}, {"Content-Encoding", ""}}, "length=10"},
    {__LINE__, "POST", {{"Content-Type", kForm}, {"Transfer-Encoding", "chunked"}}, "chunked"},
    {__LINE__, "POST", {{"Content-Type", kForm}}, "none"},
    {__LINE__, "GET", {{"Content-Type", kForm}, {"Content-Length", "10"}}, "length=10 discard"},
    {__LINE__,
     "POST",
     {{"Content-Type", "text/plain"}, {"Content-Type", kForm}, {"Content-Length", "10"}},
     "length=10"},
    {__LINE__, "POST", {{"Content-Type", "multipart/form-data"}, {"Content-Length", "10"}}, "length=10"},
    {__LINE__, "POST", {{"Content-Type", "multipart/form-data; boundary=a@b"}, {"Content-Length", "10"}}, "length=10"},
    {__LINE__, "POST", {{"Content-Type", "multipart/mixed; boundary=XyZ"}, {"Content-Length", "10"}}, "length=10"},
    // Names are matched whole: near misses are other fields.
    {__LINE__, "POST", {{"Content-Length ", "5"}, {"Transfer-Encoding2", "chunked"}}, "none"},
};

TEST(DecideBodyFraming, Cases) {
  for (const Case& c : kCases) {
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it. The fields
    // live in the table, which keeps the boundary view valid while describe() copies it.
    EXPECT_EQ(describe(http::DecideBodyFraming(c.method, c.fields, c.limit)), c.want) << "case at line " << c.line;
  }
}

// The boundary is a view into the field's value, valid as long as the head.
TEST(DecideBodyFraming, BoundaryPointsIntoTheField) {
  // Kept in a named variable because the result refers to the fields' text. The Content-Length is
  // needed too: a form without a declared length gets no boundary.
  const std::vector<HeaderField> fields = {{"Content-Type", kForm}, {"Content-Length", "9"}};
  const BodyFraming f = http::DecideBodyFraming("POST", fields, kLimit);
  // Stops here on a mismatch, as comparing addresses below means something only once the right
  // boundary was found.
  ASSERT_EQ(f.boundary, "XyZ");
  // Compares addresses, not characters, so an equal copy would fail. The form text has 33
  // characters, and the boundary must start at offset 30 of that same storage.
  EXPECT_EQ(f.boundary.data(), kForm.data() + kForm.size() - 3);
}

TEST(BodyErrorText, Texts) {
  // No error gives an empty text, not a placeholder word.
  EXPECT_EQ(http::BodyErrorText(BodyError::kNone), "");
  EXPECT_EQ(http::BodyErrorText(BodyError::kTooLarge), "body size exceeds the given limit");
  // No row of the table yields this cause, so its wording is checked only here.
  EXPECT_EQ(http::BodyErrorText(BodyError::kUnexpectedEof), "unexpected EOF");
  EXPECT_EQ(http::BodyErrorText(BodyError::kBadContentLength), "malformed Content-Length");
  EXPECT_EQ(http::BodyErrorText(BodyError::kConflictingContentLength), "conflicting Content-Length values");
  EXPECT_EQ(http::BodyErrorText(BodyError::kBadTransferEncoding), "unsupported Transfer-Encoding");
}

}  // namespace
