#include "http/wire/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/enum_print.h"
#include "tests/support/pieces.h"

namespace {

using namespace std::string_view_literals;
using Status = http::MultipartCheck::Status;

constexpr std::string_view kPrefix = "cannot read multipart/form-data body: ";

// Checks `body` cut at `cuts` (ascending offsets), each piece in a block of
// its own (see pieces::FeedInPieces); "" when accepted, else the error text.
std::string check(std::string_view boundary, std::string_view body, const std::vector<size_t>& cuts) {
  http::MultipartCheck m;
  m.Start(boundary);
  const bool accepted =
      pieces::FeedInPieces(body, cuts, [&](std::string_view piece, size_t) { return m.Feed(piece) != Status::kError; });
  if (!accepted) return m.ErrorText();
  // Some errors exist only at the end: for boundary "b", the body "--b" could still go on
  // correctly, so Feed lets it through and Finish must report the missing closing line.
  return m.Finish() == Status::kOk ? "" : m.ErrorText();
}

struct Case {
  int line;
  std::string_view boundary;
  std::string_view body;
  std::string_view cause;  // "" when the body is accepted
};

// A macro, because only adjacent literals are joined at compile time. It ends in one CRLF, so a
// "\r\n" directly after it in a row is the empty line that ends the part header; a row that stops
// at CD leaves the header open.
#define CD "Content-Disposition: form-data; name=\"a\"\r\n"

// Rows with a NUL byte need the sv suffix, since a view made from a plain literal stops at the
// first NUL. A delimiter counts only at the start of a line: "x--b" is preamble, so the "--b--"
// further on is the first real one and closes a form without parts. After a delimiter the next
// bytes decide: "--" closes the form, CRLF with optional spaces or tabs before it opens a part,
// and "-x" or a second "b" is malformed. After a complete closing line even another "--b" is
// accepted as epilogue.
const Case kCases[] = {
    // Accepted forms.
    {__LINE__, "b", "--b\r\n" CD "\r\nvalue\r\n--b--\r\n", ""},
    {__LINE__, "b", "--b\r\n" CD "\r\nvalue\r\n--b--", ""},
    {__LINE__, "b", "--b--", ""},  // no fields
    {__LINE__, "b", "--b-- \t\r\n", ""},
    {__LINE__, "b", "--b \t\r\n" CD "\r\nv\r\n--b--\r\n", ""},
    {__LINE__, "b", "preamble\r\nline --b\r\n--b\r\n" CD "\r\nv\r\n--b--\r\n", ""},
    {__LINE__, "b", "\r\n--b\r\n" CD "\r\nv\r\n--b--\r\n", ""},
    {__LINE__, "b", "--b\r\n" CD "\r\nv\r\n--b--\r\nepilogue\r\n--b\r\nanything", ""},
    {__LINE__, "b", "--b\r\n" CD "\r\n\r\n--b\r\n" CD "\r\nxy\r\n--b--\r\n", ""},  // an empty value
    {__LINE__, "b", "--b\r\n" CD "\r\n--b--\r\n", ""},                             // a part without content
    {__LINE__, "b", "--b\r\n" CD "\r\n--b\r\n" CD "\r\n--b--", ""},
    // Content holding pieces of the delimiter that are not one.
    {__LINE__, "bound", "--bound\r\n" CD "\r\n-bound\r\n-\r\n--boun\r\r\n--\r--bound\n--bound\r\n--bound--", ""},
    {__LINE__, "bound", "--bound\r\n" CD "\r\nx\r\r\n--bound--", ""},
    {__LINE__, "b", "--b\r\n" CD "\r\n\x00\xff\xfe\r\n\r\n--b--"sv, ""},
    // Header lines.
    {__LINE__, "b", "--b\r\ncontent-disposition: FORM-DATA; name=a\r\n\r\nv\r\n--b--", ""},
    {__LINE__, "b", "--b\r\nContent-Disposition:form-data\r\n\r\nv\r\n--b--", ""},
    {__LINE__, "b", "--b\r\nContent-Disposition: \t form-data \r\n\r\nv\r\n--b--", ""},
    {__LINE__, "b", "--b\r\nContent-Disposition: form-data\r\n\r\nv\r\n--b--", ""},
    {__LINE__, "b", "--b\r\nContent-Type: text/plain\r\n" CD "X-Empty:\r\n\r\nv\r\n--b--", ""},
    {__LINE__, "b",
     "--b\r\nContent-Disposition: form-data;\r\n name=\"a\";\r\n\tfilename=\"\xe4\xb8\xad.txt\"\r\n\r\nv\r\n--b--", ""},
    // Boundaries of every allowed character and of the longest size.
    {__LINE__, "'()+_,-./:=? x", "--'()+_,-./:=? x\r\n" CD "\r\nv\r\n--'()+_,-./:=? x--", ""},
    {__LINE__, "----WebKitFormBoundary7MA4YWxkTrZu0gW",
     "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n" CD "\r\nv\r\n------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n", ""},

    // No first delimiter.
    {__LINE__, "b", "", "no boundary line before the end of the body"},
    {__LINE__, "b", "preamble only\r\n", "no boundary line before the end of the body"},
    {__LINE__, "b", "x--b\r\n" CD "\r\nv --b--", "no boundary line before the end of the body"},
    {__LINE__, "b", "x--b\r\n" CD "\r\nv\r\n--b--", ""},  // all preamble, then the close
    {__LINE__, "b", "--B\r\n" CD "\r\nv\r\n--B--", "no boundary line before the end of the body"},
    {__LINE__, "b", "\r\n-", "no boundary line before the end of the body"},
    // Delimiter lines.
    {__LINE__, "b", "--bb\r\n" CD "\r\nv\r\n--b--", "malformed boundary line"},
    {__LINE__, "b", "pre\r\n--bx", "malformed boundary line"},
    {__LINE__, "b", "--b\n" CD "\r\nv\r\n--b--", "malformed boundary line"},
    {__LINE__, "b", "--b\rx", "malformed boundary line"},
    {__LINE__, "b", "--b \tx\r\n", "malformed boundary line"},
    {__LINE__, "b", "--b\r\n" CD "\r\nv\r\n--b-x", "malformed boundary line"},
    {__LINE__, "b", "--b\r\n" CD "\r\nv\r\n--b--x", "malformed boundary line"},
    {__LINE__, "b", "--b\r\n" CD "\r\nv\r\n--b-- x", "malformed boundary line"},
    {__LINE__, "b", "--b\r\n" CD "\r\nv\r\n--b--\r", "malformed boundary line"},
    {__LINE__, "b", "--b\r\n" CD "\r\nv\r\n--b--\rx", "malformed boundary line"},
    {__LINE__, "b", "--b\r\n" CD "\r\nv\r\n--bb--", "malformed boundary line"},
    // Part headers.
    {__LINE__, "b", "--b\r\n", "part header not ended by an empty line"},
    {__LINE__, "b", "--b\r\n" CD, "part header not ended by an empty line"},
    {__LINE__, "b", "--b\r\nContent-Disposition: form-da", "part header not ended by an empty line"},
    {__LINE__, "b", "--b\r\n" CD "\r", "part header not ended by an empty line"},
    {__LINE__, "b", "--b\r\nContent-Disposition form-data\r\n\r\n", "malformed part header line"},
    {__LINE__, "b", "--b\r\n: form-data\r\n\r\n", "malformed part header line"},
    {__LINE__, "b", "--b\r\nContent-Disposition : form-data\r\n\r\n", "malformed part header line"},
    {__LINE__, "b", "--b\r\nContent-Disposition: form-data\n\r\n", "malformed part header line"},
    {__LINE__, "b", "--b\r\nContent-Disposition: form-data\rx\r\n\r\n", "malformed part header line"},
    {__LINE__, "b", "--b\r\n" CD "\rx", "malformed part header line"},
    {__LINE__, "b", "--b\r\n" CD "\n", "malformed part header line"},
    {__LINE__, "b", "--b\r\n Content-Disposition: form-data\r\n\r\n", "malformed part header line"},
    {__LINE__, "b", "--b\r\nN\xe4me: x\r\n" CD "\r\n", "malformed part header line"},
    {__LINE__, "b", "--b\r\n--b\r\n" CD "\r\nv\r\n--b--", "malformed part header line"},
    // Every part is a form field.
    {__LINE__, "b", "--b\r\n\r\nv\r\n--b--", "part without Content-Disposition form-data"},
    {__LINE__, "b", "--b\r\nContent-Type: text/plain\r\n\r\nv\r\n--b--", "part without Content-Disposition form-data"},
    {__LINE__, "b", "--b\r\nContent-Disposition: attachment\r\n\r\n", "part without Content-Disposition form-data"},
    {__LINE__, "b", "--b\r\nContent-Disposition: form-datax\r\n\r\n", "part without Content-Disposition form-data"},
    {__LINE__, "b", "--b\r\nContent-Disposition: form\r\n\r\n", "part without Content-Disposition form-data"},
    {__LINE__, "b", "--b\r\nContent-Disposition: x; form-data\r\n\r\n", "part without Content-Disposition form-data"},
    {__LINE__, "b", "--b\r\nContent-Dispositions: form-data\r\n\r\n", "part without Content-Disposition form-data"},
    {__LINE__, "b", "--b\r\nX-Content-Disposition: form-data\r\n\r\n", "part without Content-Disposition form-data"},
    {__LINE__, "b", "--b\r\nContent-Dispositio: form-data\r\n\r\n", "part without Content-Disposition form-data"},
    {__LINE__, "b", "--b\r\nContent-Type: form-data\r\n\r\n", "part without Content-Disposition form-data"},
    {__LINE__, "b", "--b\r\n" CD "\r\nv\r\n--b\r\nX: y\r\n\r\nw\r\n--b--",
     "part without Content-Disposition form-data"},
    // The body ends before the close delimiter.
    {__LINE__, "b", "--b", "body ends before the closing boundary line"},
    {__LINE__, "b", "--b \t", "body ends before the closing boundary line"},
    {__LINE__, "b", "--b\r", "body ends before the closing boundary line"},
    {__LINE__, "b", "--b\r\n" CD "\r\nvalue", "body ends before the closing boundary line"},
    {__LINE__, "b", "--b\r\n" CD "\r\nvalue\r\n--", "body ends before the closing boundary line"},
    {__LINE__, "b", "--b\r\n" CD "\r\nvalue\r\n--b", "body ends before the closing boundary line"},
    {__LINE__, "b", "--b\r\n" CD "\r\nvalue\r\n--b-", "body ends before the closing boundary line"},
    {__LINE__, "b", "--b\r\n" CD "\r\nvalue\r\n--b\r\n" CD "\r\n", "body ends before the closing boundary line"},
};

#undef CD

// Leaves "" as it is, to match what check() returns for an accepted body, instead of expecting the
// bare prefix.
std::string want(const Case& c) { return c.cause.empty() ? "" : std::string(kPrefix) + std::string(c.cause); }

// Without cuts the body goes in as one piece. This is the baseline for the next two tests: a row
// that fails only there points at the state kept between Feed calls.
TEST(MultipartCheck, Whole) {
  for (const Case& c : kCases) EXPECT_EQ(check(c.boundary, c.body, {}), want(c)) << "case at line " << c.line;
}

// No piece holds a whole CRLF or delimiter, so a partial match must survive from one Feed to the
// next. In "\r\r\n--bound" the second CR has to start a new match after the first one failed.
TEST(MultipartCheck, ByteByByte) {
  for (const Case& c : kCases) {
    EXPECT_EQ(check(c.boundary, c.body, pieces::EveryByte(c.body.size())), want(c)) << "case at line " << c.line;
  }
}

// Two longer pieces reach what single bytes cannot: a stretch handled in one call that stops
// inside a delimiter or header. The work grows with the square of the body size, so rows are best
// kept short.
TEST(MultipartCheck, EverySplitPoint) {
  for (const Case& c : kCases) {
    for (size_t at = 0; at <= c.body.size(); ++at) {
      EXPECT_EQ(check(c.boundary, c.body, {at}), want(c)) << "case at line " << c.line << ", split at " << at;
    }
  }
}

TEST(MultipartCheck, StartResetsAndRefusesBadBoundaries) {
  http::MultipartCheck m;
  EXPECT_EQ(m.Feed("--b--"), Status::kError);  // never started
  EXPECT_EQ(m.ErrorText(), std::string(kPrefix) + "invalid boundary");

  m.Start("b");
  // The empty line ends a part header without Content-Disposition, so Feed itself reports the
  // error. ASSERT, because the next check means nothing unless this one has failed the body.
  ASSERT_EQ(m.Feed("--b\r\nX: y\r\n\r\n"), Status::kError);
  // An error sticks: "--b--" alone is a complete form for "b", yet it is refused until Start is
  // called again.
  EXPECT_EQ(m.Feed("--b--"), Status::kError);
  // Start must clear the error and also replace the boundary: with "b" still in force, "--c--"
  // would be mere preamble and Finish would fail.
  m.Start("c");
  EXPECT_EQ(m.Feed("--c--\r\n"), Status::kOk);
  EXPECT_EQ(m.Finish(), Status::kOk);

  // One character above the limit of 70. It is a named string because the list below holds only
  // views, whose text must outlive the loop.
  const std::string tooLong(71, 'x');
  for (std::string_view bad : {""sv, "b "sv, "a;b"sv, "a\rb"sv, std::string_view(tooLong)}) {
    m.Start(bad);
    EXPECT_EQ(m.Finish(), Status::kError) << "boundary \"" << bad << "\"";
  }
}

// A boundary of dashes looks just like the "--" around it, so only counting tells them apart: an
// opening line has 72 dashes and the closing one 74.
TEST(MultipartCheck, LongestBoundary) {
  const std::string boundary(70, '-');
  // The line after the value has 73 dashes: 72 match the delimiter and the next could begin the
  // closing "--", but a CR follows, so the line is malformed. The correct closing line after it
  // comes too late.
  const std::string body = "--" + boundary + "\r\n" + "Content-Disposition: form-data\r\n\r\n" + "v\r\n--" + boundary +
                           "-" + "\r\n--" + boundary + "--";
  EXPECT_EQ(check(boundary, body, {}), std::string(kPrefix) + "malformed boundary line");
  const std::string good = "--" + boundary + "\r\nContent-Disposition: form-data\r\n\r\nv\r\n--" + boundary + "--";
  EXPECT_EQ(check(boundary, good, {}), "");
}

TEST(IsValidBoundary, Cases) {
  EXPECT_TRUE(http::IsValidBoundary("b"));
  EXPECT_TRUE(http::IsValidBoundary(std::string(70, 'x')));
  EXPECT_TRUE(http::IsValidBoundary("a b"));
  EXPECT_FALSE(http::IsValidBoundary(""));
  EXPECT_FALSE(http::IsValidBoundary(std::string(71, 'x')));
  EXPECT_FALSE(http::IsValidBoundary("ab "));
  // The sv suffix matters for "a\x00": as a plain literal it would shrink to "a", which is valid.
  for (std::string_view bad : {"a\"b"sv, "a\\b"sv, "a;b"sv, "a@b"sv, "a\tb"sv, "a\x00"sv, "a\xc3\xa9"sv}) {
    EXPECT_FALSE(http::IsValidBoundary(bad)) << "boundary \"" << bad << "\"";
  }
}

TEST(FormDataBoundary, Cases) {
  struct BoundaryCase {
    int line;
    std::string_view contentType;
    std::string_view want;
  };
  // These strings must be declared before the table and live as long as it does, as its rows only
  // view them.
  const std::string seventy(70, 'x');
  const std::string withSeventy = "multipart/form-data; boundary=" + seventy;
  const std::string withSeventyOne = withSeventy + "x";
  // The first parameter named boundary decides: "a@" gives "" although a valid "b" follows, and a
  // bad "b@" after "a" changes nothing. Quoted text is skipped as a unit: in name="x\";
  // boundary=y" the escaped quote does not end the string, so boundary=y belongs to the name's
  // value and "z" is found. A backslash inside the boundary's own quotes makes the result empty.
  const BoundaryCase cases[] = {
      {__LINE__, "multipart/form-data; boundary=abc", "abc"},
      {__LINE__, "Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {__LINE__, "multipart/form-data;boundary=abc", "abc"},
      {__LINE__, "multipart/form-data ; boundary = abc ; charset=utf-8", "abc"},
      {__LINE__, "multipart/form-data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
      {__LINE__, "multipart/form-data; boundary=\"abc\"", "abc"},
      {__LINE__, "multipart/form-data; name=\"x;boundary=y\"; boundary=z", "z"},
      {__LINE__, "multipart/form-data; name=\"x\\\"; boundary=y\"; boundary=z", "z"},
      {__LINE__, "multipart/form-data; boundary=a; boundary=b", "a"},
      {__LINE__, "multipart/form-data; flag; boundary=a", "a"},
      {__LINE__, withSeventy, seventy},
      // Not a form, or no usable boundary: an ordinary body.
      {__LINE__, withSeventyOne, ""},
      {__LINE__, "multipart/form-data", ""},
      {__LINE__, "multipart/form-data;", ""},
      {__LINE__, "multipart/form-data; boundary=", ""},
      {__LINE__, "multipart/form-data; boundary=\"\"", ""},
      {__LINE__, "multipart/form-data; boundary=\"a\\bc\"", ""},
      {__LINE__, "multipart/form-data; boundary=\"abc", ""},
      {__LINE__, "multipart/form-data; boundary=\"abc \"", ""},
      {__LINE__, "multipart/form-data; boundary=a@b", ""},
      {__LINE__, "multipart/form-data; boundary=\"a\" x; boundary=b", ""},
      {__LINE__, "multipart/form-data; xboundary=a", ""},
      {__LINE__, "multipart/form-data; boundary=a; boundary=b@", "a"},
      {__LINE__, "multipart/form-data; boundary=a@; boundary=b", ""},
      {__LINE__, "multipart/mixed; boundary=abc", ""},
      {__LINE__, "multipart/form-datax; boundary=abc", ""},
      {__LINE__, "text/plain; boundary=abc", ""},
      {__LINE__, "", ""},
  };
  for (const BoundaryCase& c : cases) {
    EXPECT_EQ(http::FormDataBoundary(c.contentType), c.want) << "case at line " << c.line;
  }
}

}  // namespace
