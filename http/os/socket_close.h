#pragma once
// Closing a connection without destroying the answer in flight.

#include <sys/types.h>

#include <cstddef>

namespace http {

// Takes the request bytes that have already arrived, then closes `fd`.
// Closing a socket with unread bytes makes the kernel send a reset instead of
// an orderly end, and a peer that receives the reset may lose the answer it
// has not read yet. Never blocks.
void DrainAndClose(int fd);

// The same, with `receive` in place of recv(2): how tests make the drain meet
// interruptions.
using DrainReceive = ssize_t (*)(int fd, void* into, size_t size, int flags);
void DrainAndClose(int fd, DrainReceive receive);

}  // namespace http
