#pragma once
// The command object: options, buffer sizes, the route table, the request
// entry and the callback check.

#include <unistd.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/machine/request_ctx.h"
#include "src/route_match.h"
#include "support/flags.h"

// A route handler takes the request context and the request URI.
using RouteHandler = std::function<void(http::RequestCtx&, std::string_view)>;

namespace routes {
// One registered route; the type's name is fixed by the service's interface.
struct _Route {
  RoutePattern r;  // compiled pattern (searched as plain text when literal)
  std::string m;   // method, compared with the upper-cased request method
  RouteHandler h;
  std::string regstr;  // pattern text as given
};
}  // namespace routes

// The route table: routes in registration order, which is the lookup order.
// Filled during start-up only; read-only (and shared without locks) after.
class RouteStore {
 public:
  // Compiles `regstr` and appends a route. Returns the compile error text, or
  // an empty text on success; a pattern that does not compile adds no route.
  [[nodiscard]] std::string AddRoute(std::string_view regstr, std::string_view method, RouteHandler handler);
  // The first route, in table order, whose method equals `method` byte for byte
  // and whose pattern is found anywhere in `uri`; nullptr when none fits. The
  // method test comes first: a route of another method never runs its pattern.
  // The caller upper-cases the method (Serve does).
  const routes::_Route* Find(std::string_view method, std::string_view uri) const;
  const std::vector<routes::_Route>& Routes() const { return routes_; }

 private:
  std::vector<routes::_Route> routes_;
};

// The usage line of a start without enough arguments or credentials.
std::string UsageLine(std::string_view programName);

class CallbackApiSvrCommand {
 public:
  explicit CallbackApiSvrCommand(std::string programName);
  CallbackApiSvrCommand(const CallbackApiSvrCommand&) = delete;
  CallbackApiSvrCommand& operator=(const CallbackApiSvrCommand&) = delete;

  // Parses `args` (the command-line elements after the program name), checks
  // the credentials, prints the banner, registers the routes and serves.
  // Without a -secret, the master secret is the credential "master-secret"
  // of the service manager's credentials directory, when it gives one.
  // Returns the exit status when it stops before serving: 0 after the usage
  // line, 2 after an option error, a help request or a credential that cannot
  // be used (a line naming its file); when serving fails it
  // writes its error line and ends the process with status 1. The bytes of every
  // master-secret value in `args` are overwritten once parsed, so that the
  // process's command line no longer shows it.
  int Run(std::span<char*> args);

  // Registers the callback route. Returns the error text, or empty.
  [[nodiscard]] std::string RegisterRoutes();

  // The request entry: logs the request and dispatches it by method and
  // pattern to the first fitting route, else 404.
  void Serve(http::RequestCtx& ctx);
  // The callback check: Basic credentials against channel key and master
  // secret, then the echo of "echostr".
  void Check(http::RequestCtx& ctx, std::string_view uri);

  support::FlagSet set;
  const int apiReadBufferSize = 10000;
  const int apiWriteBufferSize = 2000;
  RouteStore rs;
  std::string& ListenAddr;
  std::string& channelkey;
  std::string& masterSecret;
  // Where the system's console lines go; standard error gets the usage texts.
  int consoleFd = STDOUT_FILENO;
  int errorFd = STDERR_FILENO;

 private:
  // Takes the master secret from the credential when the command line gave
  // none; false after writing why a credential given cannot be used.
  [[nodiscard]] bool secretFromCredential();
  [[noreturn]] void serveForever();

  std::string programName_;
};

// Creates the one command object of the process, with its three options
// declared; it is never released.
CallbackApiSvrCommand* NewCallbackApiSvrCommand(std::string_view programName);
