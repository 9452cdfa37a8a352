#pragma once
// A received header field: views of its name and value; and the names the
// server and the service look up themselves, indexed once per head.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "support/ascii.h"

namespace http {

// Both views point into the bytes the head was parsed from; whoever owns those
// bytes keeps them until the request is answered.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// True when the two header names are equal after normalisation, that is
// equal but for the case of ASCII letters.
constexpr bool HeaderNameEquals(std::string_view a, std::string_view b) { return support::AsciiCaseEquals(a, b); }

// The names looked up on every request, or nearly: each head's fields are
// indexed by them once, so that such a lookup costs a load instead of a
// comparison with every field.
enum class KnownName : uint8_t {
  kAuthorization,
  kConnection,
  kContentEncoding,
  kContentLength,
  kContentType,
  kExpect,
  kTransferEncoding,
  kCount,  // not a name: the number of them; also "none of them"
};

namespace known_names {

// A known name of 8 to 24 bytes as three eight-byte words that cover it (at
// 0, at 8 or for a name shorter than 16 at its last eight bytes, and at its
// last eight bytes) in lower case, and for each word the bits that case may
// flip: 0x20 of each letter. A name equals it but for the case
// of its letters exactly when each of its words, those bits set, is the
// lower-case word: a letter's byte so set is only its small letter when it was
// one of its two cases, and a byte that is no letter is compared as it is.
struct Pattern {
  size_t size = 0;
  uint64_t lower[3] = {};
  uint64_t fold[3] = {};
};

// The word of `text` at `at`, in the order a load from memory gives it.
constexpr uint64_t wordAt(std::string_view text, size_t at, bool asFold) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(text[at + i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const uint64_t byte = asFold ? (letter ? 0x20u : 0u) : (letter ? (c | 0x20u) : c);
    const size_t shift = std::endian::native == std::endian::little ? 8 * i : 8 * (7 - i);
    w |= byte << shift;
  }
  return w;
}

// The offsets of the three words of a name of `size` bytes (8 <= size <= 24).
constexpr size_t wordOffset(size_t size, int k) { return k == 0 ? 0 : k == 1 ? (size >= 16 ? 8 : size - 8) : size - 8; }

constexpr Pattern patternOf(std::string_view name) {
  Pattern p;
  p.size = name.size();
  for (int k = 0; k < 3; ++k) {
    p.lower[k] = wordAt(name, wordOffset(name.size(), k), false);
    p.fold[k] = wordAt(name, wordOffset(name.size(), k), true);
  }
  return p;
}

inline uint64_t load(const char* at) {
  uint64_t w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

// REQUIRES: name.size() == p.size.
inline bool matches(std::string_view name, const Pattern& p) {
  uint64_t diff = 0;
  for (int k = 0; k < 3; ++k) diff |= (load(name.data() + wordOffset(p.size, k)) | p.fold[k]) ^ p.lower[k];
  return diff == 0;
}

}  // namespace known_names

// The known name `name` is, in whatever case; kCount when it is none. Names of
// other lengths are told apart by their length alone.
inline KnownName ClassifyHeaderName(std::string_view name) {
  using known_names::matches;
  using known_names::Pattern;
  using known_names::patternOf;
  static constexpr Pattern kAuthorization = patternOf("Authorization"), kConnection = patternOf("Connection"),
                           kContentEncoding = patternOf("Content-Encoding"),
                           kContentLength = patternOf("Content-Length"), kContentType = patternOf("Content-Type"),
                           kTransferEncoding = patternOf("Transfer-Encoding");
  auto is = [name](const Pattern& p, KnownName k) { return matches(name, p) ? k : KnownName::kCount; };
  switch (name.size()) {
    case 6:
      // The only name shorter than a word.
      return HeaderNameEquals(name, "Expect") ? KnownName::kExpect : KnownName::kCount;
    case 10:
      return is(kConnection, KnownName::kConnection);
    case 12:
      return is(kContentType, KnownName::kContentType);
    case 13:
      return is(kAuthorization, KnownName::kAuthorization);
    case 14:
      return is(kContentLength, KnownName::kContentLength);
    case 16:
      return is(kContentEncoding, KnownName::kContentEncoding);
    case 17:
      return is(kTransferEncoding, KnownName::kTransferEncoding);
    default:
      return KnownName::kCount;
  }
}

// Where each known name first occurs in a list of fields.
class KnownFields {
 public:
  KnownFields() { Clear(); }
  void Clear() {
    for (uint32_t& i : first_) i = kAbsent;
  }
  // Notes the field at `index` of the list, which follows those noted before.
  void Note(std::string_view name, size_t index) {
    const KnownName k = ClassifyHeaderName(name);
    if (k != KnownName::kCount && first_[slot(k)] == kAbsent) first_[slot(k)] = static_cast<uint32_t>(index);
  }
  // Clears, then notes every field of `fields`.
  void Index(const std::vector<HeaderField>& fields) {
    Clear();
    for (size_t i = 0; i < fields.size(); ++i) Note(fields[i].name, i);
  }
  bool Has(KnownName k) const { return first_[slot(k)] != kAbsent; }
  // The value of the first field of that name in `fields`, the list noted.
  std::optional<std::string_view> First(KnownName k, const std::vector<HeaderField>& fields) const {
    if (!Has(k)) return std::nullopt;
    return fields[first_[slot(k)]].value;
  }

 private:
  static constexpr uint32_t kAbsent = UINT32_MAX;
  static constexpr size_t slot(KnownName k) { return static_cast<size_t>(k); }
  uint32_t first_[static_cast<size_t>(KnownName::kCount)];
};

}  // namespace http
