#pragma once
// Slots for objects of one kind that one thread creates and others destroy:
// the connections an I/O thread owns, which the accept thread makes. The
// slots are carved from blocks that belong to the pool, so the objects of one
// pool share cache lines only with each other. Made one after another by the
// general allocator, the connections of different threads would sit side by
// side, and each thread's writes to its own would take the line from the
// thread next door.
//
// New is called by one thread at a time (the accept thread); Delete by any
// thread. A freed slot goes back to its pool, and the pool keeps its blocks
// until it is destroyed.
//
// Under AddressSanitizer a slot not in use is poisoned (all but the link of
// the free list), so that a freed connection touched again is still caught
// as a use after free.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// CAS_SLOT_POOL_ASAN: defined in AddressSanitizer builds.
#if defined(__SANITIZE_ADDRESS__)
#define CAS_SLOT_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAS_SLOT_POOL_ASAN 1
#endif
#endif
#ifdef CAS_SLOT_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "http/driver/intrusive_stack.h"

namespace http {

template <typename T, size_t kSlotsPerBlock = 64>
class SlotPool {
 public:
  SlotPool() = default;
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;
  // REQUIRES: every object made by New has been deleted.
  ~SlotPool() {
    for (auto& block : blocks_) unpoison(block.get(), sizeof(Slot) * kSlotsPerBlock);
  }

  // A T made in a free slot. Never null: a failed allocation ends the
  // process, as the general allocator's does.
  template <typename... Args>
  T* New(Args&&... args) {
    if (free_ == nullptr) free_ = returned_.TakeAll();
    Slot* slot = free_;
    if (slot != nullptr) {
      free_ = slot->next;
    } else {
      if (carved_ == kSlotsPerBlock) {
        blocks_.push_back(std::make_unique_for_overwrite<Slot[]>(kSlotsPerBlock));
        carved_ = 0;
        poison(blocks_.back().get(), sizeof(Slot) * kSlotsPerBlock);
      }
      slot = &blocks_.back()[carved_++];
    }
    unpoison(slot, sizeof(Slot));
    return ::new (static_cast<void*>(slot->bytes)) T(std::forward<Args>(args)...);
  }

  // Destroys `p`, made by this pool's New, and gives its slot back.
  void Delete(T* p) {
    p->~T();
    Slot* slot = reinterpret_cast<Slot*>(p);
    auto* pastLink = reinterpret_cast<unsigned char*>(&slot->next + 1);
    poison(pastLink, static_cast<size_t>(reinterpret_cast<unsigned char*>(slot + 1) - pastLink));
    returned_.Push(slot);
  }

  // Slots carved so far, free or not.
  size_t Capacity() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * kSlotsPerBlock + carved_; }

 private:
  union Slot {
    Slot* next;
    alignas(T) unsigned char bytes[sizeof(T)];
  };

#ifdef CAS_SLOT_POOL_ASAN
  static void poison(void* at, size_t size) { ASAN_POISON_MEMORY_REGION(at, size); }
  static void unpoison(void* at, size_t size) { ASAN_UNPOISON_MEMORY_REGION(at, size); }
#else
  static void poison(void*, size_t) {}
  static void unpoison(void*, size_t) {}
#endif

  // Slots given back, taken whole by New when its own list is empty.
  IntrusiveStack<Slot> returned_;
  // New's own: free slots, the blocks, and how much of the last is carved.
  Slot* free_ = nullptr;
  std::vector<std::unique_ptr<Slot[]>> blocks_;
  size_t carved_ = kSlotsPerBlock;
};

}  // namespace http
