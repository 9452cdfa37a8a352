/* An LD_PRELOAD shim that makes a fraction of the server's socket, console
 * and event-loop calls fail the ways the kernel may make them fail, so that
 * a soak can check that no answer and no console line is lost or wrong.
 *
 * Environment. A rate is the chance per call, 0 to 1; unset or 0 is off.
 * FAULT_SEND, FAULT_RECV, FAULT_WRITE and FAULT_EPOLL take either one rate,
 * shared evenly by the call's three faults, or a rate per fault:
 * "eintr:0.01,eagain:0.02,short:0.01" (a fault not named is off).
 *   FAULT_SEED    seeds every thread's generator (default 1). Thread N (in
 *                 the order threads first make an intercepted call) draws
 *                 the same faults for the same sequence of calls.
 *   FAULT_SEND    send on any socket: EINTR, EAGAIN, or a short send (at
 *                 least 1 byte, fewer than asked). A send to a UNIX stream
 *                 socket of at most half its send buffer less 64 bytes (and
 *                 32 KiB) is not cut short: the kernel queues such a write
 *                 whole or not at all.
 *   FAULT_RECV    recv: EINTR, EAGAIN (a spurious wakeup), or a short read;
 *                 not EAGAIN when the call asks not to wait (MSG_DONTWAIT),
 *                 where it is the ordinary answer "nothing more now".
 *   FAULT_WRITE   write to descriptors 1 and 2, to any descriptor for the
 *                 same file (a thread's own description of the console), and
 *                 to sockets: EINTR, EAGAIN, or a short write. Never a hard
 *                 failure: a console line must survive all of these. A write
 *                 of at most PIPE_BUF bytes to a pipe, or of what a UNIX
 *                 stream socket queues whole (as for FAULT_SEND), is not cut
 *                 short: the kernel takes such a write whole or not at all.
 *   FAULT_HARD    send and recv on an internet socket (not a console
 *                 socket): ENOBUFS or ENOMEM, which may cost that one
 *                 connection. Drawn before the soft faults.
 *   FAULT_ACCEPT  accept4: ECONNABORTED, EMFILE or EINTR, all temporary; the
 *                 connection stays in the backlog.
 *   FAULT_EPOLL   epoll_wait: EINTR, EAGAIN, or no events at once ("eintr",
 *                 "eagain", "empty"). The kernel never fails it with EAGAIN:
 *                 that one stands for a failure the server cannot explain.
 *   FAULT_EPOLL_SCRIPT  the first epoll_wait calls of the process, one
 *                 letter each in the order they are made: 'e' fails the call
 *                 with EAGAIN (as "eagain" of FAULT_EPOLL does), any other
 *                 letter lets it through; calls past the script meet
 *                 FAULT_EPOLL. Deterministic where one thread waits.
 *   FAULT_LOG     a file that gets one line per hard fault, naming the call,
 *                 the error and the socket's peer ("send ENOBUFS
 *                 127.0.0.1:40312"), one per accept fault ("accept4
 *                 EMFILE") and one per EAGAIN of epoll_wait; the other
 *                 faults leave no trace there.
 *
 * The shim makes no call through an intercepted name itself, so it never
 * faults its own log, the dynamic loader's or a sanitizer's output. */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*send_fn)(int, const void*, size_t, int);
typedef ssize_t (*recv_fn)(int, void*, size_t, int);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*accept4_fn)(int, struct sockaddr*, socklen_t*, int);
typedef int (*epoll_wait_fn)(int, struct epoll_event*, int, int);

static send_fn realSend;
static recv_fn realRecv;
static write_fn realWrite;
static accept4_fn realAccept4;
static epoll_wait_fn realEpollWait;

/* The soft faults a socket or console call may meet; epoll_wait's third is
 * an empty return instead of a short count. */
enum Soft { kNone, kEintr, kEagain, kShort };
static const char* const kSoftNames[] = {"", "eintr", "eagain", "short"};
static const char* const kEpollNames[] = {"", "eintr", "eagain", "empty"};

/* Per call kind: the chance of each soft fault. */
struct SoftRates {
  double of[4]; /* indexed by enum Soft; of[kNone] unused */
};

static struct SoftRates rateSend, rateRecv, rateWrite, rateEpoll;
static double rateHard, rateAccept;
static const char* epollScript = "";
static size_t epollScriptSize;
static size_t epollCalls; /* atomic: epoll_wait calls so far */
static uint64_t seed = 1;
static int logFd = -1;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static unsigned threadCount; /* atomic: the next thread's number */

static double clamp(double r) { return r < 0 ? 0 : r > 1 ? 1 : r; }

static double rateFrom(const char* name) {
  const char* text = getenv(name);
  return text == NULL ? 0 : clamp(strtod(text, NULL));
}

/* "R", or "eintr:R,eagain:R,short:R" (with `names`) in any order and any
 * subset. */
static struct SoftRates softRatesFrom(const char* name, const char* const* names) {
  struct SoftRates r = {{0, 0, 0, 0}};
  const char* text = getenv(name);
  if (text == NULL) return r;
  if (strchr(text, ':') == NULL) {
    double each = clamp(strtod(text, NULL)) / 3;
    r.of[kEintr] = r.of[kEagain] = r.of[kShort] = each;
    return r;
  }
  for (int k = kEintr; k <= kShort; ++k) {
    const char* at = strstr(text, names[k]);
    if (at != NULL && at[strlen(names[k])] == ':') r.of[k] = clamp(strtod(at + strlen(names[k]) + 1, NULL));
  }
  return r;
}

static void init(void) {
  realSend = (send_fn)dlsym(RTLD_NEXT, "send");
  realRecv = (recv_fn)dlsym(RTLD_NEXT, "recv");
  realWrite = (write_fn)dlsym(RTLD_NEXT, "write");
  realAccept4 = (accept4_fn)dlsym(RTLD_NEXT, "accept4");
  realEpollWait = (epoll_wait_fn)dlsym(RTLD_NEXT, "epoll_wait");
  rateSend = softRatesFrom("FAULT_SEND", kSoftNames);
  rateRecv = softRatesFrom("FAULT_RECV", kSoftNames);
  rateWrite = softRatesFrom("FAULT_WRITE", kSoftNames);
  rateEpoll = softRatesFrom("FAULT_EPOLL", kEpollNames);
  rateHard = rateFrom("FAULT_HARD");
  rateAccept = rateFrom("FAULT_ACCEPT");
  const char* script = getenv("FAULT_EPOLL_SCRIPT");
  if (script != NULL) epollScript = script;
  epollScriptSize = strlen(epollScript);
  const char* s = getenv("FAULT_SEED");
  if (s != NULL) seed = strtoull(s, NULL, 10);
  const char* path = getenv("FAULT_LOG");
  if (path != NULL && path[0] != '\0') logFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

static void ready(void) { pthread_once(&once, init); }

__attribute__((constructor)) static void start(void) { ready(); }

/* splitmix64, one state per thread. */
static __thread uint64_t state;
static __thread int seeded;

static uint64_t next(void) {
  if (!seeded) {
    uint64_t n = __atomic_fetch_add(&threadCount, 1, __ATOMIC_RELAXED);
    state = seed ^ (n * 0xd1b54a32d192ed03ULL);
    seeded = 1;
  }
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

static double uniform(void) { return (double)(next() >> 11) * 0x1.0p-53; }
static int chance(double rate) { return rate > 0 && uniform() < rate; }
static unsigned pick(unsigned n) { return (unsigned)(next() % n); }

/* A short count: at least 1, fewer than `len` (REQUIRES: len > 1). */
static size_t shorter(size_t len) { return 1 + (size_t)(next() % (len - 1)); }

/* One draw per call: which soft fault, if any. */
static enum Soft soft(const struct SoftRates* r) {
  if (r->of[kEintr] + r->of[kEagain] + r->of[kShort] <= 0) return kNone;
  double u = uniform();
  for (int k = kEintr; k <= kShort; ++k) {
    if (u < r->of[k]) return (enum Soft)k;
    u -= r->of[k];
  }
  return kNone;
}

/* The peer of each connection accept4 gave, by descriptor: a socket the peer
 * has reset has no peer name any more, and its faults still name the port. */
enum { kPeers = 32768 };
static struct sockaddr_in acceptedPeers[kPeers];

static void logLine(const char* call, const char* error, int fd) {
  if (logFd < 0) return;
  char line[128];
  int n;
  struct sockaddr_in peer;
  memset(&peer, 0, sizeof peer);
  socklen_t len = sizeof peer;
  if (fd >= 0 && getpeername(fd, (struct sockaddr*)&peer, &len) != 0 && fd < kPeers) peer = acceptedPeers[fd];
  if (fd >= 0 && peer.sin_family == AF_INET) {
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    n = snprintf(line, sizeof line, "%s %s %s:%u\n", call, error, host, (unsigned)ntohs(peer.sin_port));
  } else {
    n = snprintf(line, sizeof line, "%s %s\n", call, error);
  }
  if (n > 0) (void)realWrite(logFd, line, (size_t)n);
}

static int internetSocket(int fd) {
  struct sockaddr_storage addr;
  memset(&addr, 0, sizeof addr);
  socklen_t len = sizeof addr;
  return getsockname(fd, (struct sockaddr*)&addr, &len) == 0 &&
         (addr.ss_family == AF_INET || addr.ss_family == AF_INET6);
}

/* Whether a hard fault was drawn for a call on an internet socket; if so
 * errno is set and the fault logged. */
static int hard(const char* call, int fd) {
  if (!chance(rateHard) || !internetSocket(fd)) return 0;
  int err = pick(2) == 0 ? ENOBUFS : ENOMEM;
  logLine(call, err == ENOBUFS ? "ENOBUFS" : "ENOMEM", fd);
  errno = err;
  return 1;
}

/* Applies a soft fault: returns 1 with errno set when the call must fail,
 * else 0 with `len` possibly cut short. */
static int applySoft(enum Soft f, size_t* len) {
  switch (f) {
    case kEintr:
      errno = EINTR;
      return 1;
    case kEagain:
      errno = EAGAIN;
      return 1;
    case kShort:
      if (*len > 1) *len = shorter(*len);
      return 0;
    case kNone:
      return 0;
  }
  return 0;
}

/* Whether the kernel queues a write of `len` bytes to `fd` whole or not at
 * all because `fd` is a UNIX stream socket that takes that much in one
 * buffer: up to half its send buffer less 64 bytes, and 32 KiB. */
static int unixStreamWhole(int fd, size_t len) {
  int domain = 0, type = 0, sendBuffer = 0;
  socklen_t size = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) return 0;
  size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return 0;
  size = sizeof sendBuffer;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size) != 0) return 0;
  long whole = sendBuffer / 2 - 64;
  if (whole > 32768) whole = 32768;
  return whole > 0 && len <= (size_t)whole;
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
  ready();
  if (hard("send", fd)) return -1;
  enum Soft f = soft(&rateSend);
  if (f == kShort && unixStreamWhole(fd, len)) f = kNone;
  if (applySoft(f, &len)) return -1;
  return realSend(fd, buf, len, flags);
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
  ready();
  if (hard("recv", fd)) return -1;
  enum Soft f = soft(&rateRecv);
  if (f == kEagain && (flags & MSG_DONTWAIT)) f = kNone;
  if (applySoft(f, &len)) return -1;
  return realRecv(fd, buf, len, flags);
}

static int sameFile(const struct stat* a, int fd) {
  struct stat b;
  return fstat(fd, &b) == 0 && a->st_dev == b.st_dev && a->st_ino == b.st_ino;
}

/* Whether fault `f` may meet a write of `len` bytes to `fd`: descriptors 1
 * and 2, another description of the same file, or a socket; not a short
 * count where a pipe takes the write whole. */
static int faultsWrite(int fd, enum Soft f, size_t len) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  if (f == kShort && S_ISFIFO(st.st_mode) && len <= PIPE_BUF) return 0;
  if (f == kShort && S_ISSOCK(st.st_mode) && unixStreamWhole(fd, len)) return 0;
  if (fd == 1 || fd == 2 || S_ISSOCK(st.st_mode)) return 1;
  if (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) return 0;
  return sameFile(&st, 1) || sameFile(&st, 2);
}

ssize_t write(int fd, const void* buf, size_t len) {
  ready();
  /* Drawn first, so that a write without a fault costs no fstat. */
  enum Soft f = soft(&rateWrite);
  if (f != kNone && faultsWrite(fd, f, len) && applySoft(f, &len)) return -1;
  return realWrite(fd, buf, len);
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  ready();
  if (chance(rateAccept)) {
    static const int errs[] = {ECONNABORTED, EMFILE, EINTR};
    static const char* const names[] = {"ECONNABORTED", "EMFILE", "EINTR"};
    unsigned i = pick(3);
    logLine("accept4", names[i], -1);
    errno = errs[i];
    return -1;
  }
  const int conn = realAccept4(fd, addr, len, flags);
  if (conn >= 0 && conn < kPeers) {
    struct sockaddr_in peer;
    socklen_t peerLen = sizeof peer;
    memset(&peer, 0, sizeof peer);
    if (getpeername(conn, (struct sockaddr*)&peer, &peerLen) != 0) peer.sin_family = AF_UNSPEC;
    acceptedPeers[conn] = peer;
  }
  return conn;
}

/* The call's letter in FAULT_EPOLL_SCRIPT, or 0 past its end. */
static char scripted(void) {
  size_t call = __atomic_fetch_add(&epollCalls, 1, __ATOMIC_RELAXED);
  if (call >= epollScriptSize) return 0;
  return epollScript[call];
}

int epoll_wait(int epfd, struct epoll_event* events, int max, int timeout) {
  ready();
  const char step = scripted();
  if (step == 'e') {
    logLine("epoll_wait", "EAGAIN", -1);
    errno = EAGAIN;
    return -1;
  }
  if (step != 0) return realEpollWait(epfd, events, max, timeout);
  switch (soft(&rateEpoll)) {
    case kEintr:
      errno = EINTR;
      return -1;
    case kEagain:
      logLine("epoll_wait", "EAGAIN", -1);
      errno = EAGAIN;
      return -1;
    case kShort:
      return 0;
    case kNone:
      break;
  }
  return realEpollWait(epfd, events, max, timeout);
}
