#pragma once
// Texts of the server's diagnostics: the error text of a connection that ends
// while its request head is read, the console line of a connection that ends
// with an error, and the console line of a refusal at the connection limit.
// Pure functions; the caller writes the lines (console/server_log.h).
//
// Received bytes are never quoted as they came: every line whose name, the text
// before its first ':' with spaces and tabs around it ignored, reads
// "Authorization" in any letter case has its value masked first (see
// AppendMasked). Lengths and cuts then apply to the masked bytes.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/wire/head_parser.h"

namespace http {

// Appends `received` with every Authorization line's value replaced by "***".
// A line ends at its LF; the value is everything after the first ':' up to the
// line end, where the line end keeps a CR directly before the LF. A last line
// without LF is masked to the end of the bytes, keeping a final CR (the start
// of a line end still on its way). A CR elsewhere in the value is masked with
// it. Lines without ':' and names such as "Authorization-X" are left alone.
void AppendMasked(std::string& out, std::string_view received);

// Appends the excerpt of `received` used in head-reading errors: the masked
// bytes quoted whole (support::AppendQuoted) when there are at most 400 of
// them, else the first 200 and the last 200 masked bytes, each quoted, joined
// by "...". Allocates nothing beyond `out` once a thread's masking buffer has
// grown to the size of the largest head seen.
void AppendExcerpt(std::string& out, std::string_view received);

// "error when reading request headers: <cause>. Buffer size=<received.size()>,
// contents: <excerpt>". The size is that of the bytes as received.
std::string HeadReadErrorText(std::string_view received, std::string_view cause);

// The cause of a head refused with `error` (not kNone): its text, then all
// received bytes, masked and quoted, not cut.
std::string HeadErrorCause(HeadError error, std::string_view received);

// Causes of a failed head. The first two quote all received bytes, masked and
// not cut: they name the whole input the request line was looked for in.
// No space in the request line, or a space at its start.
std::string NoMethodCause(std::string_view received);
// The request line's last space directly follows its first.
std::string EmptyUriCause(std::string_view received);
// A header field line without a ':'.
std::string NoColonCause(std::string_view received);
// The peer closed the connection in the middle of a head.
constexpr std::string_view kEofCause = "EOF";
// The head filled the read buffer of `bufferSize` bytes without ending.
std::string HeadTooLargeCause(size_t bufferSize);

// "error when serving connection "<local>"<->"<peer>": <error>", each address
// (ip:port) quoted.
std::string ServeErrorLine(std::string_view local, std::string_view peer, std::string_view error);

// True iff a failed read or send with `err` is one of the ordinary ways a peer
// goes away (broken pipe, reset by peer): the connection then ends without a
// line, and its text need not be made at all. Only a failure's own cause is
// judged so, never bytes the peer sent, which the peer could choose to read
// like one.
bool IsQuietErrno(int err);

// The console line of an I/O thread whose wait for events failed with
// `error`; it tries again every second.
std::string WaitFailedText(std::string_view error);

// The console line written (at most once a minute) when a connection is
// refused because `limit` connections are in service.
std::string LimitRefusalLogText(size_t limit);

}  // namespace http
