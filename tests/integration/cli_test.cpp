// The command line of the real binary: the argument-count rule, options and
// their errors, the banner, failed listens, and the master secret vanishing
// from the process's command line.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "integration/harness.h"

namespace {

using harness::Process;

constexpr char kUsage[] = "callback-api-server -listen_addr [] -key [] -secret []\n";
constexpr char kListing[] =
    "Usage of callback-api-server:\n"
    "  -key string\n"
    "    \tBrennix渠道channelkey\n"
    "  -listen_addr string\n"
    "    \t鉴听地址端口 (default \"127.0.0.1:80\")\n"
    "  -secret string\n"
    "    \tBrennix渠道masterSecret\n";

std::string ListenErr(const std::string& text) {
  return "CallbackApiSvrCommand server ListenAndServe err: " + text + "\n";
}

std::string Banner(const std::string& listenAddr, const std::string& key) {
  return "CallbackApiSvrCommand Run\nlisten_addr: " + listenAddr + "\nchannelkey: " + key + "\n";
}

// Starts the binary with argv[0] "callback-api-server" followed by `args`
// and waits for it to end by itself.
struct Ended {
  int status;
  std::string out, err;
};
Ended RunToEnd(const std::vector<std::string>& args, std::string argv0 = "callback-api-server") {
  Process p;
  std::vector<std::string> argv = {std::move(argv0)};
  argv.insert(argv.end(), args.begin(), args.end());
  p.Start(argv);
  int st = p.Wait();
  return {st, p.outText, p.errText};
}

int ExitCode(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1000 - waitStatus; }

// Runs that end before serving: nothing ever reaches standard output.
TEST(CommandLine, EndsBeforeServing) {
  const std::string usage = kUsage;
  const std::string listing = kListing;
  struct Case {
    int line;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
    std::string argv0 = "callback-api-server";
  };
  const Case cases[] = {
      // Fewer than three arguments: the usage line, whatever they are.
      {__LINE__, {}, 0, usage},
      {__LINE__, {"-h"}, 0, usage},
      {__LINE__, {"-key", "k"}, 0, usage},
      {__LINE__, {"-x", "-y"}, 0, usage},
      {__LINE__, {}, 0, "./srv -listen_addr [] -key [] -secret []\n", "./srv"},
      // Enough arguments, but no channel key or master secret after parsing.
      {__LINE__, {"a", "b", "c"}, 0, usage},
      {__LINE__, {"-key", "-secret", "x", "y"}, 0, usage},
      {__LINE__, {"-key=k", "--", "-secret=s"}, 0, usage},
      {__LINE__, {"-key=k", "-", "-secret=s"}, 0, usage},
      {__LINE__, {"-key=k", "", "-secret=s"}, 0, usage},
      {__LINE__, {"-key=", "-secret=s", "x"}, 0, usage},
      {__LINE__, {"-secret=s", "-key=k", "-key="}, 0, usage},
      // Help requests: the listing alone.
      {__LINE__, {"-h", "a", "b"}, 2, listing},
      {__LINE__, {"--help", "a", "b"}, 2, listing},
      {__LINE__, {"-key=k", "-secret=s", "-help=x"}, 2, listing},
      {__LINE__, {"-h", "a", "b"}, 2, "Usage:" + listing.substr(listing.find('\n')), ""},
      // Option errors: the error line, then the listing, even with both
      // credentials already given.
      {__LINE__, {"-x", "1", "-key", "k"}, 2, "flag provided but not defined: -x\n" + listing},
      {__LINE__, {"-key=k", "-secret=s", "-foo=1"}, 2, "flag provided but not defined: -foo\n" + listing},
      {__LINE__, {"-Key=k", "-secret=s", "x"}, 2, "flag provided but not defined: -Key\n" + listing},
      {__LINE__, {"-key=k", "-secret=s", "-listen_addr"}, 2, "flag needs an argument: -listen_addr\n" + listing},
      {__LINE__, {"---x", "a", "b"}, 2, "bad flag syntax: ---x\n" + listing},
      {__LINE__, {"-=x", "a", "b"}, 2, "bad flag syntax: -=x\n" + listing},
      {__LINE__, {"-key=k", "-secret=s", "--=x"}, 2, "bad flag syntax: --=x\n" + listing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Ended e = RunToEnd(c.args, c.argv0);
    EXPECT_EQ(ExitCode(e.status), c.exitCode);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, c.err);
  }
}

// Runs that get as far as listening and fail there: the banner, the error
// line on standard output, status 1, nothing on standard error.
TEST(CommandLine, ListenFails) {
  // A port held by a listener of ours.
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    int line;
    std::vector<std::string> args;
    std::string listenAddr, key, errorText;
  };
  const Case cases[] = {
      {__LINE__,
       {"-listen_addr", "127.0.0.1", "-key=K", "-secret=S"},
       "127.0.0.1",
       "K",
       "listen tcp4: address 127.0.0.1: missing port in address"},
      {__LINE__,
       {"-listen_addr", ":99999", "-key", "K", "-secret", "S"},
       ":99999",
       "K",
       "listen tcp4: address 99999: invalid port"},
      {__LINE__,
       {"--listen_addr=1:2:3", "--key=K", "--secret=S"},
       "1:2:3",
       "K",
       "listen tcp4: address 1:2:3: too many colons in address"},
      {__LINE__,
       {"-listen_addr=" + busy, "-key=K", "-secret=S"},
       busy,
       "K",
       "listen tcp4 " + busy + ": bind: address already in use"},
      // Not an address of this machine; the bind fails locally.
      {__LINE__,
       {"-listen_addr=192.0.2.1:1", "-key=K", "-secret=S"},
       "192.0.2.1:1",
       "K",
       "listen tcp4 192.0.2.1:1: bind: cannot assign requested address"},
      // An argument after the options is ignored.
      {__LINE__,
       {"-listen_addr=127.0.0.1", "-key=K", "-secret=S", "extra", "-x"},
       "127.0.0.1",
       "K",
       "listen tcp4: address 127.0.0.1: missing port in address"},
      // The value of an option without "=" is the next argument, dash or not;
      // the last value given wins.
      {__LINE__,
       {"-key", "-secret", "-secret", "S", "-listen_addr=a", "-listen_addr=127.0.0.1"},
       "127.0.0.1",
       "-secret",
       "listen tcp4: address 127.0.0.1: missing port in address"},
      {__LINE__,
       {"-key=a=b", "-secret=S", "-listen_addr=127.0.0.1"},
       "127.0.0.1",
       "a=b",
       "listen tcp4: address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Ended e = RunToEnd(c.args);
    EXPECT_EQ(ExitCode(e.status), 1);
    EXPECT_EQ(e.out, Banner(c.listenAddr, c.key) + ListenErr(c.errorText));
    EXPECT_EQ(e.err, "");
  }
  close(held);
}

// Four arguments leave the listen address at 127.0.0.1:80. Holding that port
// makes the run end with a bind error instead of serving there.
TEST(CommandLine, DefaultListenAddress) {
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(80);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reason = "address already in use";
  if (bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ASSERT_EQ(listen(held, 1), 0);
  } else if (errno == EACCES) {
    reason = "permission denied";
  } else {
    ASSERT_EQ(errno, EADDRINUSE);  // someone else serves there: the same refusal
  }
  Ended e = RunToEnd({"-key", "K", "-secret", "S"});
  EXPECT_EQ(ExitCode(e.status), 1);
  EXPECT_EQ(e.out, Banner("127.0.0.1:80", "K") + ListenErr("listen tcp4 127.0.0.1:80: bind: " + reason));
  EXPECT_EQ(e.err, "");
  close(held);
}

std::string CmdLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Once the banner is out, the master secret can no longer be read from the
// process's command line, in either option form; the secret given is still
// the one checked, and the mask itself is no password.
TEST(CommandLine, SecretLeavesCommandLine) {
  // No byte of the secret occurs anywhere else on these command lines.
  const std::string secret = "QZJV";
  struct Case {
    int line;
    std::vector<std::string> args;  // "P" is replaced by the port
    std::string listenAddr;         // as the banner shows it
  };
  const Case cases[] = {
      {__LINE__, {"-listen_addr=127.0.0.1:P", "-key=K", "-secret=" + secret}, "127.0.0.1:P"},
      {__LINE__, {"-listen_addr", ":P", "-key", "K", "-secret", secret}, ":P"},
      {__LINE__, {"--secret", secret, "--key=K", "--listen_addr=127.0.0.1:P", "--secret=" + secret}, "127.0.0.1:P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    harness::Server s;
    // Port 0: the kernel chooses one no other socket holds, read back once
    // the server listens. A port found free before the start could be taken
    // meanwhile (another test's connection may get it as its own port).
    auto withPort = [](std::string a) {
      if (size_t at = a.find('P'); at != std::string::npos) a.replace(at, 1, "0");
      return a;
    };
    std::vector<std::string> argv = {"callback-api-server"};
    for (const std::string& a : c.args) argv.push_back(withPort(a));
    s.Start(argv);
    ASSERT_TRUE(s.WaitOut("channelkey: K\n")) << s.outText << s.errText;
    s.port = harness::ListeningPort(s.pid);
    ASSERT_NE(s.port, 0) << s.outText << s.errText;
    EXPECT_EQ(s.outText, Banner(withPort(c.listenAddr), "K"));

    std::string cmdline = CmdLine(s.pid);
    EXPECT_FALSE(cmdline.empty());
    EXPECT_EQ(cmdline.find_first_of(secret), std::string::npos) << cmdline;

    const std::string request = "GET /my/callback/api?echostr=ok HTTP/1.1\r\nAuthorization: Basic ";
    std::string right = harness::Exchange(s, request + harness::Base64("K:" + secret) + "\r\n\r\n");
    EXPECT_NE(right.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << right;
    EXPECT_EQ(right.substr(right.size() - 4), "\r\nok");
    std::string masked = harness::Exchange(s, request + harness::Base64("K:****") + "\r\n\r\n");
    EXPECT_NE(masked.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos) << masked;

    EXPECT_EQ(s.NewOut().find_first_of(secret), std::string::npos);
    EXPECT_EQ(s.NewErr(), "");
  }
}

// The master secret as a credential of the service manager's: with no
// -secret, the file master-secret in CREDENTIALS_DIRECTORY gives it (one
// trailing line feed removed), so it is on no command line and in no
// environment; a -secret given wins; a credential that cannot be used stops
// the start with a line naming its file, never falling back to no secret.
TEST(CommandLine, MasterSecretFromACredential) {
  char tmpl[] = "/tmp/cas-credentials-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/master-secret";
  auto write = [&file](const std::string& bytes) { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; };
  auto inDirectory = [&dir] { setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1); };
  const std::string request = "GET /my/callback/api?echostr=ok HTTP/1.1\r\nAuthorization: Basic ";
  auto answer = [&request](harness::Server& s, const std::string& credentials) {
    const std::string got = harness::Exchange(s, request + harness::Base64(credentials) + "\r\n\r\n");
    return got.substr(0, got.find("\r\n"));
  };

  write("QZ:JV\n");
  {
    harness::Server s;
    s.port = harness::FreePort();
    // Three arguments, as the argument-count rule wants, without a -secret.
    const std::vector<std::string> argv = {"callback-api-server", "-listen_addr", "127.0.0.1:" + std::to_string(s.port),
                                           "-key=K"};
    ASSERT_TRUE(s.RunArgv(argv, inDirectory)) << s.outText << s.errText;
    EXPECT_EQ(answer(s, "K:QZ:JV"), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer(s, "K:QZ:JV\n"), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(CmdLine(s.pid).find("QZ"), std::string::npos);
    std::ifstream environ("/proc/" + std::to_string(s.pid) + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    EXPECT_EQ(env.find("QZ"), std::string::npos);
    EXPECT_EQ(s.NewErr(), "");
  }
  {
    harness::Server s;  // -secret=S as well: the command line wins
    ASSERT_TRUE(s.Run({}, inDirectory)) << s.outText << s.errText;
    EXPECT_EQ(answer(s, "K:S"), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer(s, "K:QZ:JV"), "HTTP/1.1 500 Internal Server Error");
  }

  struct Case {
    int line;
    std::string bytes;  // the file's; "(dir)" makes it a directory
    std::string why;
  } const cases[] = {
      {__LINE__, "", "is empty"},
      {__LINE__, "\n", "is empty"},
      {__LINE__, std::string(65537, 's'), "is longer than 65536 bytes"},
      {__LINE__, "(dir)", "cannot be read: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.bytes == "(dir)") {
      std::remove(file.c_str());
      ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    } else {
      write(c.bytes);
    }
    Process p;
    p.Start({"callback-api-server", "-key=K", "-listen_addr", "127.0.0.1:1"}, inDirectory);
    EXPECT_EQ(ExitCode(p.Wait()), 2);
    EXPECT_EQ(p.errText, "CallbackApiSvrCommand master secret: credential " + file + ": " + c.why + "\n");
    EXPECT_EQ(p.outText, "");
    if (c.bytes == "(dir)") rmdir(file.c_str());
  }
  // No such credential: as without the directory, the usage line.
  std::remove(file.c_str());
  Process p;
  p.Start({"callback-api-server", "-key=K", "-listen_addr", "127.0.0.1:1"}, inDirectory);
  EXPECT_EQ(ExitCode(p.Wait()), 0);
  EXPECT_EQ(p.errText, kUsage);
  rmdir(dir.c_str());
}

// The listing, its error line and the usage line on a standard error that
// is hard to write: a non-blocking pipe nearly full at start, whose reader
// drains it after a while, gets every byte; a socket whose peer has gone
// loses them, and the process still ends with its own status.
TEST(CommandLine, ListingOnAHardStandardError) {
  const std::string listing = kListing;
  struct Case {
    int line;
    bool fullPipe;  // else a socket without a peer
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {__LINE__, true, {"-h", "a", "b"}, 2, listing},
      {__LINE__, true, {"-x", "1", "-key", "k"}, 2, "flag provided but not defined: -x\n" + listing},
      {__LINE__, true, {}, 0, kUsage},
      {__LINE__, false, {"-h", "a", "b"}, 2, ""},
      {__LINE__, false, {"-x", "1", "-key", "k"}, 2, ""},
      {__LINE__, false, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int fds[2];  // [0] ours, [1] the child's standard error
    std::string fill;
    if (c.fullPipe) {
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      (void)fcntl(fds[1], F_SETPIPE_SZ, 4096);
      ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
      const std::string block(256, 'f');
      while (write(fds[1], block.data(), block.size()) > 0) fill += block;
      // Room for less than any of the texts.
      char room[40];
      ASSERT_EQ(read(fds[0], room, sizeof room), static_cast<ssize_t>(sizeof room));
      fill.erase(0, sizeof room);
    } else {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      close(fds[0]);
      fds[0] = -1;
    }
    Process p;
    std::vector<std::string> argv = {"callback-api-server"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const int child = fds[1];
    p.Start(argv, [child] { dup2(child, STDERR_FILENO); });
    close(fds[1]);
    std::string got;
    int status = -1;
    if (c.fullPipe) {
      // The process waits for room, however long the reader takes.
      status = p.Wait(std::chrono::milliseconds(200));
      EXPECT_EQ(harness::Describe(status), "still running");
      got = harness::ReadUntilClose(fds[0]);
      close(fds[0]);
    }
    if (status == -1) status = p.Wait();
    EXPECT_EQ(harness::Describe(status), "exit status " + std::to_string(c.exitCode));
    if (c.fullPipe) {
      EXPECT_EQ(got, fill + c.err);
    }
    EXPECT_EQ(p.outText, "");
  }
}

}  // namespace
