// Hostile peers over loopback, each bounded in count and time: a pipeliner
// that never reads, many slow heads at once, resets in the middle of answers,
// and a process out of descriptors. Each test prints its figures ("[figure]"
// lines, also recorded as test properties). The server runs on two CPUs, as
// on a small machine, so that its two I/O threads are shared by every peer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "integration/harness.h"
#include "tests/support/sanitizers.h"

namespace {

using harness::Clock;
using harness::Server;

constexpr size_t kReadBuffer = 10000;  // the server's read buffer per connection
// What a held head may cost the server: the read buffer and its share of the
// output buffer and connection state, with room for the allocator. Under
// AddressSanitizer every allocation also carries red zones and shadow memory;
// under ThreadSanitizer the shadow of each touched page outweighs the page, so
// the bound is not checked there (the figure is still printed).
using testing_support::kAddressSanitizer;
using testing_support::kThreadSanitizer;
constexpr long kBytesPerHeldHead = (kAddressSanitizer ? 3 : 2) * static_cast<long>(kReadBuffer);

void Figure(const std::string& name, long value, const char* unit) {
  std::printf("[figure] %s: %ld %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
  testing::Test::RecordProperty(name, std::to_string(value) + " " + unit);
}

long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs in the child: the first two CPUs it may use, and `nofile` descriptors
// at most when not 0.
std::function<void()> Confined(rlim_t nofile = 0) {
  return [nofile] {
    cpu_set_t allowed, two;
    CPU_ZERO(&two);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &two);
          ++taken;
        }
      }
      sched_setaffinity(0, sizeof two, &two);
    }
    if (nofile != 0) {
      rlimit limit{nofile, nofile};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  };
}

// One request answered on a fresh connection that the server then closes.
// The console is read while the answer is awaited: a writer waits while its
// stream is full, so a test that stopped reading would stall the server.
bool Serves(Server& s) {
  int fd = s.Connect();
  if (fd < 0) return false;
  harness::SendAll(fd, "GET /probe HTTP/1.1\r\nConnection: close\r\n\r\n");
  shutdown(fd, SHUT_WR);
  std::string got;
  for (auto end = Clock::now() + harness::kWait; Clock::now() < end;) {
    s.Drain(0);
    if (harness::ReadUntil(fd, got, harness::Never, std::chrono::milliseconds(10))) break;
  }
  close(fd);
  return harness::MaskDate(got) == harness::NotFound("Connection: close\r\n");
}

// The sockets the server holds: its listener and its connections. Counted
// rather than all descriptors, since each thread that writes console lines
// opens descriptors of its own for the standard streams when it first writes.
size_t Sockets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code linkError;
    std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (!linkError && target.rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// The listener alone: no connection is held.
constexpr size_t kIdleSockets = 1;

// The server's socket count once it is `want`, or after kWait; the
// console is read meanwhile.
size_t SocketsSettle(Server& s, size_t want) {
  size_t now = 0;
  for (auto end = Clock::now() + harness::kWait; Clock::now() < end;) {
    s.NewOut();
    now = Sockets(s.pid);
    if (now == want) break;
    usleep(10000);
  }
  return now;
}

// A client pipelines requests without ever reading: the server stops reading
// it once its answers back up, so its memory stays bounded, and it serves
// everyone else meanwhile.
TEST(Hostile, PipelinerThatNeverReads) {
  Server s;
  ASSERT_TRUE(s.Run({}, Confined())) << s.outText << s.errText;
  ASSERT_TRUE(Serves(s));
  s.NewOut();
  const long before = harness::ResidentKiB(s.pid);
  ASSERT_EQ(SocketsSettle(s, kIdleSockets), kIdleSockets);

  int fd = s.Connect(4096);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  constexpr size_t kRequests = 100000;
  const std::string request = "GET /p HTTP/1.1\r\n\r\n";
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += request;
  // Sends until every request is out or the kernel has taken nothing for
  // half a second; the server's console is read all along. The time is
  // judged only after a send the kernel refused, so that a pause of this
  // thread's own on a busy machine does not end the sending early.
  size_t sentBytes = 0;
  const auto start = Clock::now();
  auto lastProgress = start;
  while (sentBytes < kRequests * request.size() && Clock::now() - start < std::chrono::seconds(5)) {
    const size_t offset = sentBytes % batch.size();
    const ssize_t n = send(fd, batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      sentBytes += static_cast<size_t>(n);
      lastProgress = Clock::now();
    } else {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      if (Clock::now() - lastProgress >= std::chrono::milliseconds(500)) break;
      s.Drain(5);
    }
    s.NewOut();
  }
  // Let the server reach the point where it waits.
  for (auto end = Clock::now() + std::chrono::milliseconds(300); Clock::now() < end;) s.Drain(10);
  size_t answered = 0;
  for (size_t at = s.outText.find("come GET /p\n"); at != std::string::npos;
       at = s.outText.find("come GET /p\n", at + 1)) {
    ++answered;
  }
  const long grown = harness::ResidentKiB(s.pid) - before;

  // Others are served while the pipeliner is stuck.
  constexpr int kOthers = 32;
  int served = 0;
  const auto othersStart = Clock::now();
  for (int i = 0; i < kOthers; ++i) served += Serves(s) ? 1 : 0;
  const long othersMs = MsSince(othersStart);

  Figure("pipeliner requests sent", static_cast<long>(sentBytes / request.size()), "requests");
  Figure("pipeliner requests answered before the server paused", static_cast<long>(answered), "requests");
  Figure("server RSS growth with the pipeliner stuck", grown, "KiB");
  Figure("other clients served meanwhile", served, "of 32");
  Figure("time to serve them", othersMs, "ms");
  EXPECT_GE(sentBytes / request.size(), 5000u);
  EXPECT_LT(answered, sentBytes / request.size()) << "the server never paused";
  // Unbounded output would hold some 130 bytes per request sent.
  EXPECT_LT(grown, 4 * 1024) << "KiB";
  EXPECT_EQ(served, kOthers);
  // Reset while the server waits to write to it: its descriptor comes back.
  harness::CloseWithReset(fd);
  EXPECT_EQ(SocketsSettle(s, kIdleSockets), kIdleSockets);
  EXPECT_TRUE(Serves(s));
}

// Many connections each hold an unfinished head, sent in pieces: each costs
// the server about its read buffer, and every head is answered once it ends.
TEST(Hostile, SlowHeads) {
  Server s;
  ASSERT_TRUE(s.Run({}, Confined())) << s.outText << s.errText;
  ASSERT_TRUE(Serves(s));
  const long before = harness::ResidentKiB(s.pid);

  constexpr int kConnections = 500;
  constexpr int kPieces = 3;
  const std::string piece = "X-Pad: " + std::string(2900, 'p') + "\r\n";
  std::vector<int> fds;
  const auto start = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    harness::NoDelay(fd);
    fds.push_back(fd);
    ASSERT_TRUE(harness::SendAll(fd, "GET /slow HTTP/1.1\r\n"));
  }
  for (int round = 0; round < kPieces; ++round) {
    usleep(50000);
    for (int fd : fds) ASSERT_TRUE(harness::SendAll(fd, piece));
  }
  ASSERT_LT(20 + kPieces * piece.size(), kReadBuffer);
  // Measured once the server has read every byte sent.
  long unread = -1;
  for (auto end = Clock::now() + harness::kWait; Clock::now() < end;) {
    unread = harness::UnreadByServer(s.port);
    if (unread == 0) break;
    usleep(20000);
  }
  ASSERT_EQ(unread, 0);
  const long grown = harness::ResidentKiB(s.pid) - before;
  const long perConnection = grown * 1024 / kConnections;

  for (int fd : fds) ASSERT_TRUE(harness::SendAll(fd, "\r\n"));
  int answered = 0;
  for (int fd : fds) {
    answered += harness::MaskDate(harness::ReadResponses(fd, 1)) == harness::NotFound() ? 1 : 0;
    close(fd);
  }
  const long totalMs = MsSince(start);
  Figure("slow heads held at once", kConnections, "connections");
  Figure("server RSS growth with them", grown, "KiB");
  Figure("server RSS growth per slow head", perConnection, "bytes");
  Figure("slow heads answered once ended", answered, "of 500");
  Figure("slow heads test time", totalMs, "ms");
  if (!kThreadSanitizer) {
    EXPECT_LT(perConnection, kBytesPerHeldHead);
  }
  EXPECT_EQ(answered, kConnections);
  EXPECT_TRUE(Serves(s));
}

// Many connections each hold a body behind `head`, which fills the read
// buffer: between reads each costs the server its head's copy and its body
// state, not its read buffer nor a parse of the fields, and the memory goes
// when they end. (A thread's field list keeps the capacity of the largest
// head it parsed, at most 32 bytes per two bytes of read buffer: a cost per
// I/O thread, which the figures share out among the connections.)
void HoldBodies(const std::string& shape, const std::string& head) {
  Server s;
  ASSERT_TRUE(s.Run({}, Confined())) << s.outText << s.errText;
  ASSERT_TRUE(Serves(s));
  const long before = harness::ResidentKiB(s.pid);

  constexpr int kConnections = 400;
  ASSERT_LE(head.size(), kReadBuffer);
  long held = 0;
  // Holds the bodies, measures, then ends them; returns how many were answered.
  auto burst = [&] {
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
      int fd = s.Connect();
      if (fd < 0) break;
      fds.push_back(fd);
      if (!harness::SendAll(fd, head)) break;
    }
    for (auto end = Clock::now() + harness::kWait; Clock::now() < end && harness::UnreadByServer(s.port) != 0;) {
      usleep(20000);
    }
    held = std::max(held, harness::ResidentKiB(s.pid));
    int answered = 0;
    for (int fd : fds) {
      if (harness::SendAll(fd, "x")) {
        answered += harness::MaskDate(harness::ReadResponses(fd, 1)) == harness::NotFound() ? 1 : 0;
      }
      s.NewOut();
    }
    for (int fd : fds) close(fd);
    SocketsSettle(s, kIdleSockets);
    return answered;
  };
  const int first = burst();
  const long heldFirst = (held - before) * 1024 / kConnections;
  // A second burst reuses what the first left: nothing accumulates.
  const int second = burst();
  const long after = (harness::ResidentKiB(s.pid) - before) * 1024 / kConnections;
  Figure("server RSS per held body behind " + shape, heldFirst, "bytes");
  Figure("server RSS per such connection after a second burst, " + shape, after, "bytes");
  EXPECT_EQ(first, kConnections);
  EXPECT_EQ(second, kConnections);
  if (!kThreadSanitizer) {
    // The head's copy and the body state, with room for the allocator and
    // the threads' field lists (and for AddressSanitizer's red zones).
    EXPECT_LT(heldFirst, (kAddressSanitizer ? 5 : 3) * static_cast<long>(kReadBuffer) / 2);
  }
  // AddressSanitizer holds freed memory back from reuse for a while.
  if (!kThreadSanitizer && !kAddressSanitizer) {
    EXPECT_LT(after, heldFirst + heldFirst / 10);
  }
  EXPECT_TRUE(Serves(s));
}

// Heads of one long field and of as many small fields as the buffer holds.
TEST(Hostile, HeldBodiesBehindManyFields) {
  struct Case {
    int line;
    const char* shape;
    std::string_view field;  // repeated while the head has room; empty: one padding field
  };
  const Case cases[] = {
      {__LINE__, "one padding field", ""},
      {__LINE__, "the shortest field lines", "a:\n"},
      {__LINE__, "fields with empty values", "a:\r\n"},
      {__LINE__, "short fields", "a: b\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.shape);
    std::string head = "POST /held HTTP/1.1\nContent-Length: 1\n";
    if (c.field.empty()) head.append("X-Padding: ").append(kReadBuffer - head.size() - 13, 'p').append("\n");
    while (!c.field.empty() && head.size() + c.field.size() + 1 <= kReadBuffer) head += c.field;
    head += "\n";
    HoldBodies(c.shape, head);
  }
}

// A pipeliner that stops reading until the server waits on it, then reads
// again, is served to the end: reading resumes once its answers are taken.
TEST(Hostile, PipelinerThatPausesThenReads) {
  Server s;
  ASSERT_TRUE(s.Run({}, Confined())) << s.outText << s.errText;
  int fd = s.Connect(4096);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  constexpr size_t kRequests = 100000;
  const std::string request = "GET /p HTTP/1.1\r\n\r\n";
  std::string all;
  for (size_t i = 0; i < kRequests; ++i) all += request;
  size_t sent = 0;
  // Sends without reading until all is sent or the kernel takes nothing for
  // 300 ms, judged only after a send it refused: a pause of this thread's
  // own on a busy machine must not end the sending before the server has
  // stopped reading.
  for (auto lastProgress = Clock::now(); sent < all.size();) {
    const ssize_t n = send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      lastProgress = Clock::now();
    } else {
      if (Clock::now() - lastProgress >= std::chrono::milliseconds(300)) break;
      s.Drain(5);
    }
  }
  for (auto end = Clock::now() + std::chrono::milliseconds(300); Clock::now() < end;) s.Drain(10);
  ASSERT_GT(harness::UnreadByServer(s.port, harness::LocalPort(fd)), 0) << "the server never stopped reading";
  // Now it reads everything while sending the rest.
  std::string got;
  size_t answered = 0;
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end && answered < kRequests;) {
    if (sent < all.size()) {
      const ssize_t n = send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    harness::ReadSome(fd, got, 5);
    s.NewOut();
    // Counted as they come; only a partial answer is kept.
    const size_t complete = harness::CompleteResponses(got);
    size_t pos = 0;
    for (size_t i = 0; i < complete; ++i) pos = got.find("\r\n\r\n", pos) + 4;
    got.erase(0, pos);
    answered += complete;
  }
  EXPECT_EQ(sent, all.size());
  EXPECT_EQ(answered, kRequests);
  close(fd);
  EXPECT_TRUE(Serves(s));
}

// A refused head with bytes behind it: the peer reads the whole answer and
// then a clean end of the stream, not a reset that could destroy the answer
// before it is read.
TEST(Hostile, RefusalWithBytesBehindEndsCleanly) {
  Server s;
  ASSERT_TRUE(s.Run({}, Confined())) << s.outText << s.errText;
  for (size_t behind : {size_t{100}, size_t{30000}}) {
    SCOPED_TRACE(behind);
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(harness::SendAll(fd, "GET\r\n\r\n" + std::string(behind, 'z')));
    usleep(100000);  // the server has answered and closed before we read
    std::string got;
    ssize_t last = 0;
    char buf[4096];
    for (auto end = Clock::now() + harness::kWait; Clock::now() < end;) {
      last = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (last > 0) got.append(buf, static_cast<size_t>(last));
      if (last == 0 || (last < 0 && errno != EAGAIN)) break;
      s.Drain(5);
    }
    EXPECT_EQ(last, 0) << "not a clean end: " << (last < 0 ? strerror(errno) : "data");
    EXPECT_EQ(harness::MaskDate(got), harness::kBadRequest);
    close(fd);
  }
}

// Peers reset their connection while the server answers a batch of
// pipelined requests: every descriptor comes back, and nothing is logged.
TEST(Hostile, ResetsMidResponse) {
  Server s;
  ASSERT_TRUE(s.Run({}, Confined())) << s.outText << s.errText;
  ASSERT_TRUE(Serves(s));
  s.NewOut();
  s.NewErr();
  ASSERT_EQ(SocketsSettle(s, kIdleSockets), kIdleSockets);
  const size_t baseline = kIdleSockets;

  constexpr int kResets = 2000;
  // Every fourth batch is answered with many times what the peer's window
  // holds, so answers are still on their way when the reset comes. (A server
  // stuck in a write when reset: PipelinerThatNeverReads.)
  std::string batch, bigBatch;
  for (int i = 0; i < 64; ++i) batch += "GET /r HTTP/1.1\r\n\r\n";
  for (int i = 0; i < 512; ++i) bigBatch += "GET /r HTTP/1.1\r\n\r\n";
  size_t peak = baseline;
  const auto start = Clock::now();
  for (int i = 0; i < kResets; ++i) {
    int fd = s.Connect(2048);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(harness::SendAll(fd, i % 4 == 3 ? bigBatch : batch));
    // Half reset as soon as the requests are out, half once answers flow.
    if (i % 2 == 1) {
      EXPECT_FALSE(harness::ReadBytes(fd, 1, std::chrono::seconds(2)).empty());
    }
    harness::CloseWithReset(fd);
    s.NewOut();
    if (i % 100 == 0) peak = std::max(peak, Sockets(s.pid));
  }
  const long resetsMs = MsSince(start);
  const auto settle = Clock::now();
  const size_t now = SocketsSettle(s, baseline);
  Figure("resets mid-response", kResets, "connections");
  Figure("time for the resets", resetsMs, "ms");
  Figure("server sockets before", static_cast<long>(baseline), "sockets");
  Figure("server sockets at the highest sample", static_cast<long>(peak), "sockets");
  Figure("server sockets after", static_cast<long>(now), "sockets");
  Figure("time until they were back", MsSince(settle), "ms");
  EXPECT_EQ(now, baseline);
  EXPECT_TRUE(Serves(s));
  s.Drain(100);
  EXPECT_EQ(s.NewErr(), "");
}

// Every descriptor the process may have is taken and a further peer waits to
// be accepted: the server does not spin meanwhile, and serves that peer within
// about a second of a descriptor being freed.
TEST(Hostile, DescriptorsExhausted) {
  constexpr rlim_t kLimit = 64;
  Server s;
  ASSERT_TRUE(s.Run({}, Confined(kLimit))) << s.outText << s.errText;
  const std::string request = "GET /held HTTP/1.1\r\n\r\n";
  // Connections the server has answered, until it holds every descriptor.
  std::vector<int> held;
  while (harness::OpenDescriptors(s.pid) < kLimit && held.size() < kLimit) {
    int fd = s.Connect();
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(harness::SendAll(fd, request));
    ASSERT_EQ(harness::CompleteResponses(harness::ReadResponses(fd, 1, false, std::chrono::seconds(5))), 1u)
        << "connection " << held.size();
    s.NewOut();
  }
  ASSERT_EQ(harness::OpenDescriptors(s.pid), kLimit);
  // This one waits in the listen queue, its request with it.
  int waiting = s.Connect();
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(harness::SendAll(waiting, "GET /waiting HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(s.WaitErr("accept4: too many open files\n")) << s.errText;

  const long ticksBefore = harness::CpuTicks(s.pid);
  for (auto end = Clock::now() + std::chrono::seconds(2); Clock::now() < end;) s.Drain(50);
  const long ticks = harness::CpuTicks(s.pid) - ticksBefore;
  EXPECT_EQ(harness::ReadFor(waiting, 20), "");

  // Our close frees the server's descriptor for that connection.
  close(held.back());
  held.pop_back();
  const auto freed = Clock::now();
  const std::string got = harness::ReadResponses(waiting, 1, false, std::chrono::seconds(3));
  const long servedMs = MsSince(freed);
  Figure("descriptor limit of the server", static_cast<long>(kLimit), "descriptors");
  Figure("connections held to exhaust it", static_cast<long>(held.size() + 1), "connections");
  Figure("server CPU time over 2 s while exhausted", ticks * 1000 / sysconf(_SC_CLK_TCK), "ms");
  Figure("time from a freed descriptor to the waiting peer's answer", servedMs, "ms");
  // A busy loop would take about 2000 ms.
  EXPECT_LE(ticks * 1000 / sysconf(_SC_CLK_TCK), 100) << "ms";
  EXPECT_EQ(harness::MaskDate(got), harness::NotFound());
  EXPECT_LT(servedMs, 1500);
  for (int fd : held) close(fd);
  close(waiting);
}

}  // namespace
