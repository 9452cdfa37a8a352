// The console's exclusion under an order of events the test sets rather than
// one a pause makes likely. write(2) is this program's own (below): a write
// to the staged descriptor can be cut short or held until the test lets it
// go, and what the writes took is kept in order. Whether a thread sleeps is
// read from /proc. The one moment no system call marks, a short writer about
// to stand aside while it still shows itself busy, is held through the
// console's hook for tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(10);  // every wait of the test's own

// What a thread's writes to the staged descriptor do, in order; writes past
// the last step take every byte at once.
struct Step {
  size_t take;  // bytes taken at most
  bool hold;    // first wait until the test releases it
};
constexpr size_t kAll = ~size_t{0};

std::atomic<int> stagedFd{-1};
std::mutex stageLock;
std::condition_variable stageChanged;
std::string taken;      // what the staged writes took, in order
int writesDone = 0;     // staged writes that returned
int holdsStarted = 0;   // staged writes that began to wait for a release
int holdsReleased = 0;  // releases given
thread_local std::vector<Step> script;
thread_local size_t nextStep = 0;

ssize_t stagedWrite(const void* data, size_t size) {
  std::unique_lock<std::mutex> lock(stageLock);
  const Step step = nextStep < script.size() ? script[nextStep++] : Step{kAll, false};
  if (step.hold) {
    const int mine = ++holdsStarted;
    stageChanged.notify_all();
    stageChanged.wait_for(lock, kBound, [mine] { return holdsReleased >= mine; });
  }
  const size_t n = std::min(step.take, size);
  taken.append(static_cast<const char*>(data), n);
  ++writesDone;
  stageChanged.notify_all();
  return static_cast<ssize_t>(n);
}

// Waits until `done()` holds, at most kBound; returns whether it does.
template <class Done>
bool Within(Done done) {
  for (auto end = Clock::now() + kBound; Clock::now() < end; usleep(100)) {
    if (done()) return true;
  }
  return done();
}

int Counted(const int& counter) {
  std::lock_guard<std::mutex> lock(stageLock);
  return counter;
}

void Release() {
  std::lock_guard<std::mutex> lock(stageLock);
  ++holdsReleased;
  stageChanged.notify_all();
}

// Whether thread `tid` of this process sleeps in the kernel, as /proc says.
bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // of the thread's name, which may hold anything
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// The staged descriptor for one test (/dev/null, never written by the
// kernel here) and a fresh record.
struct Staged {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Staged() {
    std::lock_guard<std::mutex> lock(stageLock);
    taken.clear();
    writesDone = holdsStarted = holdsReleased = 0;
    stagedFd = fd;
  }
  ~Staged() {
    stagedFd = -1;
    close(fd);
  }
  std::string Taken() const {
    std::lock_guard<std::mutex> lock(stageLock);
    return taken;
  }
};

// A short line the stream takes only in part (its first 40 bytes): while
// the rest is being written, another thread's short line starts. It must
// wait for the rest, not land between the parts.
TEST(ConsoleSchedule, ShortLineWaitsForTheRestOfAnotherTakenInPart) {
  Staged stage;
  ASSERT_GE(stage.fd, 0);
  const std::string first(100, 'a'), second(50, 'b');
  std::thread cut([&] {
    script = {{40, false}, {kAll, true}};
    support::WriteWhole(stage.fd, first);
  });
  EXPECT_TRUE(Within([] { return Counted(holdsStarted) == 1; })) << "the rest was not written";
  std::atomic<pid_t> otherTid{0};
  std::thread other([&] {
    otherTid = gettid();
    support::WriteWhole(stage.fd, second);
  });
  // It writes (between the parts), or it sleeps: it stood aside.
  EXPECT_TRUE(Within([&] { return Counted(writesDone) == 2 || (otherTid != 0 && Sleeping(otherTid)); }));
  Release();
  cut.join();
  other.join();
  EXPECT_EQ(stage.Taken(), first + "\n" + second + "\n");
}

std::atomic<int> atStandAside{0};
std::atomic<bool> standAsideGoes{false};

// Holds the first short writer that stands aside until the test lets it go.
void holdFirstStandAside() {
  if (atStandAside.fetch_add(1) != 0) return;
  for (auto end = Clock::now() + kBound; !standAsideGoes && Clock::now() < end;) usleep(100);
}

// A long writer that finds a short writer busy waits for it. Here it finds
// one in the moment that writer has seen another long line in progress and
// not yet stood aside: standing aside must wake it. The order: a long line
// holds the others back (its write held); a short writer finds it so and is
// held before it stands aside, still busy; a second long writer, which
// waited for the first, now holds the exclusion and sleeps, waiting for the
// short writer; then the short writer stands aside.
TEST(ConsoleSchedule, LongWriterWokenWhenAShortWriterStandsAside) {
  Staged stage;
  ASSERT_GE(stage.fd, 0);
  const std::string firstLong(6000, 'L'), secondLong(7000, 'M'), shortLine(30, 's');
  atStandAside = 0;
  standAsideGoes = false;
  support::SetStandAsideHookForTests(holdFirstStandAside);
  std::atomic<bool> firstDone{false}, secondDone{false}, ending{false};
  std::thread first([&] {
    script = {{kAll, true}};
    support::WriteWhole(stage.fd, firstLong);
    firstDone = true;
    // A thread that ends takes the console's list of writers, where the
    // second long writer could then be seen sleeping.
    Within([&] { return ending.load(); });
  });
  EXPECT_TRUE(Within([] { return Counted(holdsStarted) == 1; }));
  std::thread shortWriter([&] { support::WriteWhole(stage.fd, shortLine); });
  EXPECT_TRUE(Within([] { return atStandAside.load() == 1; })) << "the short writer did not find the line in progress";
  std::atomic<pid_t> secondTid{0};
  std::thread second([&] {
    secondTid = gettid();
    support::WriteWhole(stage.fd, secondLong);
    secondDone = true;
  });
  Release();
  // The first long writer is done before the second one can hold the
  // exclusion; the second then sleeps only where it waits for the short one.
  EXPECT_TRUE(Within([&] { return firstDone.load(); }));
  EXPECT_TRUE(Within([&] { return secondTid != 0 && Sleeping(secondTid); }));
  standAsideGoes = true;
  if (!Within([&] { return secondDone.load(); })) {
    // Its threads wait for each other for good and cannot be joined.
    ADD_FAILURE() << "the long writer waiting for the short one was never woken";
    std::fflush(stdout);
    std::_Exit(1);
  }
  ending = true;
  first.join();
  shortWriter.join();
  second.join();
  support::SetStandAsideHookForTests(nullptr);
  EXPECT_EQ(stage.Taken(), firstLong + "\n" + secondLong + "\n" + shortLine + "\n");
}

}  // namespace

// The program's write(2): the staged descriptor's writes go to the stage,
// every other one to the kernel.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (fd >= 0 && fd == stagedFd.load()) return stagedWrite(data, size);
  return syscall(SYS_write, fd, data, size);
}
