#pragma once
// Console lines: operands joined by single spaces, ended by a line feed, written
// with one write(2) each, unbuffered. A failed write is ignored and the line lost;
// a write to a pipe without a reader raises the broken-pipe signal as usual.

#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace support {

// Builds one line in a thread-local buffer and writes it on Write().
// REQUIRES: at most one ConsoleLine is being built per thread at a time.
class ConsoleLine {
 public:
  explicit ConsoleLine(int fd = STDOUT_FILENO);
  ConsoleLine(const ConsoleLine&) = delete;
  ConsoleLine& operator=(const ConsoleLine&) = delete;

  // A text of our own or of the operator's, written byte for byte.
  ConsoleLine& Add(std::string_view text);
  // A text that came from a peer: bytes 0x00-0x1F and 0x7F are written as \xNN
  // (lower-case hex) so that a peer can neither split nor forge a line.
  ConsoleLine& AddPeer(std::string_view text);
  ConsoleLine& Add(long long number);

  // Appends the line feed and writes the whole line with one write(2).
  void Write();

 private:
  void separate();
  int fd_;
  bool first_ = true;
};

// Writes `text` and a line feed with one write(2), retrying EINTR. Used for
// lines built elsewhere (the option listing, the server's log).
void WriteWhole(int fd, std::string_view text);

// Appends `text` to `out` with bytes 0x00-0x1F and 0x7F as \xNN.
void AppendEscapedControls(std::string& out, std::string_view text);

}  // namespace support
