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

// An answer's head is put together in a buffer on the stack and appended to
// the output once.
class HeadBuilder {
 public:
  explicit HeadBuilder(std::string& out) : out_(out) {}
  ~HeadBuilder() { out_.append(buf_, size_); }
  HeadBuilder(const HeadBuilder&) = delete;
  HeadBuilder& operator=(const HeadBuilder&) = delete;

  void Put(std::string_view text) {
    if (text.size() > sizeof buf_ - size_) {
      out_.append(buf_, size_);
      size_ = 0;
      if (text.size() > sizeof buf_) {
        out_.append(text);
        return;
      }
    }
    if (!text.empty()) std::memcpy(buf_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void PutDecimal(uint64_t n) {
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;  // 20 digits hold every uint64_t
    Put(std::string_view(digits, static_cast<size_t>(end - digits)));
  }

 private:
  std::string& out_;
  size_t size_ = 0;
  char buf_[384];
};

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
  {
    HeadBuilder head(out);
    if (std::string_view start = answerStart(parts.status); !start.empty()) {
      head.Put(start);
    } else {
      head.Put("HTTP/1.1 ");
      head.PutDecimal(static_cast<uint64_t>(parts.status));
      head.Put(" ");
      head.Put(ReasonPhrase(parts.status));
      head.Put("\r\nServer: ");
      head.Put(kServerToken);
      head.Put("\r\nDate: ");
    }
    head.Put(std::string_view(date, kDateSize));
    head.Put("\r\n");
    if (parts.hasContentType || !parts.body.empty()) {
      head.Put("Content-Type: ");
      head.Put(parts.hasContentType ? parts.contentType : kDefaultContentType);
      head.Put("\r\n");
    }
    // A HEAD answer announces a length only for a body it would have had.
    if (!parts.headRequest || !parts.body.empty()) {
      head.Put("Content-Length: ");
      head.PutDecimal(parts.body.size());
      head.Put("\r\n");
    }
    switch (parts.connection) {
      case ConnectionField::kNone:
        break;
      case ConnectionField::kKeepAlive:
        head.Put("Connection: keep-alive\r\n");
        break;
      case ConnectionField::kClose:
        head.Put("Connection: close\r\n");
        break;
    }
    head.Put("\r\n");
  }
  if (!parts.headRequest) out.append(parts.body);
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
