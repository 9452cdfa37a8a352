#pragma once
// The HTTP/1.1 server: an accept loop on the calling thread, I/O threads that
// own the connections, and a thread renewing the Date text.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "http/machine/settings.h"

namespace http {

class Server {
 public:
  explicit Server(ServerSettings settings) : settings_(std::move(settings)) {}

  // Listens on IPv4 TCP at `addr` ("host:port") and serves. Returns only when
  // serving fails, with the error text (such as "listen tcp4 127.0.0.1:80:
  // bind: permission denied"); settings outside their bounds fail it at once,
  // with the text of SettingsError.
  [[nodiscard]] std::string ListenAndServe(std::string_view addr);

  // `listening` runs once, on the thread of ListenAndServe, when the listener
  // is open and the I/O threads run, before the first accept: the moment a
  // service manager may count the service as ready. Not called when listening
  // fails. Set before ListenAndServe.
  void OnListening(std::function<void()> listening) { listening_ = std::move(listening); }

 private:
  ServerSettings settings_;
  std::function<void()> listening_;
};

}  // namespace http
