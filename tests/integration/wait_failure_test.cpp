// An I/O thread whose wait for events fails says so, once per run of
// failures: a failure after a wait that succeeded is said again. The fault
// shim (tests/fault/fault_shim.c) fails the scripted epoll_wait calls of a
// server confined to one CPU, and so to one I/O thread, the only caller.

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "integration/harness.h"
#include "tests/support/sanitizers.h"

namespace {

constexpr bool kSanitized = testing_support::kAddressSanitizer || testing_support::kThreadSanitizer;

// After the time of day the server's log lines begin with.
constexpr std::string_view kWaitFailed =
    "I/O thread cannot wait for events: epoll_wait: resource temporarily unavailable; trying again every second\n";

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(WaitFailure, SaidAgainAfterAWaitThatSucceeded) {
  // Not built with the sanitizers, the shim would have to follow their
  // runtime into the server.
  if (kSanitized) GTEST_SKIP() << "the fault shim is not preloaded into sanitized builds";
  const std::string shim = (std::filesystem::path(CAS_SERVER_BINARY).parent_path() / "fault_shim.so").string();
  ASSERT_TRUE(std::filesystem::exists(shim)) << shim;
  harness::Server s;
  // The first wait fails, the second takes the start's probe connection, the
  // third fails again; then the waits go through.
  ASSERT_TRUE(s.Run({}, [&shim] {
    cpu_set_t allowed, one;
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &one);
          break;
        }
      }
      sched_setaffinity(0, sizeof one, &one);
    }
    setenv("LD_PRELOAD", shim.c_str(), 1);
    setenv("FAULT_EPOLL_SCRIPT", "e.e", 1);
  })) << s.errText;
  // Each failure pauses the thread for a second.
  for (auto end = harness::Clock::now() + harness::kWait;
       count(s.errText, kWaitFailed) < 2 && harness::Clock::now() < end;) {
    s.Drain(50);
  }
  EXPECT_EQ(count(s.errText, kWaitFailed), 2u) << s.errText;

  // It serves on.
  int fd = s.Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(harness::SendAll(fd, "GET /a HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(harness::MaskDate(harness::ReadResponses(fd, 1)), harness::NotFound());
  close(fd);
  s.Drain();
  EXPECT_EQ(count(s.errText, kWaitFailed), 2u) << s.errText;
}

}  // namespace
