#include "src/command.h"

#include <cstdlib>

#include "console/console.h"
#include "http/driver/server.h"
#include "src/comm.h"
#include "src/credential.h"
#include "src/service_notify.h"
#include "support/argv_mask.h"
#include "support/upper.h"

namespace {

// The group parentheses do not affect matching: RoutePattern searches for the plain text inside
// them anywhere in the URI, so "/v1/my/callback/api?echostr=a" fits as well.
constexpr std::string_view kCallbackPattern = "(/my/callback/api)";
constexpr std::string_view kContentType = "text/plain; charset=utf8";

}  // namespace

std::string RouteStore::AddRoute(std::string_view regstr, std::string_view method, RouteHandler handler) {
  routes::RoutePattern pattern(regstr);
  if (!pattern.Ok()) return pattern.Error();
  routes_.push_back(routes::_Route{std::move(pattern), std::string(method), std::move(handler), std::string(regstr)});
  return {};
}

const routes::_Route* RouteStore::Find(std::string_view method, std::string_view uri) const {
  for (const routes::_Route& route : routes_) {
    // The pointer refers to an element of the vector, so a later AddRoute could leave it dangling.
    if (route.m == method && route.r.FoundIn(uri)) return &route;
  }
  return nullptr;
}

std::string UsageLine(std::string_view programName) {
  std::string line(programName);
  line.append(" -listen_addr [] -key [] -secret []");
  return line;
}

// The three references are bound to the strings that the flag set fills, so Parse updates them in
// place. The set is declared before them and programName_ last, so the name is still intact when
// the set reads it.
CallbackApiSvrCommand::CallbackApiSvrCommand(std::string programName)
    : set(programName),
      ListenAddr(set.String("listen_addr", "127.0.0.1:80", "鉴听地址端口")),
      channelkey(set.String("key", "", "Brennix渠道channelkey")),
      masterSecret(set.String("secret", "", "Brennix渠道masterSecret")),
      programName_(std::move(programName)) {}

CallbackApiSvrCommand* NewCallbackApiSvrCommand(std::string_view programName) {
  return new CallbackApiSvrCommand(std::string(programName));
}

int CallbackApiSvrCommand::Run(std::span<char*> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  support::FlagSet::ParseResult parsed = set.Parse(views);
  // The set holds its own copy now; what `ps` and /proc show is masked.
  support::MaskOptionValues(args, set, "secret");
  if (parsed.kind != support::FlagSet::ParseResult::Kind::kOk) {
    if (parsed.kind == support::FlagSet::ParseResult::Kind::kError) support::WriteWhole(errorFd, parsed.errorLine);
    support::WriteLines(errorFd, set.Usage());
    return 2;
  }
  if (!secretFromCredential()) return 2;
  if (channelkey.empty() || masterSecret.empty()) {
    support::WriteWhole(errorFd, UsageLine(programName_));
    return 0;
  }
  support::ConsoleLine(consoleFd).Add("CallbackApiSvrCommand Run").Write();
  support::ConsoleLine(consoleFd).Add("listen_addr:").Add(ListenAddr).Write();
  support::ConsoleLine(consoleFd).Add("channelkey:").Add(channelkey).Write();
  if (std::string err = RegisterRoutes(); !err.empty()) {
    support::ConsoleLine(consoleFd).Add("CallbackApiSvrCommand AddRoute err:").Add(err).Write();
    return 1;
  }

  serveForever();
}

// Serves until listening or accepting fails, which it reports; never
// returns.
[[noreturn]] void CallbackApiSvrCommand::serveForever() {
  http::ServerSettings settings;
  settings.handler = [this](http::RequestCtx& ctx) { Serve(ctx); };
  settings.readBufferSize = static_cast<size_t>(apiReadBufferSize);
  settings.writeBufferSize = static_cast<size_t>(apiWriteBufferSize);
  http::Server server(std::move(settings));
  // A service manager that started the process waiting for readiness is told
  // once the server listens, and from then on, when it watches the process,
  // that it serves; without NOTIFY_SOCKET nothing is sent.
  if (std::string notifySocket = NotifySocketFromEnvironment(); !notifySocket.empty()) {
    server.OnListening([notifySocket = std::move(notifySocket), watchdog = WatchdogIntervalFromEnvironment()] {
      NotifyReady(notifySocket);
      StartWatchdog(notifySocket, watchdog);
    });
  }
  std::string err = server.ListenAndServe(ListenAddr);
  support::ConsoleLine(consoleFd).Add("CallbackApiSvrCommand server ListenAndServe err:").Add(err).Write();
  // I/O threads may still be serving: end at once instead of running exit
  // handlers under them.
  std::_Exit(1);
}

bool CallbackApiSvrCommand::secretFromCredential() {
  // A -secret on the command line, even an empty one, wins.
  if (!set.Sources("secret").empty()) return true;
  const std::string directory = CredentialsDirectoryFromEnvironment();
  if (directory.empty()) return true;
  Credential credential = ReadCredential(directory, "master-secret");
  if (credential.kind == Credential::Kind::kFailed) {
    support::WriteWhole(errorFd, "CallbackApiSvrCommand master secret: " + credential.error);
    return false;
  }
  if (credential.kind == Credential::Kind::kFound) masterSecret = std::move(credential.value);
  return true;
}

std::string CallbackApiSvrCommand::RegisterRoutes() {
  std::string err =
      rs.AddRoute(kCallbackPattern, "GET", [this](http::RequestCtx& ctx, std::string_view uri) { Check(ctx, uri); });
  if (!err.empty()) return std::string(kCallbackPattern) + ": " + err;
  return {};
}

void CallbackApiSvrCommand::Serve(http::RequestCtx& ctx) {
  // The thread's space for an upper-cased method, kept between requests;
  // only this call uses it.
  thread_local std::string upperScratch;
  std::string_view method = ctx.Method();
  // An empty method has to become GET before the lookup, which compares methods byte for byte.
  if (method.empty()) method = "GET";
  method = support::UpperMethod(method, upperScratch);
  std::string_view uri = ctx.RequestURI();
  if (uri.empty()) uri = "/";
  // Set before the lookup, so the 404 path has it too.
  ctx.SetContentType(kContentType);
  support::ConsoleLine(consoleFd).Add("come").AddPeer(method).AddPeer(uri).Write();
  if (const routes::_Route* route = rs.Find(method, uri)) {
    route->h(ctx, uri);
    return;
  }
  ctx.SetStatusCode(404);
}

void CallbackApiSvrCommand::Check(http::RequestCtx& ctx, std::string_view /*uri*/) {
  http::Status status = 500;
  std::string_view text;
  if (BasicAuth(ctx, channelkey, masterSecret, consoleFd)) {
    // The query is looked at only once the credentials have passed.
    text = ctx.QueryArg("echostr");
    support::ConsoleLine(consoleFd).Add("Check echostr:").AddPeer(text).Write();
    support::ConsoleLine(consoleFd).Add("Check OK.").Write();
    status = 200;
  } else {
    support::ConsoleLine(consoleFd).Add("BasicAuth fail.").Write();
  }
  support::ConsoleLine(consoleFd).Add("Check return").Add(static_cast<long long>(status.Code())).AddPeer(text).Write();
  ctx.SetStatusCode(status);
  ctx.AppendBody(text);
}
