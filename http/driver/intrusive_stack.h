#pragma once
// A lock-free stack of objects linked through their own member
// `T* next`: what one thread is handed by others, such as the connections the
// accept thread gives an I/O thread and the slots other threads give back to
// a pool. Nothing is allocated.
//
// Any thread may Push. One thread, the owner, takes everything pushed so far
// at once with TakeAll. Since nodes leave only all together, a node cannot
// leave and come back while a push is reading the top (no ABA), and a push
// needs no lock. What a thread wrote to a node before pushing it is seen by
// the owner once it has taken the node.

#include <atomic>

namespace http {

// REQUIRES: T has a member `T* next`, which the stack owns from a node's push
// until the owner has taken it. T may be incomplete where the stack is
// declared.
template <typename T>
class IntrusiveStack {
 public:
  IntrusiveStack() = default;
  IntrusiveStack(const IntrusiveStack&) = delete;
  IntrusiveStack& operator=(const IntrusiveStack&) = delete;

  // Any thread.
  void Push(T* node) {
    T* top = top_.load(std::memory_order_relaxed);
    do {
      node->next = top;
    } while (!top_.compare_exchange_weak(top, node, std::memory_order_release, std::memory_order_relaxed));
  }

  // The owner only: every node pushed so far, the last pushed first, each
  // linked to the one before by `next` and the first pushed to null; null
  // when there is none. An empty stack costs a load, not a write.
  T* TakeAll() {
    if (top_.load(std::memory_order_relaxed) == nullptr) return nullptr;
    return top_.exchange(nullptr, std::memory_order_acquire);
  }

 private:
  std::atomic<T*> top_{nullptr};
};

}  // namespace http
