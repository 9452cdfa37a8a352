#pragma once
// The text of a console line: operands joined by single spaces and ended by a
// line feed, a peer's text escaped so that it can neither split nor forge a
// line. No I/O: console/console.h writes the lines.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace support {

// Builds one line in a buffer of its own: in place while it is short, else in
// the thread's spare buffer (the one its last long line used), so that lines
// allocate nothing once a thread has built one as long. Lines may be built on
// one thread at the same time (a log line while another line is half built).
class LineBuilder {
 public:
  LineBuilder() = default;
  ~LineBuilder() {
    if (data_ != inPlace_) giveBack();
  }
  LineBuilder(const LineBuilder&) = delete;
  LineBuilder& operator=(const LineBuilder&) = delete;

  // A text of our own or of the operator's, added byte for byte.
  void Add(std::string_view text) {
    char* at = room(1 + text.size());
    *at = ' ';
    // An empty view may have no data at all, which memcpy must not see.
    if (!text.empty()) std::memcpy(at + 1, text.data(), text.size());
  }
  // A text that came from a peer, escaped by AppendEscapedControls.
  void AddPeer(std::string_view text);
  void Add(long long number);

  // Appends the line feed and returns the whole line, which stays valid until
  // the builder is used again or destroyed; the next Add starts a new line.
  std::string_view Finish() {
    *room(1) = '\n';
    // The first operand's space is not part of the line; a line of no
    // operand is its line feed alone.
    const size_t skip = size_ > 1 ? 1 : 0;
    const std::string_view line(data_ + skip, size_ - skip);
    size_ = 0;
    return line;
  }

 private:
  // Every operand is appended after a space, and the line starts after its
  // first byte: the first operand's space, where there is an operand.

  // The next `size` bytes of the line, for the caller to fill: in place while
  // the line fits, else in the spare buffer.
  char* room(size_t size) {
    if (size > capacity_ - size_) grow(size);
    char* at = data_ + size_;
    size_ += size;
    return at;
  }
  // Moves the line to the spare buffer, or grows that, to take `size` more
  // bytes.
  void grow(size_t size);
  void giveBack();

  static constexpr size_t kInPlace = 464;
  size_t size_ = 0;
  size_t capacity_ = kInPlace;
  char* data_ = inPlace_;  // inPlace_, or spill_'s bytes once the line has outgrown it
  char inPlace_[kInPlace];
  std::string spill_;  // its size is the capacity the line may fill
};

// Appends `text` to `out` with the bytes 0x00-0x1F, 0x7F and the backslash
// as \xNN (lower-case hex), and the C1 control characters U+0080-U+009F
// (UTF-8 C2 80 to C2 9F) as their two bytes so escaped. Every other byte,
// invalid UTF-8 included, is appended as it is; so an escape in the output
// always stands for the byte it names.
void AppendEscapedControls(std::string& out, std::string_view text);

}  // namespace support
