#pragma once
// Writing console lines (their text is built by support/console_line.h), with
// no buffering in user space. Every line reaches its stream whole and unmixed
// with the lines of other threads, at any length and whatever the stream is:
// - a line of up to PIPE_BUF bytes is written with one write(2) and takes no
//   lock, so threads writing such lines never wait for each other; to a
//   standard stream that is a UNIX stream socket (the journal's), so is a
//   line of up to what such a socket takes whole at the least send buffer
//   the kernel allows (UnixStreamWholeWrite then, about 2 KiB), which holds
//   whatever any holder of the socket sets its send buffer to later;
// - a longer line, and any line to a standard stream that is another kind of
//   socket (TCP may take a write of any size in pieces, and another thread's
//   write may land between them), is written while the other threads' lines
//   to that stream wait;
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

#include <string_view>

#include "support/console_line.h"

namespace support {

// One console line, built by a LineBuilder (support/console_line.h) and
// written on Write().
class ConsoleLine {
 public:
  explicit ConsoleLine(int fd = STDOUT_FILENO) : fd_(fd) {}

  // A text of our own or of the operator's, written byte for byte.
  ConsoleLine& Add(std::string_view text) {
    text_.Add(text);
    return *this;
  }
  // A text that came from a peer, escaped by AppendEscapedControls so that a
  // peer can neither split nor forge a line.
  ConsoleLine& AddPeer(std::string_view text) {
    text_.AddPeer(text);
    return *this;
  }
  ConsoleLine& Add(long long number) {
    text_.Add(number);
    return *this;
  }

  // Appends the line feed and writes the whole line.
  void Write();

 private:
  int fd_;
  LineBuilder text_;
};

// The longest write that the kernel queues on the UNIX stream socket `fd`
// whole or not at all: such a write is never cut, and no other write to the
// socket lands inside it; a longer one may be queued in pieces. It follows
// from the socket's send buffer (SO_SNDBUF), which its holder may change. 0
// when `fd` is not a UNIX stream socket.
size_t UnixStreamWholeWrite(int fd);

// Writes `text` and a line feed as one console line. Used for lines built
// elsewhere (the usage line, the server's log).
void WriteWhole(int fd, std::string_view text);

// Writes `lines`, each already ended by a line feed, as they are and in one
// piece, as a console line of that length would be: other threads' lines do
// not come between them. Used for the option listing.
void WriteLines(int fd, std::string_view lines);

// For tests that set the order of the console's threads: `hook` is called by
// a short writer that has found another line's writer holding the others
// back, in the moment it still shows itself busy and before it stands aside
// (the one moment that no system call marks). nullptr: none. A slow path; the
// short line's own path does not look at it.
void SetStandAsideHookForTests(void (*hook)());

}  // namespace support
