#include "http/os/date.h"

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
