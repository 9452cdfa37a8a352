#pragma once
// A received header field: views of its name and value; and the names the
// server and the service look up themselves, indexed once per head.

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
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

namespace header_detail {

// 1 for every byte that is not a token character, 0 for the token characters:
// letters, digits and "!#$%&'*+-.^_`|~". So 1 for a space, a tab, a control
// byte, DEL, a separator and every byte above 127.
constexpr std::array<uint8_t, 256> kNotToken = [] {
  std::array<uint8_t, 256> notToken{};
  for (uint8_t& b : notToken) b = 1;
  for (unsigned char c :
       std::string_view("!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
    notToken[c] = 0;
  }
  return notToken;
}();

}  // namespace header_detail

// True iff `name` can be a field name: one or more token characters. A name
// with a space or a tab before its colon is none: a front end that trims it
// and this server would read two different fields.
constexpr bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (header_detail::kNotToken[static_cast<unsigned char>(c)] != 0) return false;
  }
  return true;
}

// Calls `item` with each element of the comma-separated list `value`, spaces
// and tabs around it removed, empty elements included ("a,,b" has three).
template <typename Item>
constexpr void ForEachListItem(std::string_view value, Item item) {
  for (;;) {
    const size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
    item(element);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// The names looked up on every request, or nearly: each head's fields are
// indexed by them once, so that such a lookup costs a load instead of a
// comparison with every field. Their texts are the rows of kKnownNames.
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

// The text of each known name, one row per enumerator in their order. A name
// is added here and as an enumerator, and only there: the lookup below is
// made from these rows, and a row or an enumerator without the other fails
// the build.
struct KnownNameRow {
  std::string_view text;
  KnownName name;
};
inline constexpr KnownNameRow kKnownNames[] = {
    {"Authorization", KnownName::kAuthorization},        {"Connection", KnownName::kConnection},
    {"Content-Encoding", KnownName::kContentEncoding},   {"Content-Length", KnownName::kContentLength},
    {"Content-Type", KnownName::kContentType},           {"Expect", KnownName::kExpect},
    {"Transfer-Encoding", KnownName::kTransferEncoding},
};
static_assert(std::size(kKnownNames) == static_cast<size_t>(KnownName::kCount), "a known name without its row");

// The text of a known name (not kCount), as in kKnownNames.
constexpr std::string_view KnownNameText(KnownName k) { return kKnownNames[static_cast<size_t>(k)].text; }

namespace header_detail {

// Every row in enumerator order, and no two of one length (so none of one
// text either): the lookup lets the length pick the one row to compare with.
constexpr bool rowsFitTheLookup() {
  for (size_t i = 0; i < std::size(kKnownNames); ++i) {
    if (static_cast<size_t>(kKnownNames[i].name) != i || kKnownNames[i].text.empty()) return false;
    for (size_t j = 0; j < i; ++j) {
      if (kKnownNames[j].text.size() == kKnownNames[i].text.size()) return false;
    }
  }
  return true;
}
static_assert(rowsFitTheLookup(), "known names out of enumerator order, or two of one length");

template <size_t Row>
inline KnownName classifyAs(std::string_view name) {
  return HeaderNameEquals(name, kKnownNames[Row].text) ? kKnownNames[Row].name : KnownName::kCount;
}

// One test of the length per row, then one comparison with a text whose
// length is known when compiling.
template <size_t... Row>
inline KnownName classify(std::string_view name, std::index_sequence<Row...>) {
  KnownName k = KnownName::kCount;
  (void)((name.size() == kKnownNames[Row].text.size() && (k = classifyAs<Row>(name), true)) || ...);
  return k;
}

}  // namespace header_detail

// The known name `name` is, in whatever case; kCount when it is none.
// Inlined into every caller, the head parser's field scan among them (twice),
// since it is called per field.
[[gnu::always_inline]] inline KnownName ClassifyHeaderName(std::string_view name) {
  return header_detail::classify(name, std::make_index_sequence<std::size(kKnownNames)>());
}

// Where each known name first and last occurs in a list of fields.
class KnownFields {
 public:
  KnownFields() { Clear(); }
  void Clear() {
    for (uint32_t& i : first_) i = kAbsent;
  }
  // Notes the field at `index` of the list, which follows those noted before.
  void Note(std::string_view name, size_t index) { Note(ClassifyHeaderName(name), index); }
  // The same for a field whose name is known to be `k` (kCount: none).
  void Note(KnownName k, size_t index) {
    if (k == KnownName::kCount) return;
    if (first_[slot(k)] == kAbsent) first_[slot(k)] = static_cast<uint32_t>(index);
    last_[slot(k)] = static_cast<uint32_t>(index);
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
  // Calls `value` with the value of every field of that name in `fields`, the
  // list noted, in order. Only the fields between the first and the last of
  // the name are looked at, and none when it occurs once.
  template <typename Value>
  void ForEachValue(KnownName k, const std::vector<HeaderField>& fields, Value value) const {
    if (!Has(k)) return;
    const uint32_t first = first_[slot(k)];
    const uint32_t last = last_[slot(k)];
    value(fields[first].value);
    for (uint32_t i = first + 1; i <= last; ++i) {
      if (ClassifyHeaderName(fields[i].name) == k) value(fields[i].value);
    }
  }

 private:
  static constexpr uint32_t kAbsent = UINT32_MAX;
  static constexpr size_t slot(KnownName k) { return static_cast<size_t>(k); }
  uint32_t first_[static_cast<size_t>(KnownName::kCount)];
  uint32_t last_[static_cast<size_t>(KnownName::kCount)];  // meaningful where first_ is not kAbsent
};

}  // namespace http
