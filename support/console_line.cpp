#include "support/console_line.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>

#include "support/simd.h"

#if defined(CAS_HAVE_SSE2)
#include <emmintrin.h>
#endif

namespace support {
namespace {

// The buffer of the thread's last long line, kept for its next one so that a
// line costs no allocation once the thread has built one as long. A line
// takes it when it outgrows its place and gives it back when it ends; a line
// built meanwhile on the same thread (a diagnostic written while another line
// is half built) finds it taken and grows one of its own.
std::string& spareLineBuffer() {
  thread_local std::string spare;
  return spare;
}

// The bytes a peer's text may need escaped for: the C0 controls, DEL, the
// backslash, and 0xC2, the lead byte of a C1 control's encoding.
constexpr std::array<bool, 256> kMayNeedEscape = [] {
  std::array<bool, 256> care{};
  for (int b = 0; b < 0x20; ++b) care[b] = true;
  care[0x7f] = care['\\'] = care[0xc2] = true;
  return care;
}();

#if defined(CAS_HAVE_SSE2)
// One bit for each of the 16 bytes of `v`, in their order from the lowest bit,
// set where the byte may need an escape: kMayNeedEscape, sixteen at a time.
uint32_t careBits(__m128i v) {
  // Unsigned, b < 0x20 exactly when min(b, 0x1f) == b.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i lead = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xc2)));
  const __m128i care = _mm_or_si128(_mm_or_si128(control, del), _mm_or_si128(backslash, lead));
  return static_cast<uint32_t>(_mm_movemask_epi8(care));
}

__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
__m128i load8(const char* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

size_t lowestBit(uint32_t bits) { return static_cast<size_t>(std::countr_zero(bits)); }
#endif

// The index of the first byte at or after `i` that may need an escape, or
// the size. Where the build has SSE2, sixteen bytes are looked at a time
// (eight and eight in a text shorter than sixteen), and the byte loop takes
// the rest of a text too short for that; the portable build runs the byte
// loop alone. Inlined, since a call costs about as much as the scan of a
// short text.
[[gnu::always_inline]] inline size_t nextCare(std::string_view text, size_t i) {
  const char* p = text.data();
  const size_t n = text.size();
#if defined(CAS_HAVE_SSE2)
  // No load reaches past the text: where fewer bytes are left than a load
  // takes, the last load ends with the text and so overlaps bytes seen
  // already, which are clean or, before `i`, dropped.
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      if (const uint32_t care = careBits(load16(p + i))) return i + lowestBit(care);
    }
    if (i == n) return n;
    const uint32_t care = careBits(load16(p + n - 16)) >> (i - (n - 16));
    return care != 0 ? i + lowestBit(care) : n;
  }
  if (n - i >= 8) {
    // The eight bytes from `i` and the last eight, as one vector.
    const uint32_t care = careBits(_mm_unpacklo_epi64(load8(p + i), load8(p + n - 8)));
    if ((care & 0xff) != 0) return i + lowestBit(care);
    return care != 0 ? n - 8 + lowestBit(care >> 8) : n;
  }
#endif
  while (i < n && !kMayNeedEscape[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Escapes as AppendEscapedControls says, appending runs of plain bytes whole
// to `sink` (anything with Append(const char*, size_t)).
template <class Sink>
void escapeControls(Sink& sink, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&sink](unsigned char b) {
    const char e[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
    sink.Append(e, sizeof e);
  };
  size_t plain = 0;  // start of the bytes not yet appended
  for (size_t i = nextCare(text, 0); i < text.size(); i = nextCare(text, i)) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool c1 = b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (b == 0xc2 && !c1) {
      ++i;  // the lead byte of some other character
      continue;
    }
    sink.Append(text.data() + plain, i - plain);
    escape(b);
    if (c1) escape(static_cast<unsigned char>(text[++i]));
    plain = ++i;
  }
  sink.Append(text.data() + plain, text.size() - plain);
}

struct StringSink {
  std::string& out;
  void Append(const char* data, size_t size) { out.append(data, size); }
};

}  // namespace

void LineBuilder::grow(size_t size) {
  if (data_ == inPlace_) {
    spill_.swap(spareLineBuffer());
    spill_.resize(size_ + size);
    std::memcpy(spill_.data(), inPlace_, size_);
  } else {
    // The string grows its capacity by doubling, so that a line built of many
    // operands is copied a few times only.
    spill_.resize(size_ + size);
  }
  data_ = spill_.data();
  capacity_ = spill_.size();
}

void LineBuilder::giveBack() {
  if (spill_.capacity() > spareLineBuffer().capacity()) spareLineBuffer().swap(spill_);
}

void LineBuilder::AddPeer(std::string_view text) {
  *room(1) = ' ';
  struct Sink {
    LineBuilder& line;
    void Append(const char* data, size_t size) {
      // An empty view may have no data at all, which memcpy must not see.
      if (size != 0) std::memcpy(line.room(size), data, size);
    }
  } sink{*this};
  escapeControls(sink, text);
}

void LineBuilder::Add(long long number) {
  constexpr size_t kMost = 1 + 1 + std::numeric_limits<long long>::digits10 + 1;  // a space, a sign, the digits
  char* at = room(kMost);
  *at = ' ';
  char* end = std::to_chars(at + 1, at + kMost, number).ptr;
  size_ -= static_cast<size_t>(at + kMost - end);
}

void AppendEscapedControls(std::string& out, std::string_view text) {
  StringSink sink{out};
  escapeControls(sink, text);
}

}  // namespace support
