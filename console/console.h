#pragma once
// Writing console lines (their text is built by support/console_line.h).
//
// What a caller may rely on:
// - every line reaches its stream whole and unmixed with the lines of other
//   threads, at any length and whatever the stream is (pipe, FIFO, terminal,
//   regular file, socket, /dev/null);
// - nothing is buffered in user space: when Write() returns, the line has
//   been handed to the kernel or given up;
// - a write the kernel takes in part is continued, and a stream that would
//   block (a non-blocking descriptor) is waited for, without a time limit;
// - a failed write gives the line up and is otherwise ignored, except on a
//   pipe whose reader has gone: that write ends the process as the
//   broken-pipe signal does by default, also when the signal is ignored or
//   blocked; a socket whose peer has gone costs the line only;
// - threads writing short lines (up to PIPE_BUF bytes; to a UNIX stream
//   socket up to UnixStreamWholeWrite at the least send buffer, about 2 KiB)
//   never wait for each other; a longer line, and any line to another kind
//   of socket, may make the others wait while it is written.
// REQUIRES: standard input, output and error (descriptors 0 to 2) stay the
// same objects for the life of the process. Any other descriptor (tests and
// benchmarks hand the console a pipe or /dev/null) is written as it is.
//
// How, and why:
// - A short line is one write(2) without a lock: a pipe takes up to PIPE_BUF
//   bytes whole, and a UNIX stream socket whole what one with the least send
//   buffer takes whole, which holds whatever any holder of the socket sets
//   its buffer to later. TCP may take a write in pieces of any size, with
//   another thread's write between them, so its lines take the exclusion.
// - A long line holds the exclusion of its stream: short lines wait from
//   then on, and those being written are waited for. The rest of a short
//   line the kernel took in part follows at once, with the lines that start
//   meanwhile and every long line waiting for it.
// - The standard streams are examined once, all three at the first line to any
//   (console/stream.h). A socket among them is written with send(2). A pipe,
//   a terminal, /dev/null or a file opened for appending is written by each
//   thread through a description of its own, opened from /proc/self/fd,
//   since writes through one shared description contend for it across
//   cores; a file without O_APPEND keeps its one shared offset and, like
//   anything that cannot be reopened, is written through the descriptor.

#include <unistd.h>

#include <chrono>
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

// For a watchdog: how long the console line that has been under way the
// longest has been so, a line waiting for its turn included; 0 when none has
// been under way since the previous call. A line is timed from the first call
// that finds it under way, so calls at a steady interval see it late by up to
// that interval. `now` is the time of this call. Lock-free writers are not
// held up: the short path only shows what it writes, as it always does.
// REQUIRES: one caller at a time.
std::chrono::nanoseconds LongestWriteUnderWay(std::chrono::steady_clock::time_point now);

// For tests that set the order of the console's threads: `hook` is called by
// a short writer that has found another line's writer holding the others
// back, in the moment it still shows itself busy and before it stands aside
// (the one moment that no system call marks). nullptr: none. A slow path; the
// short line's own path does not look at it.
void SetStandAsideHookForTests(void (*hook)());

}  // namespace support
