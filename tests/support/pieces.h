#pragma once
// Feeding a resumable parser its input in pieces, shared by the unit tests and
// the fuzzers: whole, split at one point, byte by byte, or cut anywhere. Each
// piece is copied into a heap block of exactly its size, so that a read past
// the piece's end is caught by the address sanitizer (and, without one, reads
// bytes the parser was never given rather than the rest of the input).

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace pieces {

// A copy of some bytes in a heap block of exactly their size.
class ExactCopy {
 public:
  explicit ExactCopy(std::string_view bytes) : block_(new char[bytes.empty() ? 1 : bytes.size()]), size_(bytes.size()) {
    if (size_ != 0) std::memcpy(block_.get(), bytes.data(), size_);
  }
  std::string_view view() const { return {block_.get(), size_}; }

 private:
  std::unique_ptr<char[]> block_;
  size_t size_;
};

// The cuts that feed `size` bytes one at a time: 1, 2, ..., size - 1.
inline std::vector<size_t> EveryByte(size_t size) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

// Calls `feed(piece, offset)` for each piece of `in` in order: the pieces end
// at `cuts` (ascending, none beyond in.size(); a repeated cut or a cut at 0
// gives an empty piece) and the last one runs to the end of `in`. `offset` is
// where the piece begins in `in`; `piece` is an ExactCopy that lives until
// `feed` returns. Stops after the first call that returns false.
// Returns true iff every piece was fed and accepted.
template <typename Feed>
bool FeedInPieces(std::string_view in, const std::vector<size_t>& cuts, Feed&& feed) {
  size_t begin = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : in.size();
    const ExactCopy piece(in.substr(begin, end - begin));
    if (!feed(piece.view(), begin)) return false;
    begin = end;
  }
  return true;
}

}  // namespace pieces
