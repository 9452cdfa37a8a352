#pragma once
// Readiness for a service manager that waits for it (systemd's Type=notify):
// one "READY=1" datagram to the socket named by NOTIFY_SOCKET once the
// service listens. Without the variable nothing is sent and nothing changes.

#include <string>
#include <string_view>

// The value of NOTIFY_SOCKET: a file system path ("/run/...") or an abstract
// socket name written with a leading '@'. Empty when the variable is unset or
// names no socket the notice can reach (another form, or too long).
// REQUIRES: no other thread runs (the environment is read).
std::string NotifySocketFromEnvironment();

// Sends "READY=1" to `socketName` as NotifySocketFromEnvironment returns it;
// does nothing for an empty name. Never waits: a notice that cannot be sent
// at once (the socket's queue is full) is dropped without a line, as is one
// that cannot be sent at all; the manager then sees no readiness and its
// start timeout says so.
void NotifyReady(std::string_view socketName);
