#include "http/wire/answer_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/guarded_input.h"
#include "tests/support/views.h"

namespace http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using namespace std::literals;

// The limit of every case: small, so that the cases at it stay short.
constexpr size_t kLimit = 100;

// What one call produced, copied out of the input.
struct Outcome {
  HeadStatus status;
  size_t consumed;
  AnswerError cause;
  int code;
  std::string reason;
  uint64_t bodyLength;
  Fields fields;

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{status " << static_cast<int>(o.status) << ", consumed " << o.consumed << ", cause \""
      << AnswerErrorText(o.cause) << "\", code " << o.code << ", reason \"" << o.reason << "\", body " << o.bodyLength
      << ", fields";
  for (const auto& [name, value] : o.fields) *os << " [" << name << "][" << value << "]";
  *os << "}";
}

// Reads `in`; on kComplete checks that the answer's parts add up and that
// every view points into `in`.
Outcome read(std::string_view in) {
  Answer answer;
  std::vector<HeaderField> fields = {{"stale", "field"}};
  KnownFields known;
  const AnswerResult r = ParseAnswer(in, kLimit, answer, fields, known);
  Outcome o{r.status, r.consumed, r.cause, 0, {}, 0, {}};
  if (r.status != HeadStatus::kComplete) return o;
  EXPECT_EQ(answer.headLength + answer.bodyLength, r.consumed);
  EXPECT_LE(r.consumed, in.size());
  EXPECT_TRUE(views::Inside(answer.reason, in.substr(0, answer.headLength)));
  o.code = answer.status;
  o.reason = answer.reason;
  o.bodyLength = answer.bodyLength;
  for (const HeaderField& f : fields) {
    EXPECT_TRUE(views::Inside(f.name, in.substr(0, answer.headLength)) &&
                views::Inside(f.value, in.substr(0, answer.headLength)));
    o.fields.emplace_back(f.name, f.value);
  }
  return o;
}

constexpr HeadStatus kComplete = HeadStatus::kComplete;
constexpr HeadStatus kError = HeadStatus::kError;

struct Case {
  int line;
  std::string_view in;
  HeadStatus status;
  AnswerError cause;
  // The bytes of `in` once received the result shows (empty: all of `in`);
  // for kComplete, the answer.
  std::string_view shows;
  int code;
  std::string_view reason;
  uint64_t bodyLength;
  Fields fields;
};

// `prefix`, then 'x' bytes, then `suffix`: `total` bytes in all.
std::string sized(size_t total, std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + std::string(total - prefix.size() - suffix.size(), 'x') + std::string(suffix);
}

// At the limit and one past it.
const std::string kHeadAtLimit = sized(kLimit, "HTTP/1.1 200 OK\r\nX: ", "\r\nContent-Length: 0\r\n\r\n");
const std::string kHeadPastLimit = sized(kLimit + 1, "HTTP/1.1 200 OK\r\nX: ", "\r\nContent-Length: 0\r\n\r\n");
const std::string kStatusPastLimit = sized(kLimit + 1, "HTTP/1.1 200 ", "\r\n");
const std::string kBadLinePastLimit = sized(kLimit + 1, "HTTP/1.1 200 OK\r\nno colon ", "\r\n\r\n");
const std::string kBodyAtLimit = sized(kLimit, "HTTP/1.1 200 OK\r\nContent-Length: 61\r\n\r\n", "");
const std::string kBodyPastLimit = sized(kLimit + 1, "HTTP/1.1 200 OK\r\nContent-Length: 62\r\n\r\n", "");

const Case kCases[] = {
    // Whole answers.
    {__LINE__,
     "HTTP/1.1 404 Not Found\r\nServer: cbapi\r\nContent-Length: 0\r\n\r\n",
     kComplete,
     AnswerError::kNone,
     "",
     404,
     "Not Found",
     0,
     {{"Server", "cbapi"}, {"Content-Length", "0"}}},
    {__LINE__,
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     kComplete,
     AnswerError::kNone,
     "",
     200,
     "OK",
     5,
     {{"Content-Length", "5"}}},
    // The reason may be empty; spaces around a value are no part of it.
    {__LINE__,
     "HTTP/1.0 503 \r\ncontent-length:  2 \r\n\r\nab",
     kComplete,
     AnswerError::kNone,
     "",
     503,
     "",
     2,
     {{"content-length", "2"}}},
    // Bytes after the answer are not part of it.
    {__LINE__,
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nab",
     kComplete,
     AnswerError::kNone,
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na",
     200,
     "OK",
     1,
     {{"Content-Length", "1"}}},
    // A bare LF ends a line as a CRLF does, as in a request.
    {__LINE__,
     "HTTP/1.1 200 OK\nContent-Length: 2\r\nX: y\n\nab",
     kComplete,
     AnswerError::kNone,
     "",
     200,
     "OK",
     2,
     {{"Content-Length", "2"}, {"X", "y"}}},
    // 204 and 304 have no body, whatever Content-Length says.
    {__LINE__, "HTTP/1.1 204 No Content\r\n\r\n", kComplete, AnswerError::kNone, "", 204, "No Content", 0, {}},
    {__LINE__,
     "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n",
     kComplete,
     AnswerError::kNone,
     "",
     304,
     "Not Modified",
     0,
     {{"Content-Length", "7"}}},
    // Equal Content-Length fields are one length; 18 digits are the most.
    {__LINE__,
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 000000000000000001\r\n\r\nz",
     kComplete,
     AnswerError::kNone,
     "",
     200,
     "OK",
     1,
     {{"Content-Length", "1"}, {"Content-Length", "000000000000000001"}}},
    // Tabs and bytes above 127 are text; a tab belongs to the value.
    {__LINE__,
     "HTTP/1.1 200 A\tB \xff\r\nX:\ta b\t\r\nContent-Length: 0\r\n\r\n",
     kComplete,
     AnswerError::kNone,
     "",
     200,
     "A\tB \xff",
     0,
     {{"X", "\ta b\t"}, {"Content-Length", "0"}}},
    {__LINE__,
     kHeadAtLimit,
     kComplete,
     AnswerError::kNone,
     "",
     200,
     "OK",
     0,
     {{"X", kHeadAtLimit.substr(20, 57)}, {"Content-Length", "0"}}},
    {__LINE__, kBodyAtLimit, kComplete, AnswerError::kNone, "", 200, "OK", 61, {{"Content-Length", "61"}}},

    // No HTTP/1.x answer, told at the first byte that differs.
    {__LINE__, "SSH-2.0-OpenSSH_9.2\r\n", kError, AnswerError::kNotHttp, "S", 0, "", 0, {}},
    {__LINE__, "HTTP/2 200\r\n\r\n", kError, AnswerError::kNotHttp, "HTTP/2", 0, "", 0, {}},
    {__LINE__, "\r\nHTTP/1.1 200 OK\r\n", kError, AnswerError::kNotHttp, "\r", 0, "", 0, {}},
    // Status lines refused at their LF.
    {__LINE__, "HTTP/1.2 200 OK\r\n\r\n", kError, AnswerError::kBadStatusLine, "HTTP/1.2 200 OK\r\n", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1 99 Odd\n\n", kError, AnswerError::kBadStatusLine, "HTTP/1.1 99 Odd\n", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1 404\r\n\r\n", kError, AnswerError::kBadStatusLine, "HTTP/1.1 404\r\n", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1 600 X\r\n\r\n", kError, AnswerError::kBadStatusLine, "HTTP/1.1 600 X\r\n", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1 2x0 X\r\n\r\n", kError, AnswerError::kBadStatusLine, "HTTP/1.1 2x0 X\r\n", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1  200 X\r\n", kError, AnswerError::kBadStatusLine, "", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1 200 O\x01K\r\n", kError, AnswerError::kBadStatusLine, "", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1 200 OK\r\r\n", kError, AnswerError::kBadStatusLine, "", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1 200 O\0K\r\n"sv, kError, AnswerError::kBadStatusLine, "", 0, "", 0, {}},
    {__LINE__,
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
     kError,
     AnswerError::kInterim,
     "HTTP/1.1 100 Continue\r\n",
     0,
     "",
     0,
     {}},

    // Field lines, refused once the head has ended, by the request's rule.
    {__LINE__, "HTTP/1.1 404 Not Found\r\nno colon here\r\n\r\n", kError, AnswerError::kNoColon, "", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1 404 Not Found\r\nBad Name: 1\r\n\r\n", kError, AnswerError::kBadName, "", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1 404 Not Found\r\nX : 1\r\n\r\n", kError, AnswerError::kBadName, "", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", kError, AnswerError::kFoldedLine, "", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", kError, AnswerError::kStrayByte, "", 0, "", 0, {}},
    {__LINE__, "HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n"sv, kError, AnswerError::kStrayByte, "", 0, "", 0, {}},
    // Control bytes in a value: refused in an answer, though not in a request.
    {__LINE__,
     "HTTP/1.1 404 Not Found\r\nX: a\x01z\r\nContent-Length: 0\r\n\r\n",
     kError,
     AnswerError::kBadValue,
     "",
     0,
     "",
     0,
     {}},
    {__LINE__, "HTTP/1.1 200 OK\r\nX: \x7f\r\n\r\n", kError, AnswerError::kBadValue, "", 0, "", 0, {}},

    // Framing.
    {__LINE__,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     kError,
     AnswerError::kTransferEncoding,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
     0,
     "",
     0,
     {}},
    {__LINE__, "HTTP/1.1 404 Not Found\r\n\r\n", kError, AnswerError::kNoContentLength, "", 0, "", 0, {}},
    {__LINE__,
     "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
     kError,
     AnswerError::kBadContentLength,
     "",
     0,
     "",
     0,
     {}},
    {__LINE__,
     "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\n",
     kError,
     AnswerError::kBadContentLength,
     "",
     0,
     "",
     0,
     {}},
    {__LINE__,
     "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\n",
     kError,
     AnswerError::kBadContentLength,
     "",
     0,
     "",
     0,
     {}},
    {__LINE__,
     "HTTP/1.1 200 OK\r\nContent-Length:\t1\r\n\r\n",
     kError,
     AnswerError::kBadContentLength,
     "",
     0,
     "",
     0,
     {}},
    {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", kError, AnswerError::kBadContentLength, "", 0, "", 0, {}},
    {__LINE__,
     "HTTP/1.1 200 OK\r\nContent-Length: 0000000000000000001\r\n\r\n",
     kError,
     AnswerError::kBadContentLength,
     "",
     0,
     "",
     0,
     {}},
    {__LINE__,
     "HTTP/1.1 204 No Content\r\nContent-Length: x\r\n\r\n",
     kError,
     AnswerError::kBadContentLength,
     "",
     0,
     "",
     0,
     {}},
    {__LINE__,
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
     kError,
     AnswerError::kConflictingContentLength,
     "",
     0,
     "",
     0,
     {}},
    // A malformed value outranks a conflict, wherever it is.
    {__LINE__,
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\nContent-Length: x\r\n\r\n",
     kError,
     AnswerError::kBadContentLength,
     "",
     0,
     "",
     0,
     {}},

    // The limit: a head that has not ended within it is too long, whatever
    // else is wrong with it; a body is too long once the head says so.
    {__LINE__,
     kHeadPastLimit,
     kError,
     AnswerError::kHeadTooLong,
     std::string_view(kHeadPastLimit).substr(0, kLimit),
     0,
     "",
     0,
     {}},
    {__LINE__,
     kStatusPastLimit,
     kError,
     AnswerError::kHeadTooLong,
     std::string_view(kStatusPastLimit).substr(0, kLimit),
     0,
     "",
     0,
     {}},
    {__LINE__,
     kBadLinePastLimit,
     kError,
     AnswerError::kHeadTooLong,
     std::string_view(kBadLinePastLimit).substr(0, kLimit),
     0,
     "",
     0,
     {}},
    {__LINE__,
     kBodyPastLimit,
     kError,
     AnswerError::kBodyTooLong,
     "HTTP/1.1 200 OK\r\nContent-Length: 62\r\n\r\n",
     0,
     "",
     0,
     {}},
    {__LINE__,
     "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\n",
     kError,
     AnswerError::kBodyTooLong,
     "",
     0,
     "",
     0,
     {}},
};

Outcome expected(const Case& c) {
  const size_t at = c.shows.empty() ? c.in.size() : c.shows.size();
  Outcome o{c.status, c.status == kComplete ? at : 0, c.cause, c.code, std::string(c.reason), c.bodyLength, {}};
  for (const auto& [name, value] : c.fields) o.fields.emplace_back(name, value);
  return o;
}

// Reads the bytes of `in` received up to each cut in turn, then all of them,
// as a caller does after every read; the bytes received sit right before a
// guard page each time. Before the cut where the result shows every call is
// kPartial; from there on each gives that result.
void feed(const Case& c, const std::vector<size_t>& cuts, std::string_view how) {
  SCOPED_TRACE(how);
  const size_t at = c.shows.empty() ? c.in.size() : c.shows.size();
  const Outcome want = expected(c);
  const Outcome partial{HeadStatus::kPartial, 0, AnswerError::kNone, 0, {}, 0, {}};
  testing_support::GuardedInput guarded(c.in.size());
  std::vector<size_t> lengths = cuts;
  lengths.push_back(c.in.size());
  for (size_t length : lengths) {
    SCOPED_TRACE("after " + std::to_string(length) + " bytes");
    ASSERT_EQ(read(guarded.Place(c.in.substr(0, length))), length < at ? partial : want);
  }
}

TEST(ParseAnswer, WholeAtEverySplitAndByteByByte) {
  for (const Case& c : kCases) {
    SCOPED_TRACE("case at line " + std::to_string(c.line));
    ASSERT_TRUE(c.shows.empty() || c.in.substr(0, c.shows.size()) == c.shows) << "shows is no prefix of in";
    feed(c, {}, "whole");
    for (size_t split = 0; split < c.in.size(); ++split) feed(c, {split}, "split at " + std::to_string(split));
    std::vector<size_t> everyByte;
    for (size_t i = 0; i < c.in.size(); ++i) everyByte.push_back(i);
    feed(c, everyByte, "byte by byte");
  }
}

TEST(ParseAnswer, EveryCauseHasOneText) {
  std::vector<std::string_view> seen;
  for (size_t i = 1; i < static_cast<size_t>(AnswerError::kCount); ++i) {
    const std::string_view text = AnswerErrorText(static_cast<AnswerError>(i));
    EXPECT_FALSE(text.empty()) << i;
    EXPECT_EQ(text.find('\n'), std::string_view::npos) << i;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), text), seen.end()) << text;
    seen.push_back(text);
  }
  EXPECT_EQ(AnswerErrorText(AnswerError::kNone), "");
}

}  // namespace
}  // namespace http
