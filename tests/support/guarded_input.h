#pragma once
// Parser input held right before a PROT_NONE page, for the unit tests of the
// wire layer's parsers: a read past the end of the input faults instead of
// passing unnoticed.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace testing_support {

// Holds bytes so that they end where a PROT_NONE page begins.
class GuardedInput {
 public:
  explicit GuardedInput(size_t capacity) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    dataSize_ = (capacity + page_ - 1) / page_ * page_ + page_;
    void* p = mmap(nullptr, dataSize_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(p);
    if (mprotect(base_ + dataSize_, page_, PROT_NONE) != 0) std::abort();
  }
  GuardedInput(const GuardedInput&) = delete;
  GuardedInput& operator=(const GuardedInput&) = delete;
  ~GuardedInput() { munmap(base_, dataSize_ + page_); }

  // Copies `bytes` so that they end at the guard page.
  std::string_view Place(std::string_view bytes) {
    if (bytes.size() > dataSize_) std::abort();
    char* start = base_ + dataSize_ - bytes.size();
    if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
    return {start, bytes.size()};
  }

 private:
  size_t page_ = 0;
  size_t dataSize_ = 0;
  char* base_ = nullptr;
};

}  // namespace testing_support
