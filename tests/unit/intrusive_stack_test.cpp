#include "http/driver/intrusive_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Node {
  Node* next = nullptr;
  int value = 0;  // written before the push, read by the owner after taking
};

TEST(IntrusiveStack, TakesAllLastPushedFirst) {
  http::IntrusiveStack<Node> stack;
  EXPECT_EQ(stack.TakeAll(), nullptr);
  Node nodes[3];
  for (int i = 0; i < 3; ++i) {
    nodes[i].value = i;
    stack.Push(&nodes[i]);
  }
  Node* taken = stack.TakeAll();
  ASSERT_EQ(taken, &nodes[2]);
  EXPECT_EQ(taken->next, &nodes[1]);
  EXPECT_EQ(taken->next->next, &nodes[0]);
  EXPECT_EQ(nodes[0].next, nullptr);
  EXPECT_EQ(stack.TakeAll(), nullptr);
  stack.Push(&nodes[1]);
  EXPECT_EQ(stack.TakeAll(), &nodes[1]);
  EXPECT_EQ(nodes[1].next, nullptr);
}

// Threads push while the owner takes: every node arrives once, with what its
// pusher wrote into it.
TEST(IntrusiveStack, PushesFromManyThreadsEachTakenOnce) {
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 100000;
  std::vector<Node> nodes(kThreads * kPerThread);
  http::IntrusiveStack<Node> stack;
  std::atomic<int> ready{0};
  std::vector<std::thread> pushers;
  for (size_t t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      // All start together, so that their pushes meet.
      ready.fetch_add(1);
      for (int spins = 0; ready.load() < static_cast<int>(kThreads) && spins < 100'000'000; ++spins) {
      }
      for (size_t i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        nodes[i].value = static_cast<int>(i) + 1;
        stack.Push(&nodes[i]);
      }
    });
  }
  std::vector<int> seen(nodes.size(), 0);
  size_t taken = 0;
  for (long spins = 0; taken < nodes.size() && spins < 100'000'000; ++spins) {
    for (Node* n = stack.TakeAll(); n != nullptr; n = n->next) {
      const auto i = static_cast<size_t>(n - nodes.data());
      ASSERT_LT(i, nodes.size());
      EXPECT_EQ(n->value, static_cast<int>(i) + 1);
      ++seen[i];
      ++taken;
    }
  }
  for (std::thread& p : pushers) p.join();
  EXPECT_EQ(taken, nodes.size());
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "node " << i;
}

}  // namespace
