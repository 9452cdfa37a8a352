#pragma once
// Response text: the status line and fields in their fixed order, and the
// server's own canned answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/wire/header_field.h"
#include "http/wire/status.h"

namespace http {

// The product token in every Server field.
constexpr std::string_view kServerToken = "cbapi";

enum class ConnectionField { kNone, kKeepAlive, kClose };

struct ResponseParts {
  Status status = kStatusOk;
  bool hasContentType = false;
  std::string_view contentType;
  std::string_view body;
  bool headRequest = false;  // method exactly "HEAD": no body bytes
  ConnectionField connection = ConnectionField::kNone;
};

// Whether a connection stays open after a response, and the Connection field
// that response carries, from the options of every Connection field of the
// request: their comma-separated lists, spaces and tabs around each element
// ignored. A "close" option in any case closes, whatever the version; else
// HTTP/1.1 stays open, and an older version only with the option "keep-alive"
// or "Keep-Alive". `forceClose` closes in any case. `known` indexes `fields`.
struct Persistence {
  bool keepAlive;
  ConnectionField field;
};
[[nodiscard]] Persistence DecidePersistence(bool http11, const std::vector<HeaderField>& fields,
                                            const KnownFields& known, bool forceClose);

// Appends the whole response. `date` points at the 29-byte Date text.
void AppendResponse(std::string& out, const ResponseParts& parts, const char* date);

// The server's answers written without calling the request entry; each ends
// with "Connection: close".
enum class ServerAnswer { kBadRequest, kHeadTooLarge };
void AppendServerAnswer(std::string& out, ServerAnswer answer, const char* date);

// The body of the 503 answer at the connection limit, one line without a line feed.
constexpr std::string_view kLimitRefusalBody =
    "The connection cannot be served because the limit of connections served at once is exceeded";

// Appends the whole 503 answer at the connection limit: status line, then
// "Connection: close", "Server: <serverToken>", "Date: <date>",
// "Content-Type: text/plain", "Content-Length: <n>", the empty line and
// kLimitRefusalBody, lines ended by CRLF.
void AppendLimitRefusal(std::string& out, std::string_view serverToken, std::string_view date);

// "HTTP/1.1 100 Continue" and the empty line.
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace http
