#include "http/os/listen_addr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http/os/listener.h"
#include "tests/support/enum_print.h"

namespace http {
namespace {

// The last colon is not simply taken as the separator: a host containing colons needs brackets, so
// "::1:80" is refused while "[::1]:80" gives "::1" and "80" with the brackets removed. Empty hosts
// and ports are accepted here; judging them is left to later steps.
TEST(SplitHostPort, Table) {
  struct Case {
    int line;
    std::string_view text;
    SplitError error;
    std::string_view host, port;
  };
  const Case cases[] = {
      {__LINE__, "127.0.0.1:80", SplitError::kNone, "127.0.0.1", "80"},
      {__LINE__, ":80", SplitError::kNone, "", "80"},
      {__LINE__, ":", SplitError::kNone, "", ""},
      {__LINE__, "host:", SplitError::kNone, "host", ""},
      {__LINE__, "[::1]:80", SplitError::kNone, "::1", "80"},
      {__LINE__, "[]:80", SplitError::kNone, "", "80"},
      {__LINE__, "[::ffff:127.0.0.1]:0", SplitError::kNone, "::ffff:127.0.0.1", "0"},
      {__LINE__, "", SplitError::kMissingPort, "", ""},
      {__LINE__, "127.0.0.1", SplitError::kMissingPort, "", ""},
      {__LINE__, "[::1]", SplitError::kMissingPort, "", ""},
      {__LINE__, "[::1]80", SplitError::kMissingPort, "", ""},
      {__LINE__, "[x]y:80", SplitError::kMissingPort, "", ""},
      {__LINE__, "a:b:c", SplitError::kTooManyColons, "", ""},
      {__LINE__, "::1:80", SplitError::kTooManyColons, "", ""},
      {__LINE__, "[::1]:80:90", SplitError::kTooManyColons, "", ""},
      {__LINE__, "[::1", SplitError::kMissingBracket, "", ""},
      {__LINE__, "[:80", SplitError::kMissingBracket, "", ""},
      {__LINE__, "x[:80", SplitError::kUnexpectedOpenBracket, "", ""},
      {__LINE__, "[a[b]:80", SplitError::kUnexpectedOpenBracket, "", ""},
      {__LINE__, "x]:80", SplitError::kUnexpectedCloseBracket, "", ""},
      {__LINE__, "[a]:8]", SplitError::kUnexpectedCloseBracket, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    HostPort got = SplitHostPort(c.text);
    EXPECT_EQ(got.error, c.error);
    // The parts are compared only on success; for a refused text the table makes no demand on
    // them.
    if (c.error == SplitError::kNone) {
      EXPECT_EQ(got.host, c.host);
      EXPECT_EQ(got.port, c.port);
    }
  }
}

// A port is at most one sign followed by digits. A byte that is not a digit makes the text a
// service name even after too large a number, so "99999x" is a name while "99999" is invalid. No
// digits at all counts as 0, and a minus sign is accepted only when the value is zero.
TEST(ParsePort, Table) {
  struct Case {
    int line;
    std::string_view text;
    PortKind kind;
    uint16_t number;
  };
  // The long numbers guard against wraparound: 4294967376 reduced to 32 bits would be 80 and pass
  // as a valid port, so the range has to be enforced before the value can wrap.
  const Case cases[] = {
      {__LINE__, "", PortKind::kNumber, 0},
      {__LINE__, "+", PortKind::kNumber, 0},
      {__LINE__, "-", PortKind::kNumber, 0},
      {__LINE__, "0", PortKind::kNumber, 0},
      {__LINE__, "-0", PortKind::kNumber, 0},
      {__LINE__, "-000", PortKind::kNumber, 0},
      {__LINE__, "80", PortKind::kNumber, 80},
      {__LINE__, "+80", PortKind::kNumber, 80},
      {__LINE__, "0000080", PortKind::kNumber, 80},
      {__LINE__, "65535", PortKind::kNumber, 65535},
      {__LINE__, "65536", PortKind::kInvalid, 0},
      {__LINE__, "99999", PortKind::kInvalid, 0},
      {__LINE__, "4294967376", PortKind::kInvalid, 0},  // 2^32 + 80
      {__LINE__, "99999999999999999999999999999", PortKind::kInvalid, 0},
      {__LINE__, "-5", PortKind::kInvalid, 0},
      {__LINE__, "-65536", PortKind::kInvalid, 0},
      {__LINE__, "http", PortKind::kServiceName, 0},
      {__LINE__, "8x", PortKind::kServiceName, 0},
      {__LINE__, "99999x", PortKind::kServiceName, 0},
      {__LINE__, "+-1", PortKind::kServiceName, 0},
      {__LINE__, "++1", PortKind::kServiceName, 0},
      {__LINE__, "-http", PortKind::kServiceName, 0},
      {__LINE__, " 80", PortKind::kServiceName, 0},
      {__LINE__, "80 ", PortKind::kServiceName, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    PortText got = ParsePort(c.text);
    EXPECT_EQ(got.kind, c.kind);
    // The number is meaningful only for kNumber; for the other kinds the 0 in the table is a
    // filler.
    if (c.kind == PortKind::kNumber) {
      EXPECT_EQ(got.number, c.number);
    }
  }
}

// Only names the local files answer: "localhost" from /etc/hosts, "http" from
// the service database. No lookup goes to a name server.
TEST(ResolveListenAddr, Table) {
  // Each row fills either the display text or the error, and the loop takes an empty error to mean
  // that the address must resolve.
  struct Case {
    int line;
    std::string_view text;
    std::string_view display;  // when it resolves
    std::string_view error;    // when it does not
  };
  const Case cases[] = {
      {__LINE__, "", ":0", ""},
      {__LINE__, ":", ":0", ""},
      {__LINE__, ":0", ":0", ""},
      {__LINE__, ":80", ":80", ""},
      {__LINE__, ":+80", ":80", ""},
      {__LINE__, ":-0", ":0", ""},
      {__LINE__, "127.0.0.1:80", "127.0.0.1:80", ""},
      {__LINE__, "0.0.0.0:65535", "0.0.0.0:65535", ""},
      {__LINE__, "10.1.2.3:http", "10.1.2.3:80", ""},
      {__LINE__, ":HTTP", ":80", ""},
      {__LINE__, "localhost:0", "127.0.0.1:0", ""},
      {__LINE__, "[127.0.0.1]:80", "127.0.0.1:80", ""},
      {__LINE__, "[::ffff:127.0.0.1]:0", "127.0.0.1:0", ""},
      {__LINE__, "[::]:0", "0.0.0.0:0", ""},
      {__LINE__, "127.0.0.1", "", "listen tcp4: address 127.0.0.1: missing port in address"},
      {__LINE__, "+80", "", "listen tcp4: address +80: missing port in address"},
      {__LINE__, "[x]y:80", "", "listen tcp4: address [x]y:80: missing port in address"},
      {__LINE__, "a:b:c", "", "listen tcp4: address a:b:c: too many colons in address"},
      {__LINE__, "[::1", "", "listen tcp4: address [::1: missing ']' in address"},
      {__LINE__, "x[:80", "", "listen tcp4: address x[:80: unexpected '[' in address"},
      {__LINE__, "x]:80", "", "listen tcp4: address x]:80: unexpected ']' in address"},
      {__LINE__, ":99999", "", "listen tcp4: address 99999: invalid port"},
      {__LINE__, ":-5", "", "listen tcp4: address -5: invalid port"},
      // The port is checked before the host is looked up.
      {__LINE__, "no-such-host.invalid:99999", "", "listen tcp4: address 99999: invalid port"},
      {__LINE__, ":no-such-service", "", "listen tcp4: lookup tcp/no-such-service: unknown port"},
      {__LINE__, "[::1]:80", "", "listen tcp4: address ::1: no suitable address found"},
      {__LINE__, "[fe80::1%lo]:80", "", "listen tcp4: address fe80::1%lo: no suitable address found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    ResolveResult got = ResolveListenAddr(c.text);
    if (c.error.empty()) {
      // Fatal, with the resolver's own message in the output, because the display text is of no
      // use after a failure.
      ASSERT_TRUE(got.ok) << got.error;
      EXPECT_EQ(got.addr.display, c.display);
    } else {
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.error, c.error);
    }
  }
}

TEST(ResolveListenAddr, FillsTheSocketAddress) {
  ResolveResult got = ResolveListenAddr("127.0.0.2:8080");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.addr.addr.sin_family, AF_INET);
  EXPECT_EQ(ntohs(got.addr.addr.sin_port), 8080);
  EXPECT_EQ(ntohl(got.addr.addr.sin_addr.s_addr), 0x7f000002u);

  // A missing host and the IPv6 wildcard must both end up as the IPv4 wildcard address.
  for (std::string_view any : {":80", "[::]:80"}) {
    got = ResolveListenAddr(any);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.addr.addr.sin_addr.s_addr, htonl(INADDR_ANY)) << any;
  }
}

// Asks the kernel which port a socket is bound to, in host byte order. Returns 0 if the query
// fails, which cannot be confused with a listening TCP socket's port.
uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

TEST(OpenListener, ListensAndReportsBindFailures) {
  // Port 0 makes the kernel pick a free port, so the test does not collide with other listeners on
  // the machine.
  ResolveResult resolved = ResolveListenAddr("127.0.0.1:0");
  ASSERT_TRUE(resolved.ok);
  ListenResult first = OpenListener(resolved.addr, 16);
  ASSERT_GE(first.fd, 0) << first.error;
  EXPECT_TRUE(fcntl(first.fd, F_GETFD) & FD_CLOEXEC);
  // The listener is left in blocking mode, so a plain accept on it waits for a connection.
  EXPECT_FALSE(fcntl(first.fd, F_GETFL) & O_NONBLOCK);
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(getsockopt(first.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_NE(reuse, 0);
  // SO_ACCEPTCONN is nonzero only once listen has been called, so this tells a listening socket
  // from one that is merely bound.
  int accepting = 0;
  len = sizeof accepting;
  ASSERT_EQ(getsockopt(first.fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len), 0);
  EXPECT_NE(accepting, 0);

  // A second listener on the same port: reuse does not allow two listeners.
  uint16_t port = boundPort(first.fd);
  // With port 0 the second listener would get a free port of its own and the expected conflict
  // would not occur.
  ASSERT_NE(port, 0);
  std::string text = "127.0.0.1:" + std::to_string(port);
  resolved = ResolveListenAddr(text);
  ASSERT_TRUE(resolved.ok);
  // The first listener has to be still open at this point, as it is what makes the bind fail.
  ListenResult second = OpenListener(resolved.addr, 16);
  EXPECT_EQ(second.fd, -1);
  EXPECT_EQ(second.error, "listen tcp4 " + text + ": bind: address already in use");
  close(first.fd);

  // An address of no interface here (TEST-NET-1); nothing is sent.
  resolved = ResolveListenAddr("192.0.2.1:0");
  // Resolving succeeds because it does not ask whether the address belongs to this machine; only
  // the bind finds that out.
  ASSERT_TRUE(resolved.ok);
  ListenResult foreign = OpenListener(resolved.addr, 16);
  EXPECT_EQ(foreign.fd, -1);
  EXPECT_EQ(foreign.error, "listen tcp4 192.0.2.1:0: bind: cannot assign requested address");
}

// Every accepted socket is served with no-delay and keep-alive probes after
// 15 idle seconds, every 15 seconds: it inherits them from the listener.
TEST(OpenListener, AcceptedSocketsInheritConnectionOptions) {
  ResolveResult resolved = ResolveListenAddr("127.0.0.1:0");
  ASSERT_TRUE(resolved.ok);
  ListenResult listener = OpenListener(resolved.addr, 16);
  ASSERT_GE(listener.fd, 0) << listener.error;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(boundPort(listener.fd));
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake and queues the connection before anyone accepts it, so one
  // thread can connect first and accept afterwards without blocking.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing sets options on this socket, so whatever is read from it below came from the listener.
  int accepted = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // Reads one integer option. The check inside matters: if the query failed, the initial -1 would
  // still satisfy the "not 0" comparisons below.
  auto option = [accepted](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(accepted, level, name, &value, &len), 0);
    return value;
  };
  EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);

  // Bytes sent as more to come wait in the socket (for up to 200 ms) until
  // they are pushed; the push sends them at once.
  auto unsent = [accepted] {
    int bytes = -1;
    // SIOCOUTQNSD counts the bytes not yet sent at all; bytes sent but not acknowledged are left
    // out, so the result does not depend on how fast the peer acknowledges.
    EXPECT_EQ(ioctl(accepted, SIOCOUTQNSD, &bytes), 0);
    return bytes;
  };
  // Small enough to stay below one full segment on the loopback interface; MSG_MORE holds back
  // only a partial segment.
  const std::string bytes(2000, 'x');
  ASSERT_EQ(send(accepted, bytes.data(), bytes.size(), MSG_MORE), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(unsent(), 2000);
  PushHeldOutput(accepted);
  // Has to be read right after the push, since after the 200 ms limit the bytes would leave by
  // themselves and the check would prove nothing.
  EXPECT_EQ(unsent(), 0);
  // On a socket of another kind the push does nothing.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  PushHeldOutput(pair[0]);
  close(pair[0]);
  close(pair[1]);
  close(accepted);
  close(client);
  close(listener.fd);
}

// Gives each test a private directory and removes it with the files made through File.
class ListenBacklogTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/backlog_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // The files go first, because rmdir removes only an empty directory.
  void TearDown() override {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // Writes a file into the test's directory, registers it for removal and returns its path. A
  // repeated name would overwrite the earlier content. The checks are non-fatal because a fatal
  // one can only be used in a function that returns void.
  std::string File(std::string_view name, std::string_view content) {
    std::string path = dir_ + "/" + std::string(name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

// Values from 1 to 65535 are used as they are and larger ones are cut to 65535, even when they
// have too many digits for an integer type. Zero, negative, empty and non-numeric content fall
// back to 128.
TEST_F(ListenBacklogTest, Table) {
  struct Case {
    int line;
    std::string_view content;
    int want;
  };
  const Case cases[] = {
      {__LINE__, "4096\n", 4096},    {__LINE__, "1", 1},      {__LINE__, "65535\n", 65535},
      {__LINE__, "100000\n", 65535}, {__LINE__, "0\n", 128},  {__LINE__, "", 128},
      {__LINE__, "junk\n", 128},     {__LINE__, "-1\n", 128}, {__LINE__, "99999999999999999999999\n", 65535},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The running number gives each row its own file.
    std::string path = File("somaxconn" + std::to_string(i++), c.content);
    EXPECT_EQ(ListenBacklog(path.c_str()), c.want) << "case at line " << c.line;
  }
  // Failing to open or read the file gives the same fallback as unusable content, so the caller
  // gets a usable backlog and no error.
  EXPECT_EQ(ListenBacklog((dir_ + "/missing").c_str()), 128);
  EXPECT_EQ(ListenBacklog(dir_.c_str()), 128);  // a directory cannot be read
}

}  // namespace
}  // namespace http
