#include "console/server_log.h"

#include "console/console.h"

namespace support {
namespace {

// Appends `value` in decimal, padded with zeros to `width` digits. A negative
// value (a year before 1 BC) keeps its sign in front of the padded digits.
void appendPadded(std::string& out, long long value, int width) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

void AppendLogTimestamp(std::string& out, const struct tm& t) {
  appendPadded(out, static_cast<long long>(t.tm_year) + 1900, 4);
  out.push_back('/');
  appendPadded(out, t.tm_mon + 1, 2);
  out.push_back('/');
  appendPadded(out, t.tm_mday, 2);
  out.push_back(' ');
  appendPadded(out, t.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, t.tm_min, 2);
  out.push_back(':');
  appendPadded(out, t.tm_sec, 2);
}

void LogServerLine(std::string_view text, int fd) {
  // The thread's stamped text, kept between lines so that a line allocates
  // nothing once one as long was written; only this function uses it.
  thread_local std::string line;
  line.clear();
  time_t now = ::time(nullptr);
  struct tm local {};
  // Without a usable local time the line still goes out, stamped with the
  // zero time rather than lost.
  if (::localtime_r(&now, &local) == nullptr) local = {};
  AppendLogTimestamp(line, local);
  line.push_back(' ');
  line.append(text);
  WriteWhole(fd, line);
}

}  // namespace support
