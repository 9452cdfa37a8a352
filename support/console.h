#pragma once
// Console lines: operands joined by single spaces, ended by a line feed,
// unbuffered. Every line reaches its stream whole and unmixed with the lines of
// other threads, at any length and whatever the stream is:
// - a line of up to PIPE_BUF bytes is written with one write(2) and takes no
//   lock, so threads writing such lines never wait for each other;
// - a longer line, and any line to a standard stream that is a socket (a
//   stream socket may take a write of any size in pieces, and another
//   thread's write may land between them), is written while the other
//   threads' lines to that stream wait;
// - the rest of a short line the kernel took only in part follows at once,
//   with the lines that start meanwhile and every long line waiting for it;
// - a partial write is continued, and a stream that would block (a
//   non-blocking descriptor) is waited for;
// - a failed write is ignored and the line lost, except on a pipe whose reader
//   has gone: that write ends the process as the broken-pipe signal does by
//   default, also when the signal is ignored or blocked.
// Standard input, output and error (descriptors 0 to 2) are the console
// proper: each is examined once, on its first line. A socket among them is
// written with send(2), so that a peer that has gone costs the line and not
// the process. A pipe, a terminal, /dev/null or a file opened for appending is
// written by each thread through a description of its own, opened on the
// thread's first line to it from /proc/self/fd (writes through one shared
// description contend for it across cores); a file without O_APPEND keeps its
// one shared offset and, like anything that cannot be reopened, is written
// through the descriptor itself. The standard streams must stay the same for
// the life of the process. Any other descriptor (tests and benchmarks hand the
// console a pipe or /dev/null) is written with write(2) as it is.

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace support {

// Builds one line in a buffer of its own and writes it on Write(): in place
// while it is short, else in the thread's spare buffer (the one its last long
// line used), so that lines allocate nothing once a thread has written one as
// long. Lines may be built on one thread at the same time (a log line while
// another line is half built).
class ConsoleLine {
 public:
  explicit ConsoleLine(int fd = STDOUT_FILENO) : fd_(fd) {}
  ~ConsoleLine() {
    if (data_ != inPlace_) giveBack();
  }
  ConsoleLine(const ConsoleLine&) = delete;
  ConsoleLine& operator=(const ConsoleLine&) = delete;

  // A text of our own or of the operator's, written byte for byte.
  ConsoleLine& Add(std::string_view text) {
    char* at = room(1 + text.size());
    *at = ' ';
    // An empty view may have no data at all, which memcpy must not see.
    if (!text.empty()) std::memcpy(at + 1, text.data(), text.size());
    return *this;
  }
  // A text that came from a peer, escaped by AppendEscapedControls so that a
  // peer can neither split nor forge a line.
  ConsoleLine& AddPeer(std::string_view text);
  ConsoleLine& Add(long long number);

  // Appends the line feed and writes the whole line.
  void Write();

 private:
  // Every operand is appended after a space, and the line is written without
  // its first byte: the first operand's space, where there is an operand.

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
  int fd_;
  size_t size_ = 0;
  size_t capacity_ = kInPlace;
  char* data_ = inPlace_;  // inPlace_, or spill_'s bytes once the line has outgrown it
  char inPlace_[kInPlace];
  std::string spill_;  // its size is the capacity the line may fill
};

// Writes `text` and a line feed as one console line. Used for lines built
// elsewhere (the usage line, the server's log).
void WriteWhole(int fd, std::string_view text);

// Writes `lines`, each already ended by a line feed, as they are and in one
// piece, as a console line of that length would be: other threads' lines do
// not come between them. Used for the option listing.
void WriteLines(int fd, std::string_view lines);

// Appends `text` to `out` with the bytes 0x00-0x1F, 0x7F and the backslash
// as \xNN (lower-case hex), and the C1 control characters U+0080-U+009F
// (UTF-8 C2 80 to C2 9F) as their two bytes so escaped. Every other byte,
// invalid UTF-8 included, is appended as it is; so an escape in the output
// always stands for the byte it names.
void AppendEscapedControls(std::string& out, std::string_view text);

}  // namespace support
