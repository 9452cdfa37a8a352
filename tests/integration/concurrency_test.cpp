// Many clients at once, each pipelining a mix of requests on connections that
// the server spreads over its I/O threads: every answer is right and in
// order, and every console line is whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "integration/harness.h"

namespace {

constexpr int kClients = 8;
constexpr int kConnectionsPerClient = 4;
constexpr int kRequestsPerConnection = 60;

// One connection's requests, the answers they get (Date masked) and the
// console lines they add, in the order one I/O thread writes them.
struct Script {
  std::string requests, answers;
  std::vector<std::string> lines;
};

Script scriptFor(int client, int connection) {
  const std::string right = "Authorization: Basic " + harness::Base64("K:S") + "\r\n";
  const std::string wrong = "Authorization: Basic " + harness::Base64("K:s") + "\r\n";
  Script s;
  for (int i = 0; i < kRequestsPerConnection; ++i) {
    const std::string id = "c" + std::to_string(client) + "n" + std::to_string(connection) + "r" + std::to_string(i);
    switch (i % 3) {
      case 0:
        s.requests += "GET /my/callback/api?echostr=" + id + " HTTP/1.1\r\n" + right + "\r\n";
        s.answers += harness::Answer("200 OK", id);
        s.lines.insert(s.lines.end(), {"come GET /my/callback/api?echostr=" + id, "Check echostr: " + id, "Check OK.",
                                       "Check return 200 " + id});
        break;
      case 1:
        s.requests += "GET /my/callback/api?echostr=" + id + " HTTP/1.1\r\n" + wrong + "\r\n";
        s.answers += harness::Answer("500 Internal Server Error", "");
        s.lines.insert(s.lines.end(), {"come GET /my/callback/api?echostr=" + id, "masterSecret mismatch !",
                                       "BasicAuth fail.", "Check return 500 "});
        break;
      default:
        s.requests += "GET /other/" + id + " HTTP/1.1\r\n\r\n";
        s.answers += harness::NotFound();
        s.lines.push_back("come GET /other/" + id);
        break;
    }
  }
  return s;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(text.substr(begin, end - begin));
  }
  if (begin < text.size()) lines.push_back(text.substr(begin));  // a torn last line
  return lines;
}

TEST(Concurrency, ManyPipeliningClientsAtOnce) {
  harness::Server s;
  ASSERT_TRUE(s.Run()) << s.outText << s.errText;
  s.NewOut();

  std::vector<std::string> wantLines;
  std::vector<std::vector<Script>> scripts(kClients);
  for (int c = 0; c < kClients; ++c) {
    for (int n = 0; n < kConnectionsPerClient; ++n) {
      scripts[c].push_back(scriptFor(c, n));
      wantLines.insert(wantLines.end(), scripts[c][n].lines.begin(), scripts[c][n].lines.end());
    }
  }

  // Each client opens its connections, sends every request on each, then
  // reads each connection's answers. Failures are noted here and checked on
  // the main thread.
  std::vector<std::vector<std::string>> got(kClients, std::vector<std::string>(kConnectionsPerClient));
  std::atomic<int> running{kClients};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<int> fds;
      for (int n = 0; n < kConnectionsPerClient; ++n) {
        const int fd = s.Connect();
        fds.push_back(fd);
        if (fd < 0 || !harness::SendAll(fd, scripts[c][n].requests)) got[c][n] = "<connect or send failed>";
      }
      for (int n = 0; n < kConnectionsPerClient; ++n) {
        if (fds[n] < 0) continue;
        if (got[c][n].empty()) {
          got[c][n] = harness::MaskDate(harness::ReadResponses(fds[n], kRequestsPerConnection));
        }
        close(fds[n]);
      }
      running.fetch_sub(1);
    });
  }
  // The console lines are read meanwhile, so that a full pipe never holds
  // up the server.
  std::string out;
  for (auto end = harness::Clock::now() + 2 * harness::kWait; running.load() > 0 && harness::Clock::now() < end;) {
    out += s.NewOut();
    usleep(5000);
  }
  for (std::thread& t : clients) t.join();
  s.Drain(200);
  out += s.NewOut();

  for (int c = 0; c < kClients; ++c) {
    for (int n = 0; n < kConnectionsPerClient; ++n) {
      EXPECT_EQ(got[c][n], scripts[c][n].answers) << "client " << c << ", connection " << n;
    }
  }
  // Lines of different threads interleave, but each is whole and none is
  // lost or doubled.
  std::vector<std::string> lines = splitLines(out);
  std::sort(lines.begin(), lines.end());
  std::sort(wantLines.begin(), wantLines.end());
  EXPECT_EQ(lines.size(), wantLines.size());
  EXPECT_TRUE(lines == wantLines) << "console lines torn, lost or doubled";
  EXPECT_EQ(s.NewErr(), "");
}

}  // namespace
