#include "http/wire/head_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/ascii.h"
#include "tests/support/enum_print.h"
#include "tests/support/guarded_input.h"
#include "tests/support/views.h"

// Counts heap allocations while `gCountAllocations` is set, to hold the parser
// to its promise of allocating nothing but the growth of `fields`.
namespace {
std::atomic<bool> gCountAllocations{false};
std::atomic<int> gAllocations{0};
}  // namespace

void* operator new(size_t size) {
  if (gCountAllocations.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) std::abort();
  return p;
}
// g++ 12 inlines these replacements into the standard allocator and then
// takes the pointer for one from the built-in operator new, freed by free();
// here malloc made it, so the pair matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using namespace std::literals;

// What one call produced, copied out of the input.
struct Outcome {
  HeadStatus status;
  size_t consumed;
  HeadError cause;
  std::string method, uri;
  bool http11;
  Fields fields;

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{status " << testing::PrintToString(o.status) << ", consumed " << o.consumed << ", cause "
      << testing::PrintToString(o.cause) << ", method \"" << o.method << "\", uri \"" << o.uri << "\", http11 "
      << o.http11 << ", fields";
  for (const auto& [name, value] : o.fields) *os << " [" << name << "][" << value << "]";
  *os << "}";
}

// Parses `in`; on kComplete checks that every view points into `in`.
Outcome parse(std::string_view in, size_t lastLen) {
  RequestHead head;
  std::vector<HeaderField> fields = {{"stale", "field"}};
  KnownFields known;
  HeadResult r = ParseRequestHead(in, lastLen, head, fields, known);
  Outcome o{r.status, r.consumed, r.cause, {}, {}, false, {}};
  if (r.status != HeadStatus::kComplete) return o;
  EXPECT_TRUE(views::Inside(head.method, in) && views::Inside(head.uri, in));
  o.method = head.method;
  o.uri = head.uri;
  o.http11 = head.http11;
  for (const HeaderField& f : fields) {
    EXPECT_TRUE(views::Inside(f.name, in) && views::Inside(f.value, in));
    o.fields.emplace_back(f.name, f.value);
  }
  // The index the parser built is the one the fields give.
  KnownFields want;
  want.Index(fields);
  for (size_t k = 0; k < static_cast<size_t>(KnownName::kCount); ++k) {
    const auto name = static_cast<KnownName>(k);
    std::vector<std::string_view> got, all;
    known.ForEachValue(name, fields, [&got](std::string_view v) { got.push_back(v); });
    want.ForEachValue(name, fields, [&all](std::string_view v) { all.push_back(v); });
    EXPECT_EQ(got, all) << "known name " << k;
    EXPECT_EQ(known.First(name, fields), want.First(name, fields)) << "known name " << k;
  }
  return o;
}

constexpr HeadStatus kComplete = HeadStatus::kComplete;
constexpr HeadStatus kPartial = HeadStatus::kPartial;
constexpr HeadStatus kError = HeadStatus::kError;

struct Case {
  int line;
  std::string_view in;
  HeadStatus status;
  HeadError cause;
  // kComplete: the head's length (0: all of `in`). kError: the length of input
  // at which the error shows (0: all of `in`).
  size_t at;
  std::string_view method, uri;
  bool http11;
  Fields fields;
};

const Case kCases[] = {
    // Request line.
    {__LINE__, "GET / HTTP/1.1\r\n\r\n", kComplete, HeadError::kNone, 0, "GET", "/", true, {}},
    {__LINE__, "GET / HTTP/1.1\n\n", kComplete, HeadError::kNone, 0, "GET", "/", true, {}},
    {__LINE__, "GET / HTTP/1.1\n\r\n", kComplete, HeadError::kNone, 0, "GET", "/", true, {}},
    {__LINE__, "get /x HTTP/1.1\r\n\r\n", kComplete, HeadError::kNone, 0, "get", "/x", true, {}},
    {__LINE__, "GET /a b HTTP/1.1\r\n\r\n", kComplete, HeadError::kNone, 0, "GET", "/a b", true, {}},
    {__LINE__, "GET  /x HTTP/1.1\r\n\r\n", kComplete, HeadError::kNone, 0, "GET", " /x", true, {}},
    {__LINE__, "GET   HTTP/1.1\r\n\r\n", kComplete, HeadError::kNone, 0, "GET", " ", true, {}},
    {__LINE__, "GET / HTTP/1.0\r\n\r\n", kComplete, HeadError::kNone, 0, "GET", "/", false, {}},
    {__LINE__, "GET / http/1.1\r\n\r\n", kComplete, HeadError::kNone, 0, "GET", "/", false, {}},
    {__LINE__, "GET / HTTP/1.1x\r\n\r\n", kComplete, HeadError::kNone, 0, "GET", "/", false, {}},
    // A trailing space leaves an empty protocol; the URI runs up to it.
    {__LINE__, "GET / HTTP/1.1 \r\n\r\n", kComplete, HeadError::kNone, 0, "GET", "/ HTTP/1.1", false, {}},
    {__LINE__, "GET /\r\n\r\n", kComplete, HeadError::kNone, 0, "GET", "/", false, {}},
    {__LINE__, "GET \r\n\r\n", kComplete, HeadError::kNone, 0, "GET", "", false, {}},
    {__LINE__,
     "GET http://h:1/p%20q?a=b#f HTTP/1.1\r\n\r\n",
     kComplete,
     HeadError::kNone,
     0,
     "GET",
     "http://h:1/p%20q?a=b#f",
     true,
     {}},
    // Only one CR before the LF is part of the line end; any other is a byte.
    {__LINE__, "GET / HTTP/1.1\r\r\n\r\n", kComplete, HeadError::kNone, 0, "GET", "/", false, {}},
    {__LINE__, "GET /\rx HTTP/1.1\r\n\r\n", kComplete, HeadError::kNone, 0, "GET", "/\rx", true, {}},
    {__LINE__, "\rGET / HTTP/1.1\r\n\r\n", kComplete, HeadError::kNone, 0, "\rGET", "/", true, {}},

    // Empty lines before the request line are skipped and belong to the head.
    {__LINE__, "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", kComplete, HeadError::kNone, 0, "GET", "/", true, {}},
    {__LINE__, "\n\nGET /\n\n", kComplete, HeadError::kNone, 0, "GET", "/", false, {}},

    // Malformed request lines, refused once their LF is in.
    {__LINE__, "GET\r\n", kError, HeadError::kNoMethod, 0, "", "", false, {}},
    {__LINE__, "GET\n", kError, HeadError::kNoMethod, 0, "", "", false, {}},
    {__LINE__, " GET / HTTP/1.1\r\n", kError, HeadError::kNoMethod, 0, "", "", false, {}},
    {__LINE__, "\r\n GET /\r\n", kError, HeadError::kNoMethod, 0, "", "", false, {}},
    {__LINE__, "\r\r\n", kError, HeadError::kNoMethod, 0, "", "", false, {}},
    {__LINE__, "GET  HTTP/1.1\r\n", kError, HeadError::kEmptyUri, 0, "", "", false, {}},
    {__LINE__, "GET  \r\n", kError, HeadError::kEmptyUri, 0, "", "", false, {}},
    {__LINE__, "GET\r\nHost: a\r\n\r\n", kError, HeadError::kNoMethod, 5, "", "", false, {}},
    {__LINE__, "GET  HTTP/1.1\r\nHost: a\r\n", kError, HeadError::kEmptyUri, 15, "", "", false, {}},

    // Field lines.
    {__LINE__,
     "GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
     kComplete,
     HeadError::kNone,
     0,
     "GET",
     "/",
     true,
     {{"Host", "example.com"}, {"Accept", "*/*"}}},
    {__LINE__,
     "GET / HTTP/1.1\nA: 1\r\nb:2\n\r\n",
     kComplete,
     HeadError::kNone,
     0,
     "GET",
     "/",
     true,
     {{"A", "1"}, {"b", "2"}}},
    {__LINE__,
     "GET / HTTP/1.1\r\nX:   a  b   \r\nY:\t v\t  \r\nZ: \t\r\n\r\n",
     kComplete,
     HeadError::kNone,
     0,
     "GET",
     "/",
     true,
     {{"X", "a  b"}, {"Y", "\t v\t"}, {"Z", "\t"}}},
    {__LINE__,
     "GET / HTTP/1.1\r\nE:\r\nF:   \r\nH: a:b: c\r\n\r\n",
     kComplete,
     HeadError::kNone,
     0,
     "GET",
     "/",
     true,
     {{"E", ""}, {"F", ""}, {"H", "a:b: c"}}},
    // Known names are indexed as they come, duplicates included.
    {__LINE__,
     "GET / HTTP/1.1\r\nconnection: a\r\nHost: h\r\nCONNECTION: b\r\nContent-Length: 5\r\n\r\n",
     kComplete,
     HeadError::kNone,
     0,
     "GET",
     "/",
     true,
     {{"connection", "a"}, {"Host", "h"}, {"CONNECTION", "b"}, {"Content-Length", "5"}}},
    // Control bytes but CR and NUL, DEL and bytes above 127 are kept in values.
    {__LINE__,
     "GET / HTTP/1.1\r\nA: \x01x\x7f\t\xc3\xa9\xff\r\nB:\x1b\n\r\n",
     kComplete,
     HeadError::kNone,
     0,
     "GET",
     "/",
     true,
     {{"A", "\x01x\x7f\t\xc3\xa9\xff"}, {"B", "\x1b"}}},
    // Names are taken as received, case kept; any token character may be in one.
    {__LINE__,
     "GET / HTTP/1.1\r\nCONTENT-type:c\r\n!#$%&'*+-.^_`|~09azAZ: d\r\n\r\n",
     kComplete,
     HeadError::kNone,
     0,
     "GET",
     "/",
     true,
     {{"CONTENT-type", "c"}, {"!#$%&'*+-.^_`|~09azAZ", "d"}}},
    {__LINE__,
     "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nA: 3\r\n\r\n",
     kComplete,
     HeadError::kNone,
     0,
     "GET",
     "/",
     true,
     {{"A", "1"}, {"B", "2"}, {"A", "3"}}},
    {__LINE__, "GET / HTTP/1.1\r\nBad\r\n\r\n", kError, HeadError::kNoColon, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\nA: b\nBad\n\n", kError, HeadError::kNoColon, 0, "", "", false, {}},
    // One reading of every field line: what a front end could unfold, trim or
    // cut elsewhere is refused once the head is in.
    {__LINE__, "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", kError, HeadError::kFoldedLine, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nA: b\r\n\tc: d\r\n\r\n", kError, HeadError::kFoldedLine, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\n Host: a\r\n\r\n", kError, HeadError::kFoldedLine, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nHost : a\r\n\r\n", kError, HeadError::kBadName, 0, "", "", false, {}},
    {__LINE__,
     "POST / HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n",
     kError,
     HeadError::kBadName,
     0,
     "",
     "",
     false,
     {}},
    {__LINE__, "GET / HTTP/1.1\r\n: d\r\n\r\n", kError, HeadError::kBadName, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nA\x7f: d\n\n", kError, HeadError::kBadName, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\n\xc3\xa9: d\r\n\r\n", kError, HeadError::kBadName, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nA/B: d\r\n\r\n", kError, HeadError::kBadName, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nA: b\rC: d\r\n\r\n", kError, HeadError::kStrayByte, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nG: a\r \r\n\r\n", kError, HeadError::kStrayByte, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nG: a\r\r\n\r\n", kError, HeadError::kStrayByte, 0, "", "", false, {}},
    {__LINE__, "GET /\n\rA: b\n\n", kError, HeadError::kStrayByte, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nA: b\r\n\r\r\n\r\n", kError, HeadError::kStrayByte, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nA: x\0y\r\n\r\n"sv, kError, HeadError::kStrayByte, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nA\0: y\r\n\r\n"sv, kError, HeadError::kStrayByte, 0, "", "", false, {}},
    // The first line refused gives the cause; within a line a stray byte.
    {__LINE__, "GET / HTTP/1.1\r\nA : b\r\n c\r\nD\r\n\r\n", kError, HeadError::kBadName, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nOk: b\r\n c\r\nA : b\r\n\r\n", kError, HeadError::kFoldedLine, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\n A\r: b\r\n\r\n", kError, HeadError::kStrayByte, 0, "", "", false, {}},
    // A CR in the request line is a byte of it; past the head nothing counts.
    {__LINE__,
     "GET /\rx HTTP/1.1\r\nA: b\r\n\r\nA : \0\r",
     kComplete,
     HeadError::kNone,
     26,
     "GET",
     "/\rx",
     true,
     {{"A", "b"}}},

    // The next request's bytes after the head are left alone.
    {__LINE__,
     "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
     kComplete,
     HeadError::kNone,
     19,
     "GET",
     "/a",
     true,
     {}},
    {__LINE__,
     "GET /a HTTP/1.1\r\nA: 1\r\n\r\nbody\r\n\r\n",
     kComplete,
     HeadError::kNone,
     25,
     "GET",
     "/a",
     true,
     {{"A", "1"}}},

    // Incomplete heads.
    {__LINE__, "", kPartial, HeadError::kNone, 0, "", "", false, {}},
    {__LINE__, "\r\n\n\r", kPartial, HeadError::kNone, 0, "", "", false, {}},
    {__LINE__, "GET", kPartial, HeadError::kNone, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\n", kPartial, HeadError::kNone, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nA: b\r\n\r", kPartial, HeadError::kNone, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\nBad\r\n", kPartial, HeadError::kNone, 0, "", "", false, {}},
    {__LINE__, "GET / HTTP/1.1\r\n\rA: b\r\n", kPartial, HeadError::kNone, 0, "", "", false, {}},
};

Outcome expected(const Case& c) {
  Outcome o{c.status, 0, c.cause, {}, {}, false, {}};
  if (c.status == kComplete) {
    o.consumed = c.at == 0 ? c.in.size() : c.at;
    o.method = c.method;
    o.uri = c.uri;
    o.http11 = c.http11;
    o.fields = c.fields;
  }
  return o;
}

// The shortest input length at which the case's result shows.
size_t decidedAt(const Case& c) {
  if (c.status == kPartial) return c.in.size() + 1;
  return c.at == 0 ? c.in.size() : c.at;
}

TEST(ParseRequestHead, Whole) {
  testing_support::GuardedInput guarded(4096);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    EXPECT_EQ(parse(guarded.Place(c.in), 0), expected(c));
  }
}

// Growing prefixes, each told the previous length: kPartial until the result
// shows, then the same result as the whole input, also for longer inputs.
TEST(ParseRequestHead, ByteByByte) {
  testing_support::GuardedInput guarded(4096);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    Outcome want = expected(c);
    size_t last = 0;
    for (size_t len = 0; len <= c.in.size(); ++len) {
      Outcome got = parse(guarded.Place(c.in.substr(0, len)), last);
      if (len < decidedAt(c)) {
        ASSERT_EQ(got.status, kPartial) << "length " << len;
        last = len;
      } else {
        ASSERT_EQ(got, want) << "length " << len;
      }
    }
  }
}

// Two pieces at every split point: the second call, told the first length,
// gives the same result as the whole input.
TEST(ParseRequestHead, EverySplitPoint) {
  testing_support::GuardedInput guarded(4096);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    Outcome want = expected(c);
    for (size_t split = 0; split < c.in.size(); ++split) {
      Outcome first = parse(guarded.Place(c.in.substr(0, split)), 0);
      if (split >= decidedAt(c)) {
        EXPECT_EQ(first, want) << "split " << split;
        continue;
      }
      ASSERT_EQ(first.status, kPartial) << "split " << split;
      EXPECT_EQ(parse(guarded.Place(c.in), split), want) << "split " << split;
    }
  }
}

// A long head trickling in: the scan resumes near lastLen, so a head end that
// arrives late is still found, and a length beyond the input is ignored.
TEST(ParseRequestHead, LongHeadAndStaleLastLen) {
  std::string in = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 200; ++i) in += "X-Field-" + std::to_string(i) + ": value\r\n";
  in += "\r\n";
  testing_support::GuardedInput guarded(in.size());
  Outcome whole = parse(guarded.Place(in), 0);
  ASSERT_EQ(whole.status, kComplete);
  EXPECT_EQ(whole.consumed, in.size());
  ASSERT_EQ(whole.fields.size(), 200u);
  EXPECT_EQ(whole.fields[199], (std::pair<std::string, std::string>{"X-Field-199", "value"}));
  EXPECT_EQ(parse(guarded.Place(in), in.size() - 1), whole);
  EXPECT_EQ(parse(guarded.Place(in), in.size() + 10), whole);
}

TEST(ParseRequestHead, AllocatesNothingWithReusedFields) {
  std::string_view in = "GET /a HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nUser-Agent: t\r\n\r\n";
  RequestHead head;
  std::vector<HeaderField> fields;
  KnownFields known;
  fields.reserve(8);
  gAllocations = 0;
  gCountAllocations = true;
  HeadResult r1 = ParseRequestHead(in.substr(0, 30), 0, head, fields, known);
  HeadResult r2 = ParseRequestHead(in, 30, head, fields, known);
  HeadResult r3 = ParseRequestHead(in, 0, head, fields, known);
  gCountAllocations = false;
  EXPECT_EQ(r1.status, kPartial);
  EXPECT_EQ(r2.status, kComplete);
  EXPECT_EQ(r3.status, kComplete);
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_EQ(gAllocations.load(), 0);
}

// Every byte at the start of a field line, inside its name and inside its
// value: names are tokens, a line may not begin with whitespace, CR and NUL
// are refused anywhere in the line, and every other byte of a value is kept.
TEST(ParseRequestHead, EveryByteInAFieldLine) {
  const std::string_view tokenChars = "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  testing_support::GuardedInput guarded(64);
  for (int i = 0; i < 256; ++i) {
    const char b = static_cast<char>(i);
    if (b == '\n' || b == ':') continue;
    SCOPED_TRACE(testing::Message() << "byte " << i);
    const bool token = tokenChars.find(b) != std::string_view::npos;
    const bool stray = b == '\r' || b == '\0';
    const HeadError inName = stray ? HeadError::kStrayByte : HeadError::kBadName;

    const std::string name = std::string("A") + b + "B";
    Outcome got = parse(guarded.Place("GET / HTTP/1.1\r\n" + name + ": v\r\n\r\n"), 0);
    EXPECT_EQ(got.status, token ? kComplete : kError);
    EXPECT_EQ(got.cause, token ? HeadError::kNone : inName);
    if (token) {
      EXPECT_EQ(got.fields, (Fields{{name, "v"}}));
    }

    got = parse(guarded.Place(std::string("GET / HTTP/1.1\r\n") + b + "A: v\r\n\r\n"), 0);
    const HeadError atStart = b == ' ' || b == '\t' ? HeadError::kFoldedLine : inName;
    EXPECT_EQ(got.cause, token ? HeadError::kNone : atStart);

    const std::string value = std::string("x") + b + "y";
    got = parse(guarded.Place("GET / HTTP/1.1\r\nA: " + value + "\r\n\r\n"), 0);
    EXPECT_EQ(got.status, stray ? kError : kComplete);
    EXPECT_EQ(got.cause, stray ? HeadError::kStrayByte : HeadError::kNone);
    if (!stray) {
      EXPECT_EQ(got.fields, (Fields{{"A", value}}));
    }
  }
}

TEST(NormalizeHeaderName, Table) {
  struct NameCase {
    int line;
    std::string_view in, want;
  };
  const NameCase cases[] = {
      {__LINE__, "", ""},
      {__LINE__, "host", "Host"},
      {__LINE__, "content-type", "Content-Type"},
      {__LINE__, "CONTENT-TYPE", "Content-Type"},
      {__LINE__, "wWW-aUTHENTICATE", "Www-Authenticate"},
      {__LINE__, "x--y-", "X--Y-"},
      {__LINE__, "-a", "-A"},
      {__LINE__, "1ABC-2DEF", "1abc-2def"},
      {__LINE__, " host", " host"},
      {__LINE__, "Host ", "Host "},
      {__LINE__, "a_B c", "A_b c"},
      {__LINE__, "\xc3\xa9T\xc3\x89-\xc3\xa9", "\xc3\xa9t\xc3\x89-\xc3\xa9"},
  };
  for (const NameCase& c : cases) {
    std::string name(c.in);
    NormalizeHeaderName(name.data(), name.size());
    EXPECT_EQ(name, c.want) << "case at line " << c.line;
  }
}

// A known name is recognised in any case and only whole: names of the same
// length, and names one byte off, are other names.
TEST(ClassifyHeaderName, Table) {
  constexpr KnownName kNone = KnownName::kCount;
  // Every known name as written, lower-cased and upper-cased.
  for (const KnownNameRow& row : kKnownNames) {
    std::string lower(row.text), upper(row.text);
    for (char& c : lower) c = support::AsciiLower(c);
    for (char& c : upper) c = support::AsciiUpper(c);
    for (const std::string& name : {std::string(row.text), lower, upper}) {
      EXPECT_EQ(ClassifyHeaderName(name), row.name) << name;
      EXPECT_EQ(KnownNameText(ClassifyHeaderName(name)), row.text) << name;
    }
  }
  const std::pair<std::string_view, KnownName> cases[] = {
      {"aUTHORIZATION", KnownName::kAuthorization},
      {"Accept", kNone},
      {"User-Agent", kNone},
      {"Content-Lengt", kNone},
      {"Content-Length ", kNone},
      {"Content_Length", kNone},
      {"Content\rLength", kNone},
      {"", kNone},
      {"Host", kNone},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ClassifyHeaderName(name), want) << name;

  KnownFields known;
  known.Index({{"expect", "a"}, {"Host", "h"}, {"EXPECT", "b"}});
  const std::vector<HeaderField> fields = {{"expect", "a"}, {"Host", "h"}, {"EXPECT", "b"}};
  EXPECT_EQ(known.First(KnownName::kExpect, fields), "a");
  EXPECT_FALSE(known.Has(KnownName::kContentLength));
  known.Clear();
  EXPECT_FALSE(known.Has(KnownName::kExpect));
}

// Every name one byte away from a known one is another name: each byte
// replaced (by a byte of another letter, and by the bytes that differ from it
// only in the case bit or the bits around it, such as CR for '-'), one byte
// dropped at any position, one byte added at either end.
TEST(ClassifyHeaderName, OneByteOff) {
  for (const KnownNameRow& row : kKnownNames) {
    const std::string_view name = row.text;
    ASSERT_NE(ClassifyHeaderName(name), KnownName::kCount) << name;
    for (size_t i = 0; i < name.size(); ++i) {
      for (unsigned flip : {0x01u, 0x20u, 0x40u, 0x80u, 0xa0u}) {
        std::string other(name);
        other[i] = static_cast<char>(static_cast<unsigned char>(other[i]) ^ flip);
        if (support::AsciiCaseEquals(other, name)) continue;  // the case of a letter: the same name
        EXPECT_EQ(ClassifyHeaderName(other), KnownName::kCount) << testing::PrintToString(other);
      }
      std::string dropped(name);
      dropped.erase(i, 1);
      EXPECT_EQ(ClassifyHeaderName(dropped), KnownName::kCount) << dropped;
    }
    for (const std::string& longer : {"X" + std::string(name), std::string(name) + "s", std::string(name) + ":"}) {
      EXPECT_EQ(ClassifyHeaderName(longer), KnownName::kCount) << longer;
    }
  }
}

}  // namespace
}  // namespace http
