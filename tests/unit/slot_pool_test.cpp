#include "http/driver/slot_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

struct Counted {
  static inline std::atomic<int> alive{0};
  explicit Counted(int v) : pad{}, value(v) { ++alive; }
  ~Counted() { --alive; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  char pad[60];  // the value lies past the free list's link
  int value;
};

TEST(SlotPool, ObjectsOfOnePoolLieSideBySideAndSlotsAreReused) {
  http::SlotPool<Counted, 8> pool;
  std::vector<Counted*> made;
  for (int i = 0; i < 8; ++i) made.push_back(pool.New(i));
  EXPECT_EQ(Counted::alive, 8);
  // One block, filled in order: no other allocation lands between them.
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(made[i]) - reinterpret_cast<uintptr_t>(made[i - 1]), sizeof(Counted));
    EXPECT_EQ(made[i]->value, i);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(made[0]) % alignof(Counted), 0u);

  Counted* ninth = pool.New(8);  // a second block
  EXPECT_EQ(pool.Capacity(), 9u);
  pool.Delete(made[3]);
  pool.Delete(made[5]);
  EXPECT_EQ(Counted::alive, 7);
  // Freed slots come back before anything new is carved.
  Counted* a = pool.New(30);
  Counted* b = pool.New(50);
  EXPECT_TRUE((a == made[3] && b == made[5]) || (a == made[5] && b == made[3]));
  EXPECT_EQ(pool.Capacity(), 9u);
  EXPECT_EQ(a->value + b->value, 80);

  made[3] = a;
  made[5] = b;
  made.push_back(ninth);
  for (Counted* c : made) pool.Delete(c);
  EXPECT_EQ(Counted::alive, 0);
}

#ifdef CAS_SLOT_POOL_ASAN  // defined, and AddressSanitizer's interface included, by the pool's header
// A connection freed and then touched is caught as it was with the general
// allocator: the slot is poisoned but for the free list's link.
TEST(SlotPool, SlotsNotInUseArePoisoned) {
  http::SlotPool<Counted, 4> pool;
  Counted* c = pool.New(1);
  auto* bytes = reinterpret_cast<char*>(c);
  EXPECT_EQ(__asan_region_is_poisoned(bytes, sizeof(Counted)), nullptr);
  EXPECT_TRUE(__asan_address_is_poisoned(bytes + sizeof(Counted)));  // carved later
  pool.Delete(c);
  EXPECT_TRUE(__asan_address_is_poisoned(&c->value));
  EXPECT_TRUE(__asan_address_is_poisoned(bytes + sizeof(Counted) - 1));
  EXPECT_EQ(pool.New(2), c);
  EXPECT_EQ(__asan_region_is_poisoned(bytes, sizeof(Counted)), nullptr);
  pool.Delete(c);
}
#endif

// The accept thread makes, the I/O thread frees: the slots freed on one
// thread are reused by the other, so the pool does not grow past what is
// alive at once.
TEST(SlotPool, SlotsFreedOnAnotherThreadAreReused) {
  http::SlotPool<Counted, 16> pool;
  constexpr int kObjects = 20000;
  constexpr int kInFlight = 64;
  std::atomic<Counted*> handed[kInFlight] = {};
  std::thread freer([&] {
    int freed = 0;
    for (int spins = 0; freed < kObjects && spins < 100'000'000; ++spins) {
      for (auto& h : handed) {
        if (Counted* c = h.exchange(nullptr, std::memory_order_acquire)) {
          pool.Delete(c);
          ++freed;
        }
      }
    }
  });
  int made = 0;
  for (int spins = 0; made < kObjects && spins < 100'000'000; ++spins) {
    auto& h = handed[made % kInFlight];
    if (h.load(std::memory_order_relaxed) != nullptr) {
      std::this_thread::yield();
      continue;
    }
    h.store(pool.New(made), std::memory_order_release);
    ++made;
  }
  freer.join();
  EXPECT_EQ(made, kObjects);
  EXPECT_EQ(Counted::alive, 0);
  // At most kInFlight alive at once, plus those freed but not yet taken back.
  EXPECT_LE(pool.Capacity(), 2u * kInFlight + 16u);
}

}  // namespace
