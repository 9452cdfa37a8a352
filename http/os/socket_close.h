#pragma once
// Closing a connection without destroying the answer in flight.

namespace http {

// Takes the request bytes that have already arrived, then closes `fd`.
// Closing a socket with unread bytes makes the kernel send a reset instead of
// an orderly end, and a peer that receives the reset may lose the answer it
// has not read yet. Never blocks.
void DrainAndClose(int fd);

}  // namespace http
