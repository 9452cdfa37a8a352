/*
 * Builds the texts of error and console lines as strings for a caller to write. Texts that quote
 * request bytes first pass them through AppendMasked, then quote them either whole, for a refused
 * head, or as a bounded excerpt, for a failed read. The functions share no mutable state, so they
 * need no order of calls; only the masking has to come before the cutting and quoting.
 */
#include "http/wire/diagnostics.h"

#include <array>
#include <cerrno>

#include "support/ascii.h"
#include "support/quote.h"

namespace http {
namespace {

// Twice kExcerptPart, so the two parts of a cut excerpt can't overlap: 401 masked bytes lose just
// the middle one.
constexpr size_t kWholeExcerptMax = 400;
constexpr size_t kExcerptPart = 200;
constexpr std::string_view kMask = "***";

// The text before the quoted head, by HeadError; kNone has none of its own and
// is never asked for.
constexpr std::array<std::string_view, static_cast<size_t>(HeadError::kCount)> kHeadErrorPrefixes = {
    "cannot find http request method in ",           // kNone
    "cannot find http request method in ",           // kNoMethod
    "requestURI cannot be empty in ",                // kEmptyUri
    "cannot find ':' in a header field line in ",    // kNoColon
    "header field line begins with whitespace in ",  // kFoldedLine
    "invalid header field name in ",                 // kBadName
    "CR or NUL inside a header field line in ",      // kStrayByte
};
// A cause without its text leaves a zero-length view in the array.
static_assert([] {
  // This finds gaps, not swaps: the texts must still follow the order of HeadError, whose value is
  // the index. The kNone entry repeats a text because an empty one would fail here.
  for (std::string_view prefix : kHeadErrorPrefixes) {
    if (prefix.empty()) return false;
  }
  return true;
}());

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// True iff `name`, blanks around it ignored, is "authorization" in any case.
bool isAuthorizationName(std::string_view name) {
  while (!name.empty() && isBlank(name.front())) name.remove_prefix(1);
  while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
  // Blanks are trimmed because refused heads are quoted too: "Authorization : x" has no valid
  // field name, yet its value must be masked.
  return support::AsciiCaseEquals(name, "authorization");
}

// The received bytes with Basic credentials masked.
std::string masked(std::string_view received) {
  std::string text;
  AppendMasked(text, received);
  return text;
}

std::string causeQuotingAll(std::string_view prefix, std::string_view received) {
  std::string text(prefix);
  support::AppendQuoted(text, masked(received));
  return text;
}

}  // namespace

void AppendMasked(std::string& out, std::string_view received) {
  size_t pos = 0;
  while (pos < received.size()) {
    size_t lf = received.find('\n', pos);
    size_t lineEnd = lf == std::string_view::npos ? received.size() : lf;
    std::string_view line = received.substr(pos, lineEnd - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && isAuthorizationName(line.substr(0, colon))) {
      size_t valueEnd = line.size();
      // The CR belongs to the line end, so it stays outside the mask: "Authorization: Basic
      // abc\r\n" becomes "Authorization:***\r\n". The space after the colon goes with the value,
      // and an empty value gets the mask as well.
      if (valueEnd > colon + 1 && line[valueEnd - 1] == '\r') --valueEnd;
      out.append(line.substr(0, colon + 1));
      out.append(kMask);
      out.append(line.substr(valueEnd));
    } else {
      out.append(line);
    }
    // A last line without LF gets none added. When the input ends in LF, pos reaches its size and
    // the loop ends without another line.
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    pos = lf + 1;
  }
}

void AppendExcerpt(std::string& out, std::string_view received) {
  // Masking precedes the cut: the last 200 bytes could otherwise begin inside an Authorization
  // value, with no name before it to recognise it by.
  const std::string copy = masked(received);
  const std::string_view bytes = copy;
  if (bytes.size() <= kWholeExcerptMax) {
    support::AppendQuoted(out, bytes);
    return;
  }
  support::AppendQuoted(out, bytes.substr(0, kExcerptPart));
  out.append("...");
  support::AppendQuoted(out, bytes.substr(bytes.size() - kExcerptPart));
}

std::string HeadReadErrorText(std::string_view received, std::string_view cause) {
  std::string text = "error when reading request headers: ";
  text.append(cause);
  text.append(". Buffer size=");
  support::AppendDecimal(text, received.size());
  text.append(", contents: ");
  AppendExcerpt(text, received);
  return text;
}

std::string HeadErrorCause(HeadError error, std::string_view received) {
  // The error must be below kCount, since the index isn't checked.
  return causeQuotingAll(kHeadErrorPrefixes[static_cast<size_t>(error)], received);
}

std::string NoMethodCause(std::string_view received) { return HeadErrorCause(HeadError::kNoMethod, received); }

std::string EmptyUriCause(std::string_view received) { return HeadErrorCause(HeadError::kEmptyUri, received); }

std::string NoColonCause(std::string_view received) { return HeadErrorCause(HeadError::kNoColon, received); }

std::string HeadTooLargeCause(size_t bufferSize) {
  std::string text = "the request head does not fit the read buffer of ";
  support::AppendDecimal(text, bufferSize);
  text.append(" bytes; the read buffer size should be increased");
  return text;
}

std::string ServeErrorLine(std::string_view local, std::string_view peer, std::string_view error) {
  std::string text = "error when serving connection ";
  support::AppendQuoted(text, local);
  text.append("<->");
  support::AppendQuoted(text, peer);
  text.append(": ");
  // Appended unquoted, so a line end in the error would split the console line.
  text.append(error);
  return text;
}

// Any other value, such as ETIMEDOUT or 0, gives false.
bool IsQuietErrno(int err) { return err == EPIPE || err == ECONNRESET; }

std::string WaitFailedText(std::string_view error) {
  std::string text = "I/O thread cannot wait for events: ";
  text.append(error);
  text.append("; trying again every second");
  return text;
}

std::string LimitRefusalLogText(size_t limit) {
  std::string text = "The incoming connection cannot be served because ";
  support::AppendDecimal(text, limit);
  text.append(" connections are being served at once; the limit of connections served at once should be raised");
  return text;
}

}  // namespace http
