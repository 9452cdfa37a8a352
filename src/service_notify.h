#pragma once
// Notices to a service manager (systemd's Type=notify), datagrams to the
// socket named by NOTIFY_SOCKET: "READY=1" once the service listens, and
// under a watchdog (WatchdogSec=) "WATCHDOG=1" while it makes progress.
// Without the variable nothing is sent and nothing changes.

#include <chrono>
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

// The watchdog interval the manager asks for (WATCHDOG_USEC, in
// microseconds), when WATCHDOG_PID is unset or names this process; zero when
// there is none, or the values are no whole positive numbers.
// REQUIRES: no other thread runs (the environment is read).
std::chrono::microseconds WatchdogIntervalFromEnvironment();

// Starts a thread that sends "WATCHDOG=1" to `socketName` four times in each
// `interval`, as long as no console line has been under way for more than
// half of it: every request writes console lines, so a console that stopped
// taking them is a service that stopped serving, and the manager, getting no
// notice for a whole interval, restarts it. An idle service keeps sending.
// Does nothing for an empty name or a zero interval.
void StartWatchdog(std::string socketName, std::chrono::microseconds interval);
