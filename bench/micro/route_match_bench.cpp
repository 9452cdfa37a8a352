// The route test for the callback pattern: the plain-text search that a literal
// pattern gets against RE2 on the same pattern, for a URI that fits and one that
// does not.

#include <benchmark/benchmark.h>

#include <string_view>

#include "src/route_match.h"

namespace {

constexpr std::string_view kPattern = "(/my/callback/api)";
constexpr std::string_view kUris[] = {"/my/callback/api?echostr=1234567890abcdef", "/my/callback?echostr=1234567890"};

void BM_RouteLiteral(benchmark::State& state) {
  routes::RoutePattern p(kPattern);
  if (!p.IsLiteral()) state.SkipWithError("not literal");
  std::string_view uri = kUris[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(p.FoundIn(uri));
}
BENCHMARK(BM_RouteLiteral)->Arg(0)->Arg(1);

void BM_RouteRe2(benchmark::State& state) {
  routes::RoutePattern p(kPattern);
  std::string_view uri = kUris[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(RE2::PartialMatch(re2::StringPiece(uri.data(), uri.size()), p.Regexp()));
  }
}
BENCHMARK(BM_RouteRe2)->Arg(0)->Arg(1);

}  // namespace
