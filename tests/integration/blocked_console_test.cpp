// What a console stream that blocks or loses its reader does to the answers:
// a refused request's answer leaves before its diagnostic line, and every
// answer carries the Date of the moment it is written, however long a line
// before it waited.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "integration/harness.h"

namespace {

using harness::Clock;
using harness::Server;

constexpr int kSmallPipe = 4096;

// A refused head whose diagnostic quotes it whole: a line of some 12 KB that
// a 4 KB pipe cannot take until it is read.
const std::string kLongBadHead = "GET\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n";

TEST(BlockedConsole, RefusalAnswerLeavesBeforeItsLine) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  ASSERT_GE(fcntl(s.err, F_SETPIPE_SZ, kSmallPipe), kSmallPipe);
  int fd = s.Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(harness::SendAll(fd, kLongBadHead));
  // Standard error is not read meanwhile: the line waits, the answer must not.
  bool closed = false;
  std::string answer;
  for (auto end = Clock::now() + harness::kWait; Clock::now() < end && !closed;) {
    s.NewOut();
    closed = harness::ReadUntil(fd, answer, harness::Never, std::chrono::milliseconds(20));
    if (harness::MaskDate(answer) == harness::kBadRequest) break;
  }
  EXPECT_EQ(harness::MaskDate(answer), harness::kBadRequest);
  close(fd);
  // Once read, the line arrives whole.
  std::string line = s.NextErrLine();
  EXPECT_NE(line.find("error when serving connection"), std::string::npos);
  EXPECT_NE(line.find("Buffer size=" + std::to_string(kLongBadHead.size())), std::string::npos);
}

TEST(BlockedConsole, RefusalAnswerLeavesBeforeALineWithoutReader) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  close(s.err);
  s.err = -1;
  int fd = s.Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(harness::SendAll(fd, "GET\r\n\r\n"));
  // The peer has its whole answer; then the line ends the process.
  EXPECT_EQ(harness::MaskDate(harness::ReadUntilClose(fd)), harness::kBadRequest);
  EXPECT_EQ(harness::Describe(s.Wait()), harness::Killed(SIGPIPE));
  close(fd);
}

// Seconds since the epoch of the Date fields in `answers`, in order.
std::vector<time_t> Dates(const std::string& answers) {
  std::vector<time_t> out;
  for (size_t at = answers.find("Date: "); at != std::string::npos; at = answers.find("Date: ", at + 1)) {
    struct tm t {};
    if (strptime(answers.c_str() + at + 6, "%a, %d %b %Y %H:%M:%S GMT", &t) != nullptr) out.push_back(timegm(&t));
  }
  return out;
}

TEST(BlockedConsole, DateIsCurrentAfterAWait) {
  Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  ASSERT_GE(fcntl(s.out, F_SETPIPE_SZ, kSmallPipe), kSmallPipe);
  int fd = s.Connect();
  ASSERT_GE(fd, 0);
  // One read holds hundreds of requests, each with a "come" line: the
  // console fills and the thread waits in the middle of the batch.
  constexpr size_t kRequests = 2000;
  std::string many;
  for (size_t i = 0; i < kRequests; ++i) many += "GET /d HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(harness::SendAll(fd, many));
  std::string got;
  size_t checked = 0;
  size_t stale = 0;  // answers whose Date lagged the time they arrived by the wait
  auto readAnswers = [&](int ms) {
    const size_t before = got.size();
    harness::ReadSome(fd, got, ms);
    if (got.size() == before) return;
    const std::vector<time_t> dates = Dates(got);
    const time_t now = time(nullptr);
    // The text lags the clock by up to a second, and our reading by a little.
    for (; checked < dates.size(); ++checked) stale += now - dates[checked] > 2 ? 1 : 0;
  };
  // The answers written before the console filled are read as they come;
  // standard output is not.
  for (auto end = Clock::now() + std::chrono::seconds(4); Clock::now() < end;) readAnswers(20);
  ASSERT_LT(harness::CompleteResponses(got), kRequests) << "the console never made the thread wait";
  for (auto end = Clock::now() + harness::kWait; Clock::now() < end && harness::CompleteResponses(got) < kRequests;) {
    s.Drain(0);
    readAnswers(5);
  }
  EXPECT_EQ(harness::CompleteResponses(got), kRequests);
  // Only answers written before the wait and sent after it, at most one write
  // buffer's worth, may be that old.
  const size_t answerSize = got.find("HTTP/1.1", 1);
  EXPECT_LE(stale, 2000 / answerSize + 1);
  close(fd);
}

}  // namespace
