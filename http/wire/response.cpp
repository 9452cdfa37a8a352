#include "http/wire/response.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "http/wire/http_date.h"
#include "support/ascii.h"

namespace http {
namespace {

// Used when the entry sets no content type but writes a body, and by the
// server's own answers.
constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

}  // namespace

Persistence DecidePersistence(bool http11, const std::vector<HeaderField>& fields, const KnownFields& known,
                              bool forceClose) {
  // "close" in any list closes, so that a reader that honours only one of the
  // fields, or the first option of a list, still sees this connection end.
  bool close = forceClose;
  bool keepAlive = false;
  known.ForEachValue(KnownName::kConnection, fields, [&close, &keepAlive](std::string_view options) {
    ForEachListItem(options, [&close, &keepAlive](std::string_view option) {
      close |= support::AsciiCaseEquals(option, "close");
      keepAlive |= option == "keep-alive" || option == "Keep-Alive";
    });
  });
  if (close || !(http11 || keepAlive)) return {false, ConnectionField::kClose};
  return {true, http11 ? ConnectionField::kNone : ConnectionField::kKeepAlive};
}

namespace {

// Writes an answer's pieces into space already made for them.
class Writer {
 public:
  constexpr explicit Writer(char* at) : at_(at) {}
  constexpr void Put(std::string_view text) {
    if (std::is_constant_evaluated()) {
      std::copy(text.begin(), text.end(), at_);
    } else if (!text.empty()) {
      // An empty view may have no data at all, which memcpy must not see.
      std::memcpy(at_, text.data(), text.size());
    }
    at_ += text.size();
  }
  constexpr char* At() const { return at_; }

 private:
  char* at_;
};

// Sums the sizes of the pieces a Writer would write.
class Measure {
 public:
  constexpr void Put(std::string_view text) { size_ += text.size(); }
  constexpr size_t Size() const { return size_; }

 private:
  size_t size_ = 0;
};

// A number in decimal, written from the end of its buffer. Not copied: the
// digits before `first` are never written.
class Decimal {
 public:
  constexpr explicit Decimal(uint64_t n) {
    do {
      digits_[--first_] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
  }
  Decimal(const Decimal&) = delete;
  Decimal& operator=(const Decimal&) = delete;
  constexpr std::string_view View() const { return {digits_ + first_, sizeof digits_ - first_}; }

 private:
  char digits_[20];  // 20 digits hold every uint64_t
  size_t first_ = sizeof digits_;
};

// An answer's start up to the Date value: the status line, the Server field
// and "Date: ".
struct Start {
  char text[80];  // a longer start is an overflow, which fails the build for a row
  size_t size;
  constexpr std::string_view View() const { return {text, size}; }
};
constexpr Start makeStart(int code, std::string_view reason) {
  Start start{};
  Writer w(start.text);
  w.Put("HTTP/1.1 ");
  w.Put(Decimal(static_cast<uint64_t>(code)).View());
  w.Put(" ");
  w.Put(reason);
  w.Put("\r\nServer: ");
  w.Put(kServerToken);
  w.Put("\r\nDate: ");
  start.size = static_cast<size_t>(w.At() - start.text);
  return start;
}
constexpr auto kStarts = [] {
  std::array<Start, kStatusCount> starts{};
  for (size_t i = 0; i < kStatusCount; ++i) starts[i] = makeStart(kStatuses[i].code, kStatuses[i].reason);
  return starts;
}();

// The interim answer is written whole elsewhere: it must say what its row says.
static_assert(kContinueAnswer.substr(0, 13) == "HTTP/1.1 100 " &&
              kContinueAnswer.substr(13, kContinueAnswer.size() - 17) == Status(100).Reason() &&
              kContinueAnswer.substr(kContinueAnswer.size() - 4) == "\r\n\r\n");

std::string_view connectionLine(ConnectionField field) {
  switch (field) {
    case ConnectionField::kKeepAlive:
      return "Connection: keep-alive\r\n";
    case ConnectionField::kClose:
      return "Connection: close\r\n";
    case ConnectionField::kNone:
      break;
  }
  return {};
}

// What one answer is made of, decided before a byte is written.
struct Answer {
  std::string_view start, date, type, length, connection, body;
  bool typed, announced;
};

// The answer's pieces in their order, into a Measure or a Writer: one
// description for both, so that the space made is the space written.
template <class Sink>
void putAnswer(Sink& sink, const Answer& a) {
  constexpr std::string_view kType = "Content-Type: ", kLength = "Content-Length: ", kEnd = "\r\n";
  sink.Put(a.start);
  sink.Put(a.date);
  sink.Put(kEnd);
  if (a.typed) {
    sink.Put(kType);
    sink.Put(a.type);
    sink.Put(kEnd);
  }
  if (a.announced) {
    sink.Put(kLength);
    sink.Put(a.length);
    sink.Put(kEnd);
  }
  sink.Put(a.connection);
  sink.Put(kEnd);
  sink.Put(a.body);
}

// Appends the answer, measured first so that the space is made once.
void appendAnswer(std::string& out, const Answer& a) {
  Measure m;
  putAnswer(m, a);
  const size_t before = out.size();
  out.resize(before + m.Size());
  Writer w(out.data() + before);
  putAnswer(w, a);
}

}  // namespace

void AppendResponse(std::string& out, const ResponseParts& parts, const char* date) {
  Answer a;
  a.start = kStarts[parts.status.Row()].View();
  const Decimal length(parts.body.size());
  a.date = std::string_view(date, kDateSize);
  a.typed = parts.hasContentType || !parts.body.empty();
  a.type = parts.hasContentType ? parts.contentType : kDefaultContentType;
  // A HEAD answer announces a length only for a body it would have had.
  a.announced = !parts.headRequest || !parts.body.empty();
  a.length = length.View();
  a.connection = connectionLine(parts.connection);
  a.body = parts.headRequest ? std::string_view() : parts.body;

  appendAnswer(out, a);
}

void AppendServerAnswer(std::string& out, ServerAnswer answer, const char* date) {
  ResponseParts parts;
  parts.hasContentType = true;
  parts.contentType = kDefaultContentType;
  parts.connection = ConnectionField::kClose;
  if (answer == ServerAnswer::kHeadTooLarge) {
    parts.status = 431;
    parts.body = "Too big request header";
  } else {
    parts.status = 400;
    parts.body = "Error when parsing request";
  }
  AppendResponse(out, parts, date);
}

void AppendLimitRefusal(std::string& out, std::string_view serverToken, std::string_view date) {
  // This answer names its close before the Server field, so its start is its
  // own, made here on a path no request takes.
  std::string start;
  start.append("HTTP/1.1 ").append(Decimal(static_cast<uint64_t>(Status(503).Code())).View());
  start.append(" ").append(Status(503).Reason());
  start.append("\r\nConnection: close\r\nServer: ").append(serverToken).append("\r\nDate: ");
  const Decimal length(kLimitRefusalBody.size());
  Answer a{};
  a.start = start;
  a.date = date;
  a.typed = true;
  a.type = "text/plain";
  a.announced = true;
  a.length = length.View();
  a.body = kLimitRefusalBody;
  appendAnswer(out, a);
}

}  // namespace http
