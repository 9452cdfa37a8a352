/*
 * Checks the timestamp format of server log lines, then a complete line written to a file
 * descriptor. The second test sends the line through a pipe under a changed time zone and compares
 * its stamp with local times taken around the call.
 */
#include "console/server_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace support {
namespace {

// Takes calendar values and stores them the way struct tm counts: 2024 becomes 124 and March
// becomes 2. Nothing is normalized, so second 60 stays 60.
struct tm makeTm(int year, int mon, int mday, int hour, int min, int sec) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

TEST(ServerLogTest, TimestampFormat) {
  struct Case {
    int line;
    struct tm t;
    std::string_view want;
  };
  const Case cases[] = {
      {__LINE__, makeTm(2024, 3, 5, 7, 8, 9), "2024/03/05 07:08:09"},
      {__LINE__, makeTm(1999, 12, 31, 23, 59, 59), "1999/12/31 23:59:59"},
      {__LINE__, makeTm(2000, 1, 1, 0, 0, 0), "2000/01/01 00:00:00"},
      {__LINE__, makeTm(999, 1, 1, 0, 0, 60), "0999/01/01 00:00:60"},
      {__LINE__, makeTm(12345, 6, 7, 8, 9, 10), "12345/06/07 08:09:10"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendLogTimestamp(out, c.t);
    EXPECT_EQ(out, std::string("x").append(c.want)) << "case at line " << c.line;
  }
}

std::string localStamp(time_t when) {
  struct tm t {};
  localtime_r(&when, &t);
  std::string out;
  AppendLogTimestamp(out, t);
  return out;
}

TEST(ServerLogTest, LineThroughPipeIsLocalTimeAndText) {
  // A zone five hours east of UTC, so that a UTC stamp would not match.
  const char* oldZone = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string savedZone = oldZone != nullptr ? oldZone : "";
  ASSERT_EQ(setenv("TZ", "XYZ-5", 1), 0);
  tzset();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The second may change during the call, so the stamp may match either reading.
  const time_t before = time(nullptr);
  LogServerLine("error when serving connection \"a\"<->\"b\": EOF", fds[1]);
  const time_t after = time(nullptr);
  // With the write end closed, read returns 0 after the last byte instead of blocking.
  close(fds[1]);
  std::string got;
  char buffer[512];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Has to run before TZ is restored, since localStamp uses the zone in force.
  const std::string wantBefore = localStamp(before);
  const std::string wantAfter = localStamp(after);
  if (oldZone != nullptr) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)"))) << got;
  const std::string text = " error when serving connection \"a\"<->\"b\": EOF\n";
  // Keeps the subtraction below from wrapping around on short output.
  ASSERT_GT(got.size(), text.size());
  EXPECT_EQ(got.substr(got.size() - text.size()), text);
  const std::string stamp = got.substr(0, got.size() - text.size());
  EXPECT_TRUE(stamp == wantBefore || stamp == wantAfter)
      << stamp << " is neither " << wantBefore << " nor " << wantAfter;
}

}  // namespace
}  // namespace support
