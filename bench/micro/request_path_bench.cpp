// The in-process cost of one verification request: head parsing, dispatch,
// the Basic check, the echo, the console lines and the answer, without
// sockets. Console lines go to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "http/wire/head_parser.h"
#include "src/command.h"
#include "tests/support/fake_connection.h"

namespace {

constexpr std::string_view kRequest =
    "GET /my/callback/api?echostr=1234567890abcdef HTTP/1.1\r\n"
    "Host: callback.example\r\n"
    "User-Agent: push-platform/1.0\r\n"
    "Authorization: Basic SzpT\r\n"
    "Accept: */*\r\n"
    "\r\n";

// The request of bench/load/run as wrk sends it, with its key and secret.
constexpr std::string_view kLoadRequest =
    "GET /my/callback/api?echostr=abc HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "Authorization: Basic YmVuY2hrZXk6YmVuY2hzZWNyZXQ=\r\n"
    "\r\n";

void BM_ParseRequestHead(benchmark::State& state) {
  http::RequestHead head;
  std::vector<http::HeaderField> fields;
  http::KnownFields known;
  for (auto _ : state) {
    http::HeadResult r = http::ParseRequestHead(kRequest, 0, head, fields, known);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_ParseRequestHead);

// Head bytes in, the answer and the request's four console lines out,
// through one connection of the real machine and driver over a fake port:
// `requests` verification requests arrive together, as a pipelining peer
// sends them, and their answers leave in one send.
void runVerification(benchmark::State& state, std::string_view request, std::string_view key, std::string_view secret) {
  const auto requests = static_cast<size_t>(state.range(0));
  CallbackApiSvrCommand cmd("bench");
  cmd.channelkey = std::string(key);
  cmd.masterSecret = std::string(secret);
  cmd.consoleFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!cmd.RegisterRoutes().empty()) state.SkipWithError("route");
  testing_support::FakeConnection conn([&cmd](http::RequestCtx& ctx) { cmd.Serve(ctx); });
  std::string in;
  for (size_t i = 0; i < requests; ++i) in += request;
  for (auto _ : state) {
    conn.wire.clear();
    (void)conn.Feed(in, in.size());
    benchmark::DoNotOptimize(conn.wire.data());
  }
  if (conn.wire.find("HTTP/1.1 200 OK") != 0 || conn.closed) state.SkipWithError("not answered 200");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * requests));
  close(cmd.consoleFd);
}

void BM_VerificationRequest(benchmark::State& state) { runVerification(state, kRequest, "K", "S"); }
BENCHMARK(BM_VerificationRequest)->Arg(1)->Arg(16);

void BM_LoadBenchRequest(benchmark::State& state) { runVerification(state, kLoadRequest, "benchkey", "benchsecret"); }
BENCHMARK(BM_LoadBenchRequest)->Arg(1)->Arg(16);

}  // namespace
