#include "http/os/accept_policy.h"

#include <cerrno>

#include "support/error.h"

namespace http {

AcceptFailure ClassifyAcceptError(int err) {
  switch (err) {
    // The process ran out of descriptors: one may be freed when a connection ends.
    case EMFILE:
    // The call was cut short, or the connection went away before it was taken;
    // the listener itself is fine.
    case ETIMEDOUT:
    case EINTR:
    case ECONNRESET:
    case ECONNABORTED:
      return AcceptFailure::kTemporary;
    // A shortage of the whole system, or a listener that cannot accept, ends
    // serving, so the operator learns of it from the exit status.
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    default:
      return AcceptFailure::kPermanent;
  }
}

std::string AcceptErrorText(std::string_view listenDisplay, int err) {
  std::string text = "accept ";
  text.append(listenDisplay);
  text.append(": ");
  text.append(support::SysErrorText("accept4", err));
  return text;
}

std::string AcceptFailureLogText(AcceptFailure kind, std::string_view errorText) {
  std::string text = kind == AcceptFailure::kTemporary ? "Temporary" : "Permanent";
  text.append(" error when accepting new connections: ");
  text.append(errorText);
  return text;
}

}  // namespace http
