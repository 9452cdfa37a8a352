#pragma once
// The HTTP server's own log on standard error: each line is the local date and
// time, a space and the text, written as a console line (console/console.h):
// whole and unmixed with other threads' lines at any length.

#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace support {

// Appends `t` as "YYYY/MM/DD HH:MM:SS" (no trailing space): the year with at
// least four digits, every other part with two. `t` is a broken-down local time
// as localtime_r fills it (tm_year counts from 1900, tm_mon from 0).
void AppendLogTimestamp(std::string& out, const struct tm& t);

// Writes the current local time, a space, `text` and a line feed to `fd` as
// one console line. The line is built in a thread-local buffer, so after the
// first lines of a thread it allocates nothing. A failed write is ignored and
// the line lost, as for every console line.
void LogServerLine(std::string_view text, int fd = STDERR_FILENO);

}  // namespace support
