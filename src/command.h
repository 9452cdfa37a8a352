#pragma once
// The command object: options, buffer sizes, the route table, the request
// entry and the callback check.

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_ctx.h"

// A route handler takes the request context and the request URI.
using RouteHandler = std::function<void(http::RequestCtx&, std::string_view)>;

namespace routes {
// One registered route. The name is fixed by the service's interface.
struct _Route {
  std::unique_ptr<RE2> r;  // compiled pattern
  std::string m;           // method, compared with the upper-cased request method
  RouteHandler h;
  std::string regstr;  // pattern text as given
};
}  // namespace routes

class RouteStore {
 public:
  // Compiles `regstr` and appends a route. Returns the compile error text, or
  // an empty text on success; a route whose pattern fails is not added.
  [[nodiscard]] std::string AddRoute(std::string_view regstr, std::string_view method, RouteHandler handler);
  const std::vector<routes::_Route>& Routes() const { return routes_; }

 private:
  std::vector<routes::_Route> routes_;
};
