#pragma once
// The statuses the server and the service answer with: one table, and the type
// an answer's status has, which only a code of that table can make.

#include <cstddef>
#include <iterator>
#include <string_view>

namespace http {

// Every status the server or the service answers with. A status is added
// here and only here: its reason phrase and its prebuilt answer start are
// both made from its row, and a code without a row does not compile as a
// Status.
struct StatusRow {
  int code;
  std::string_view reason;
};
inline constexpr StatusRow kStatuses[] = {
    {100, "Continue"},
    {200, "OK"},
    {400, "Bad Request"},
    {404, "Not Found"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
};
inline constexpr size_t kStatusCount = std::size(kStatuses);

namespace status_detail {

// The row of `code`, or kStatusCount when it has none.
constexpr size_t rowOf(int code) {
  size_t i = 0;
  while (i < kStatusCount && kStatuses[i].code != code) ++i;
  return i;
}

// Not constexpr: a Status made of a code without a row calls it while the
// program is compiled, which fails the build with this name in the message.
void aStatusCodeNeedsItsRowInKStatuses();

consteval size_t rowOrFail(int code) {
  const size_t row = rowOf(code);
  if (row == kStatusCount) aStatusCodeNeedsItsRowInKStatuses();
  return row;
}

}  // namespace status_detail

// A status of kStatuses. Made from a code at compile time only
// (`Status s = 404;`), so that an answer cannot have a status whose reason
// phrase nobody wrote.
class Status {
 public:
  consteval Status(int code) : row_(status_detail::rowOrFail(code)) {}  // NOLINT: a code converts

  constexpr int Code() const { return kStatuses[row_].code; }
  constexpr std::string_view Reason() const { return kStatuses[row_].reason; }
  // Its index in kStatuses.
  constexpr size_t Row() const { return row_; }
  friend constexpr bool operator==(Status a, Status b) { return a.row_ == b.row_; }
  friend constexpr bool operator==(Status a, int code) { return a.Code() == code; }

 private:
  size_t row_;
};

// The status of an answer nobody set. A constant rather than a default
// member initializer `= 200`: clang 14 leaves an immediate call there
// unevaluated and emits a call to the consteval function instead.
inline constexpr Status kStatusOk = 200;

}  // namespace http
