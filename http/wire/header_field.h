#pragma once
// A received header field: views of its name and value; and the names the
// server and the service look up themselves, indexed once per head.

#include <cstdint>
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
inline bool HeaderNameEquals(std::string_view a, std::string_view b) { return support::AsciiCaseEquals(a, b); }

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

// The known name `name` is, in whatever case; kCount when it is none. The
// length picks the one name to compare with.
inline KnownName ClassifyHeaderName(std::string_view name) {
  auto is = [name](std::string_view known, KnownName k) {
    return HeaderNameEquals(name, known) ? k : KnownName::kCount;
  };
  switch (name.size()) {
    case 6:
      return is("Expect", KnownName::kExpect);
    case 10:
      return is("Connection", KnownName::kConnection);
    case 12:
      return is("Content-Type", KnownName::kContentType);
    case 13:
      return is("Authorization", KnownName::kAuthorization);
    case 14:
      return is("Content-Length", KnownName::kContentLength);
    case 16:
      return is("Content-Encoding", KnownName::kContentEncoding);
    case 17:
      return is("Transfer-Encoding", KnownName::kTransferEncoding);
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
