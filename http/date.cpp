#include "http/date.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace http {
namespace {

// A seqlock: the renewing thread makes the sequence odd while it stores the
// words and even again after; a reader retries when the sequence moved.
constexpr size_t kWords = 4;
static_assert(kWords * sizeof(uint64_t) >= kDateSize);
std::atomic<uint64_t> dateSeq{0};
std::atomic<uint64_t> dateWords[kWords];

void publish(time_t now) {
  char text[kWords * sizeof(uint64_t)] = {};
  FormatHttpDate(now, text);
  uint64_t words[kWords];
  std::memcpy(words, text, sizeof words);
  uint64_t seq = dateSeq.load(std::memory_order_relaxed);
  dateSeq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 0; i < kWords; ++i) dateWords[i].store(words[i], std::memory_order_relaxed);
  dateSeq.store(seq + 2, std::memory_order_release);
}

void renewLoop() {
  for (;;) {
    // Wake right after the next second begins so the text lags the clock by
    // as little as possible.
    // The pause is relative, so a wall clock set back does not freeze the text.
    auto now = std::chrono::system_clock::now();
    auto next = std::chrono::time_point_cast<std::chrono::seconds>(now) + std::chrono::seconds(1);
    std::this_thread::sleep_for(next - now);
    publish(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  }
}

}  // namespace

void FormatHttpDate(time_t t, char* out) {
  static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  gmtime_r(&t, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out, kDays[tm.tm_wday], 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths[tm.tm_mon], 3);
  out[11] = ' ';
  int year = tm.tm_year + 1900;
  two(out + 12, (year / 100) % 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

void StartDateClock() {
  static std::once_flag once;
  std::call_once(once, [] {
    publish(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    std::thread(renewLoop).detach();
  });
}

void CopyCurrentDate(char* out) {
  uint64_t words[kWords];
  for (;;) {
    uint64_t before = dateSeq.load(std::memory_order_acquire);
    if (before & 1) continue;
    for (size_t i = 0; i < kWords; ++i) words[i] = dateWords[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (dateSeq.load(std::memory_order_relaxed) == before) break;
  }
  std::memcpy(out, words, kDateSize);
}

}  // namespace http
