#pragma once
// What the accept loop does when accept4 fails: each errno has its own policy,
// and the texts of the failure and of its console line.

#include <string>
#include <string_view>

namespace http {

enum class AcceptFailure {
  kTemporary,  // write the console line, wait one second, accept again
  kPermanent,  // write the console line and end serving with the error
};

// The policy for accept4 failing with `err`. Temporary: the per-process
// descriptor limit (EMFILE), a timeout, an interrupted call, and a connection
// reset or aborted before it was accepted. Everything else is permanent, the
// system-wide file limit (ENFILE) and lack of memory or buffers included.
AcceptFailure ClassifyAcceptError(int err);

// "accept <listenDisplay>: accept4: <errno text>", such as
// "accept tcp4 0.0.0.0:80: accept4: too many open files" for the listen
// display "tcp4 0.0.0.0:80".
std::string AcceptErrorText(std::string_view listenDisplay, int err);

// "Temporary error when accepting new connections: <errorText>" or
// "Permanent error when accepting new connections: <errorText>".
std::string AcceptFailureLogText(AcceptFailure kind, std::string_view errorText);

}  // namespace http
