#include "http/wire/response.h"

#include <charconv>

#include "http/wire/http_date.h"
#include "support/ascii.h"

namespace http {
namespace {

// Used when the entry sets no content type but writes a body, and by the
// server's own answers.
constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  support::AppendDecimal(out, static_cast<size_t>(status));
  out.push_back(' ');
  out.append(ReasonPhrase(status));
  out.append("\r\n");
}

void appendServerAndDate(std::string& out, const char* date) {
  out.append("Server: ");
  out.append(kServerToken);
  out.append("\r\nDate: ");
  out.append(date, kDateSize);
  out.append("\r\n");
}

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

void AppendResponse(std::string& out, const ResponseParts& parts, const char* date) {
  appendStatusLine(out, parts.status);
  appendServerAndDate(out, date);
  if (parts.hasContentType || !parts.body.empty()) {
    out.append("Content-Type: ");
    out.append(parts.hasContentType ? parts.contentType : kDefaultContentType);
    out.append("\r\n");
  }
  // A HEAD answer announces a length only for a body it would have had.
  if (!parts.headRequest || !parts.body.empty()) {
    out.append("Content-Length: ");
    support::AppendDecimal(out, parts.body.size());
    out.append("\r\n");
  }
  switch (parts.connection) {
    case ConnectionField::kNone:
      break;
    case ConnectionField::kKeepAlive:
      out.append("Connection: keep-alive\r\n");
      break;
    case ConnectionField::kClose:
      out.append("Connection: close\r\n");
      break;
  }
  out.append("\r\n");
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
