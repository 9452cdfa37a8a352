// The bounds of the server's settings: settings outside them are refused when
// the server starts, with a text that names the setting; settings at their
// edges serve.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "http/driver/server.h"
#include "tests/support/fake_connection.h"

namespace {

using http::ServerSettings;

ServerSettings valid() {
  ServerSettings s;
  s.handler = [](http::RequestCtx& ctx) { ctx.AppendBody(ctx.RequestURI()); };
  s.readBufferSize = 10000;
  s.writeBufferSize = 2000;
  return s;
}

TEST(ServerSettings, OutOfBoundsRefusedBeforeListening) {
  struct Case {
    int line;
    void (*set)(ServerSettings&);
    std::string error;
  };
  const Case cases[] = {
      {__LINE__, [](ServerSettings& s) { s.handler = nullptr; }, "server settings: no request handler"},
      {__LINE__, [](ServerSettings& s) { s.readBufferSize = 0; },
       "server settings: read buffer size 0 is outside [18, 4294967295]"},
      {__LINE__, [](ServerSettings& s) { s.readBufferSize = ServerSettings::kShortestHead.size() - 1; },
       "server settings: read buffer size 17 is outside [18, 4294967295]"},
      {__LINE__, [](ServerSettings& s) { s.readBufferSize = size_t{1} << 32; },
       "server settings: read buffer size 4294967296 is outside [18, 4294967295]"},
      {__LINE__, [](ServerSettings& s) { s.writeBufferSize = 0; },
       "server settings: write buffer size 0 is outside [1, 1073741824]"},
      {__LINE__, [](ServerSettings& s) { s.writeBufferSize = (size_t{1} << 30) + 1; },
       "server settings: write buffer size 1073741825 is outside [1, 1073741824]"},
      {__LINE__, [](ServerSettings& s) { s.concurrency = 0; },
       "server settings: connection limit 0 is outside [1, 4294967294]"},
      {__LINE__, [](ServerSettings& s) { s.concurrency = UINT32_MAX; },
       "server settings: connection limit 4294967295 is outside [1, 4294967294]"},
      {__LINE__, [](ServerSettings& s) { s.ioThreads = 1025; },
       "server settings: I/O threads 1025 is outside [0, 1024]"},
      // The first bound broken is the one named.
      {__LINE__,
       [](ServerSettings& s) {
         s.readBufferSize = 0;
         s.concurrency = 0;
       },
       "server settings: read buffer size 0 is outside [18, 4294967295]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ServerSettings s = valid();
    c.set(s);
    EXPECT_EQ(http::SettingsError(s), c.error);
    // Refused before the address (one that cannot be resolved) is looked at.
    EXPECT_EQ(http::Server(s).ListenAndServe("no-port"), c.error);
  }
}

// Settings at their edges pass the check: the server goes on to the address
// (here one it cannot resolve, so that it returns).
TEST(ServerSettings, EdgesAccepted) {
  ServerSettings s = valid();
  EXPECT_EQ(http::SettingsError(s), "");
  s.readBufferSize = ServerSettings::kMinReadBufferSize;
  s.writeBufferSize = 1;
  s.concurrency = 1;
  s.ioThreads = ServerSettings::kMaxIoThreads;
  EXPECT_EQ(http::SettingsError(s), "");
  s.readBufferSize = ServerSettings::kMaxReadBufferSize;
  s.writeBufferSize = ServerSettings::kMaxWriteBufferSize;
  s.concurrency = ServerSettings::kMaxConcurrency;
  s.ioThreads = 0;
  EXPECT_EQ(http::SettingsError(s), "");
  const std::string err = http::Server(s).ListenAndServe("no-port");
  EXPECT_EQ(err.find("server settings"), std::string::npos) << err;
  EXPECT_FALSE(err.empty());
}

// The machine at the smallest settings: the shortest head fits the read
// buffer and is answered; a write buffer of one byte sends each answer as it
// comes and still serves a body that arrived with its head.
TEST(ServerSettings, SmallestBuffersServe) {
  auto echo = [](http::RequestCtx& ctx) { ctx.AppendBody(ctx.RequestURI()); };
  testing_support::FakeConnection d(echo, ServerSettings::kMinReadBufferSize, 1);
  (void)d.Feed(ServerSettings::kShortestHead, static_cast<size_t>(-1));
  EXPECT_EQ(d.wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << d.wire;
  EXPECT_FALSE(d.closed);
  testing_support::FakeConnection b(echo, 10000, 1);
  (void)b.Feed("POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET /b HTTP/1.1\r\n\r\n", static_cast<size_t>(-1));
  EXPECT_NE(b.wire.find("\r\n\r\n/a"), std::string::npos) << b.wire;
  EXPECT_NE(b.wire.find("\r\n\r\n/b"), std::string::npos) << b.wire;
}

}  // namespace
