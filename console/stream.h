#pragma once
// What the console knows of the streams it writes, found out once: how each
// standard stream is written (through the descriptor, with send(2), or
// through a description of each thread's own) and the longest line it takes
// whole without the exclusion. Private to the console writer.

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>

namespace support::console_detail {

// A pipe takes a write of up to this many bytes whole, never mixed with other
// writes; other streams take a line this short whole in practice, except a
// stream socket, which takes whole only what UnixStreamWholeWrite says.
constexpr size_t kOnePiece = PIPE_BUF;

// How a stream is written. Every thread that writes to the shared
// description of a stream makes the kernel take and drop a reference to that
// one description on every write, a cache line that bounces between cores;
// where the stream's semantics allow, each thread writes through a
// description of its own for the same stream instead.
enum class Kind : unsigned char {
  kShared,  // the descriptor as it is
  kSocket,  // the descriptor, with send(2): cannot be reopened
  kOwn,     // a description per thread, opened from /proc/self/fd
};

constexpr int kStandardStreams = 3;

// What the console found out about a standard stream, once, at the first line
// to any of them.
struct StandardStream {
  Kind kind = Kind::kShared;
  // The object the descriptor refers to; for kOwn, the one a thread's own
  // description must turn out to be.
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  int ownFlags = 0;  // for kOwn: how a thread opens its own description
  // The longest line written without the exclusion.
  size_t onePiece = kOnePiece;
  // The exclusion its long lines take: that of the first standard stream
  // that is the same object, so that after 2>&1 the long lines of standard
  // output and standard error stay apart too.
  int exclusion = 0;
};

// The standard stream `fd`, examined at the first line to any of them.
// REQUIRES: 0 <= fd < kStandardStreams.
StandardStream& StandardStreamOf(int fd);

// This thread's own description of a standard stream of kind kOwn, or -1
// when it cannot be had and the shared descriptor serves.
int OpenOwn(int fd, const StandardStream& stream);

}  // namespace support::console_detail
