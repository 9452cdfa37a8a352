// The in-process cost of one verification request: head parsing, dispatch,
// the Basic check, the echo and the response text, without sockets.
// Console lines go to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "http/os/date.h"
#include "http/wire/head_parser.h"
#include "http/wire/response.h"
#include "src/command.h"

namespace {

constexpr std::string_view kRequest =
    "GET /my/callback/api?echostr=1234567890abcdef HTTP/1.1\r\n"
    "Host: callback.example\r\n"
    "User-Agent: push-platform/1.0\r\n"
    "Authorization: Basic SzpT\r\n"
    "Accept: */*\r\n"
    "\r\n";

void BM_ParseRequestHead(benchmark::State& state) {
  http::RequestHead head;
  std::vector<http::HeaderField> fields;
  for (auto _ : state) {
    http::HeadResult r = http::ParseRequestHead(kRequest, 0, head, fields);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_ParseRequestHead);

void BM_VerificationRequest(benchmark::State& state) {
  CallbackApiSvrCommand cmd("bench");
  cmd.channelkey = std::string(1, 'K');  // (assigning a literal trips a g++ 12 -Wrestrict false positive)
  cmd.masterSecret = std::string(1, 'S');
  cmd.consoleFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!cmd.RegisterRoutes().empty()) state.SkipWithError("route");
  http::RequestCtx ctx;
  http::RequestHead head;
  std::string out;
  char date[http::kDateSize];
  http::FormatHttpDate(0, date);
  for (auto _ : state) {
    ctx.Reset();
    (void)http::ParseRequestHead(kRequest, 0, head, ctx.MutableHeaders());
    ctx.SetRequest(head.method, head.uri, head.http11);
    cmd.Serve(ctx);
    http::ResponseParts parts;
    parts.status = ctx.StatusCode();
    parts.hasContentType = ctx.HasContentType();
    parts.contentType = ctx.ContentType();
    parts.body = ctx.Body();
    out.clear();
    http::AppendResponse(out, parts, date);
    benchmark::DoNotOptimize(out.data());
  }
  close(cmd.consoleFd);
}
BENCHMARK(BM_VerificationRequest);

}  // namespace
