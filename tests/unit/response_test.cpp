/*
 * Checks the exact bytes of HTTP responses and the decision whether a connection stays open.
 * Formatting tests pass a fixed date, which makes whole answers comparable as strings, and most
 * start from a non-empty buffer to show that output is appended. The persistence test builds a
 * header list, indexes it with KnownFields and hands both to DecidePersistence.
 */
#include "http/wire/response.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "http/os/date.h"
#include "tests/support/enum_print.h"

namespace http {
namespace {

// The same instant as 784111777 seconds after the epoch, which the first test below formats.
constexpr char kDate[] = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(FormatHttpDate, ImfFixdate) {
  char out[kDateSize];
  FormatHttpDate(784111777, out);
  // The length is given explicitly, so the test does not rely on a terminating null. Equality also
  // requires kDateSize to be 29, the length of kDate.
  EXPECT_EQ(std::string_view(out, kDateSize), kDate);
  FormatHttpDate(0, out);
  EXPECT_EQ(std::string_view(out, kDateSize), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(CurrentDate, EndsInGmt) {
  // Starts the clock before the current date is copied.
  StartDateClock();
  char out[kDateSize];
  CopyCurrentDate(out);
  // The time of the run is unknown, so only the fixed tail is compared: the last 4 of 29
  // characters begin at offset 25.
  EXPECT_EQ(std::string_view(out + 25, 4), " GMT");
}

TEST(AppendResponse, FieldsInOrderAndConditions) {
  struct Case {
    int line;
    // In brace order: status, whether a content type was set, the type, the body, whether the
    // request was HEAD, and the Connection field to send.
    ResponseParts parts;
    std::string_view want;
  };
  const Case cases[] = {
      {__LINE__,
       {200, true, "text/plain; charset=utf8", "abc", false, ConnectionField::kNone},
       "HTTP/1.1 200 OK\r\nServer: cbapi\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf8\r\nContent-Length: 3\r\n\r\nabc"},
      // An empty body still gets its length; no content type set and no body: no Content-Type.
      {__LINE__,
       {500, false, "", "", false, ConnectionField::kClose},
       "HTTP/1.1 500 Internal Server Error\r\nServer: cbapi\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      // A body without a content type gets the default one.
      {__LINE__,
       {200, false, "", "x", false, ConnectionField::kKeepAlive},
       "HTTP/1.1 200 OK\r\nServer: cbapi\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx"},
      // HEAD: no length for an empty body, no body bytes ever.
      {__LINE__,
       {404, true, "text/plain; charset=utf8", "", true, ConnectionField::kNone},
       "HTTP/1.1 404 Not Found\r\nServer: cbapi\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf8\r\n\r\n"},
      {__LINE__,
       {200, true, "t", "abc", true, ConnectionField::kNone},
       "HTTP/1.1 200 OK\r\nServer: cbapi\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: t\r\nContent-Length: 3\r\n\r\n"},
      {__LINE__,
       {503, false, "", "", false, ConnectionField::kClose},
       "HTTP/1.1 503 Service Unavailable\r\nServer: cbapi\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Text already in the buffer has to survive in front of the response.
    std::string out = "prefix";
    AppendResponse(out, c.parts, kDate);
    EXPECT_EQ(out, "prefix" + std::string(c.want)) << "line " << c.line;
  }
}

// A content type and body far longer than any head: all of both, in order.
// Every status of the table starts its answer with its own line; a code
// without a row (302) is no Status and does not compile.
template <size_t... Row>
constexpr std::array<Status, sizeof...(Row)> statusesOf(std::index_sequence<Row...>) {
  // Expands to one Status per table row: Status(kStatuses[0].code), Status(kStatuses[1].code) and
  // so on. As a template argument, Row makes each code a constant expression, which the index of
  // an ordinary loop would not.
  return {Status(kStatuses[Row].code)...};
}

TEST(AppendResponse, EveryStatusOfTheTable) {
  const auto statuses = statusesOf(std::make_index_sequence<kStatusCount>());
  for (size_t row = 0; row < kStatusCount; ++row) {
    ResponseParts parts;
    // Only the status is set. The comparison below stops after the Server line, so fields that
    // depend on the other parts play no role.
    parts.status = statuses[row];
    std::string out;
    AppendResponse(out, parts, kDate);
    // Built from the table itself, so a new row is covered without touching this test.
    const std::string line = "HTTP/1.1 " + std::to_string(kStatuses[row].code) + " " +
                             std::string(kStatuses[row].reason) + "\r\nServer: cbapi\r\n";
    EXPECT_EQ(out.substr(0, line.size()), line);
    EXPECT_EQ(parts.status.Reason(), kStatuses[row].reason);
  }
}

TEST(AppendResponse, LongTypeAndBody) {
  // The large sizes show that neither part is cut off, and that the length is written with all
  // five digits of 70000.
  const std::string type(1000, 't'), body(70000, 'b');
  std::string out = "prefix";
  AppendResponse(out, {200, true, type, body, false, ConnectionField::kNone}, kDate);
  EXPECT_EQ(out, "prefixHTTP/1.1 200 OK\r\nServer: cbapi\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: " +
                     type + "\r\nContent-Length: 70000\r\n\r\n" + body);
}

TEST(AppendServerAnswer, CannedAnswers) {
  std::string out;
  // The caller supplies only the kind of answer and the date; status, text and "Connection: close"
  // follow from the kind. Content-Length must match the text: "Too big request header" has 22
  // characters.
  AppendServerAnswer(out, ServerAnswer::kHeadTooLarge, kDate);
  EXPECT_EQ(out,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nServer: cbapi\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
            "Too big request header");
  // The next answer would otherwise be added behind the first one.
  out.clear();
  AppendServerAnswer(out, ServerAnswer::kBadRequest, kDate);
  EXPECT_EQ(out,
            "HTTP/1.1 400 Bad Request\r\nServer: cbapi\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
            "Error when parsing request");
}

// The request's Connection fields, each a line of `connection` ("" for none),
// among other fields, decide; "close" anywhere closes.
TEST(DecidePersistence, VersionRules) {
  // With http11 set, the connection stays open unless "close" is listed, and no field is sent for
  // it. Without it, the connection closes unless keep-alive is listed, and staying open is
  // announced with kKeepAlive. forceClose overrides both, and every closing answer says kClose.
  struct Case {
    int line;
    bool http11;
    std::vector<std::string_view> connection;  // the values of the Connection fields, in order
    bool forceClose;
    bool keep;
    ConnectionField field;
  };
  // Values are split at commas, trimmed of spaces and tabs, and compared as whole tokens:
  // "foo,close\t,bar" closes, but "closed" and "c lose" do not. "close" counts in each
  // capitalization tried here, whereas "Keep-Alive" and "keep-alive" count and "KEEP-ALIVE" does
  // not.
  const Case cases[] = {
      {__LINE__, true, {}, false, true, ConnectionField::kNone},
      {__LINE__, true, {"close"}, false, false, ConnectionField::kClose},
      {__LINE__, true, {"Close"}, false, false, ConnectionField::kClose},
      {__LINE__, true, {"CLOSE"}, false, false, ConnectionField::kClose},
      {__LINE__, true, {"keep-alive, close"}, false, false, ConnectionField::kClose},
      {__LINE__, true, {"\tclose"}, false, false, ConnectionField::kClose},
      {__LINE__, true, {"foo,close\t,bar"}, false, false, ConnectionField::kClose},
      {__LINE__, true, {"keep-alive", "close"}, false, false, ConnectionField::kClose},
      {__LINE__, true, {"keep-alive", "upgrade"}, false, true, ConnectionField::kNone},
      {__LINE__, true, {"closed", "c lose", "close-x"}, false, true, ConnectionField::kNone},
      {__LINE__, true, {"keep-alive"}, true, false, ConnectionField::kClose},
      {__LINE__, false, {}, false, false, ConnectionField::kClose},
      {__LINE__, false, {"Keep-Alive"}, false, true, ConnectionField::kKeepAlive},
      {__LINE__, false, {"foo, keep-alive ,bar"}, false, true, ConnectionField::kKeepAlive},
      {__LINE__, false, {"foo", "\tkeep-alive"}, false, true, ConnectionField::kKeepAlive},
      {__LINE__, false, {"keep-alive", "Close"}, false, false, ConnectionField::kClose},
      {__LINE__, false, {"close, keep-alive"}, false, false, ConnectionField::kClose},
      {__LINE__, false, {"KEEP-ALIVE"}, false, false, ConnectionField::kClose},
      {__LINE__, false, {"keep-alived"}, false, false, ConnectionField::kClose},
      {__LINE__, false, {"keep-alive"}, true, false, ConnectionField::kClose},
  };
  for (const Case& c : cases) {
    // Host and X-Connection carry "close" as decoys: a lookup that went by value, or by part of a
    // name, would wrongly close the rows expected to stay open. The lower-case "connection" shows
    // that the name's case does not matter.
    std::vector<HeaderField> fields = {{"Host", "close"}};
    for (std::string_view value : c.connection) {
      fields.push_back({"connection", value});
      fields.push_back({"X-Connection", "close"});
    }
    KnownFields known;
    // Indexing comes after the last push_back, so that it covers the complete list.
    known.Index(fields);
    Persistence p = DecidePersistence(c.http11, fields, known, c.forceClose);
    EXPECT_EQ(p.keepAlive, c.keep) << "line " << c.line;
    EXPECT_EQ(p.field, c.field) << "line " << c.line;
  }
}

}  // namespace
}  // namespace http
