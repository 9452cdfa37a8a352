#include "http/wire/response.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "http/wire/http_date.h"
#include "support/ascii.h"

namespace http {
namespace {

// Used when the entry sets no content type but writes a body, and by the
// server's own answers.
constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

bool listsKeepAlive(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view token = list.substr(0, comma);
    size_t first = token.find_first_not_of(' ');
    if (first != std::string_view::npos) {
      token = token.substr(first, token.find_last_not_of(' ') - first + 1);
      if (token == "keep-alive" || token == "Keep-Alive") return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Persistence DecidePersistence(bool http11, std::optional<std::string_view> connection, bool forceClose) {
  bool keep = http11 ? !(connection && *connection == "close") : (connection && listsKeepAlive(*connection));
  if (forceClose || !keep) return {false, ConnectionField::kClose};
  return {true, http11 ? ConnectionField::kNone : ConnectionField::kKeepAlive};
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown Status Code";
  }
}

namespace {

// Writes an answer's pieces into space already made for them.
class Writer {
 public:
  explicit Writer(char* at) : at_(at) {}
  void Put(std::string_view text) {
    // An empty view may have no data at all, which memcpy must not see.
    if (!text.empty()) std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  char* At() const { return at_; }

 private:
  char* at_;
};

struct Decimal {
  char digits[20];  // 20 digits hold every uint64_t
  size_t size;
  std::string_view View() const { return {digits, size}; }
};
Decimal decimal(uint64_t n) {
  Decimal d;
  d.size = static_cast<size_t>(std::to_chars(d.digits, d.digits + sizeof d.digits, n).ptr - d.digits);
  return d;
}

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

// The start of an answer up to the Date value, whole for the statuses the
// service answers with: the status line, the Server field, "Date: ".
#define CAS_ANSWER_START(code, reason) "HTTP/1.1 " code " " reason "\r\nServer: cbapi\r\nDate: "
static_assert(kServerToken == "cbapi");
std::string_view answerStart(int status) {
  switch (status) {
    case 200:
      return CAS_ANSWER_START("200", "OK");
    case 404:
      return CAS_ANSWER_START("404", "Not Found");
    case 500:
      return CAS_ANSWER_START("500", "Internal Server Error");
    case 400:
      return CAS_ANSWER_START("400", "Bad Request");
    case 431:
      return CAS_ANSWER_START("431", "Request Header Fields Too Large");
    default:
      return {};
  }
}
#undef CAS_ANSWER_START

}  // namespace

void AppendResponse(std::string& out, const ResponseParts& parts, const char* date) {
  std::string_view start = answerStart(parts.status);
  char other[96];
  if (start.empty()) {
    // A status the service never answers with: its start is made here.
    Writer w(other);
    w.Put("HTTP/1.1 ");
    w.Put(decimal(static_cast<uint64_t>(parts.status)).View());
    w.Put(" ");
    w.Put(ReasonPhrase(parts.status));
    w.Put("\r\nServer: ");
    w.Put(kServerToken);
    w.Put("\r\nDate: ");
    start = std::string_view(other, static_cast<size_t>(w.At() - other));
  }
  const bool typed = parts.hasContentType || !parts.body.empty();
  const std::string_view type = parts.hasContentType ? parts.contentType : kDefaultContentType;
  // A HEAD answer announces a length only for a body it would have had.
  const bool announced = !parts.headRequest || !parts.body.empty();
  const Decimal length = decimal(parts.body.size());
  const std::string_view connection = connectionLine(parts.connection);
  const std::string_view body = parts.headRequest ? std::string_view() : parts.body;

  // Measured first, so that the answer is written in place, once.
  constexpr std::string_view kType = "Content-Type: ", kLength = "Content-Length: ", kEnd = "\r\n";
  const size_t size = start.size() + kDateSize + kEnd.size() + (typed ? kType.size() + type.size() + kEnd.size() : 0) +
                      (announced ? kLength.size() + length.size + kEnd.size() : 0) + connection.size() + kEnd.size() +
                      body.size();
  const size_t before = out.size();
  out.resize(before + size);
  Writer w(out.data() + before);
  w.Put(start);
  w.Put(std::string_view(date, kDateSize));
  w.Put(kEnd);
  if (typed) {
    w.Put(kType);
    w.Put(type);
    w.Put(kEnd);
  }
  if (announced) {
    w.Put(kLength);
    w.Put(length.View());
    w.Put(kEnd);
  }
  w.Put(connection);
  w.Put(kEnd);
  w.Put(body);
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
  out.append("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nServer: ");
  out.append(serverToken);
  out.append("\r\nDate: ");
  out.append(date);
  out.append("\r\nContent-Type: text/plain\r\nContent-Length: ");
  support::AppendDecimal(out, kLimitRefusalBody.size());
  out.append("\r\n\r\n");
  out.append(kLimitRefusalBody);
}

}  // namespace http
