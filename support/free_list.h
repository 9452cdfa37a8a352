#pragma once
// A bounded free list of heap objects, owned by one thread: what a burst of
// busy connections needed is kept for the next burst, up to a bound, so memory
// stays flat from one burst to the next and steady traffic allocates nothing.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace support {

// T may be an array type (char[]); `make` then creates a new one when the list
// is empty. Not thread-safe: each owner has its own.
template <typename T>
class FreeList {
 public:
  using Ptr = std::unique_ptr<T>;

  explicit FreeList(size_t bound) : bound_(bound) {}

  // An object from the list, or make() when the list is empty.
  template <typename Make>
  Ptr TakeOr(Make&& make) {
    if (kept_.empty()) return std::forward<Make>(make)();
    Ptr p = std::move(kept_.back());
    kept_.pop_back();
    return p;
  }

  // Keeps `p` for a later TakeOr, or frees it when the list holds its bound.
  // The object is kept as it is: the caller resets what must not carry over.
  void Give(Ptr p) {
    if (p == nullptr) return;
    if (kept_.size() < bound_) kept_.push_back(std::move(p));
  }

  size_t Size() const { return kept_.size(); }

 private:
  size_t bound_;
  std::vector<Ptr> kept_;
};

}  // namespace support
