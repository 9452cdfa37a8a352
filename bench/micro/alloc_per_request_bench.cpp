// Heap allocations per request in steady state: requests go through one
// connection of the real machine and driver (head parsing, the request
// context, Serve with its routing, Basic check, echo and console lines, the
// answer and its send), over and over, as a keep-alive connection serves them. After a warm-up, every operator new is
// counted; the counter "allocs_per_request" is the figure to read and should be 0. Console lines go to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "src/command.h"
#include "tests/support/fake_connection.h"

namespace {

std::atomic<unsigned long long> allocations{0};

void* counted(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  std::abort();
}

void* countedAligned(std::size_t size, std::align_val_t align) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  std::abort();
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new(std::size_t size, std::align_val_t align) { return countedAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return countedAligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

// The kinds of request a connection meets: verified with tokens of several
// lengths and escapes, a wrong password, no credentials, an unknown path, another
// method, a lower-case method.
constexpr std::string_view kRequests[] = {
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the first request takes two lines
    "GET /my/callback/api?echostr=1234567890abcdef HTTP/1.1\r\nHost: callback.example\r\n"
    "User-Agent: push-platform/1.0\r\nAuthorization: Basic SzpT\r\nAccept: */*\r\n\r\n",
    "GET /my/callback/api?a=1&echostr=%E4%BD%A0%0A+x&b=2 HTTP/1.1\r\nAuthorization: Basic SzpT\r\n\r\n",
    "GET /my/callback/api?echostr=x HTTP/1.1\r\nAuthorization: Basic Szp4\r\n\r\n",
    "GET /my/callback/api?echostr=x HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET /elsewhere HTTP/1.1\r\nAuthorization: Basic SzpT\r\n\r\n",
    "POST /my/callback/api HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
    "get /my/callback/api?echostr=abc HTTP/1.0\r\nauthorization: Basic SzpT\r\nConnection: keep-alive\r\n\r\n",
};
constexpr size_t kKinds = sizeof kRequests / sizeof kRequests[0];
constexpr int kWarmupRounds = 100;

// One connection of the real machine and driver over a fake port, serving
// with the command's request entry.
struct Bench {
  CallbackApiSvrCommand cmd{"bench"};
  testing_support::FakeConnection conn{[this](http::RequestCtx& ctx) { cmd.Serve(ctx); }};

  Bench() {
    cmd.channelkey = std::string(1, 'K');  // (assigning a literal trips a g++ 12 -Wrestrict false positive)
    cmd.masterSecret = std::string(1, 'S');
    cmd.consoleFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  ~Bench() { close(cmd.consoleFd); }

  void Serve(std::string_view request) {
    conn.wire.clear();
    (void)conn.Feed(request, static_cast<size_t>(-1));
    benchmark::DoNotOptimize(conn.wire.data());
  }
};

void BM_AllocationsPerRequest(benchmark::State& state) {
  Bench b;
  if (!b.cmd.RegisterRoutes().empty()) state.SkipWithError("route");
  for (int i = 0; i < kWarmupRounds; ++i) {
    for (std::string_view r : kRequests) b.Serve(r);
  }
  unsigned long long before = allocations.load();
  size_t next = 0;
  for (auto _ : state) {
    b.Serve(kRequests[next]);
    next = next + 1 == kKinds ? 0 : next + 1;
  }
  unsigned long long counted = allocations.load() - before;
  if (b.conn.closed) state.SkipWithError("the connection closed");
  state.counters["allocs_per_request"] =
      benchmark::Counter(static_cast<double>(counted) / static_cast<double>(state.iterations()));
  state.counters["allocations"] = benchmark::Counter(static_cast<double>(counted));
}
BENCHMARK(BM_AllocationsPerRequest);

}  // namespace
