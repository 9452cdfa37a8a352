/*
 * Checks HTTP Basic authentication at two levels: the full decision with its console line, and the
 * parser beneath it. The base64 encoder here builds headers from readable credentials, so the
 * tables can hold raw bytes and stray colons. For the full decision, each row gets a new request
 * context and a new pipe; the call writes its diagnostic into the pipe, which is read back
 * afterwards and compared whole. The parser's rows instead share one decode buffer, and the
 * returned views are checked against it by address as well as by content.
 */
#include "src/comm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// Base64 with padding, three bytes to four characters: "K:S" is 0x4B3A53, whose 6-bit groups 18,
// 51, 41 and 19 give "SzpT". Empty input gives an empty string.
std::string Encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i, rather than subtracting 3 from the size, keeps inputs shorter than three bytes
  // from wrapping the unsigned size.
  for (; i + 3 <= in.size(); i += 3) {
    // The casts matter for bytes such as 0xff: a signed char would extend its sign over the
    // neighbouring bytes.
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left fills two characters, the second padded with zero bits: ":" (0x3A) becomes
  // "Og==".
  if (in.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    // v holds at most 24 bits, so the top group needs no mask.
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    // Two bytes left fill three characters: "K:" becomes "Szo=".
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Puts exactly one space after the scheme; empty credentials give "Basic " with nothing behind it.
std::string Basic(std::string_view credentials) { return "Basic " + Encode(credentials); }

// A console whose lines the test reads back.
class Console {
 public:
  // Non-blocking because the write end stays open while Drain reads: on an empty pipe a blocking
  // read would wait forever. A write beyond the pipe's capacity fails instead of hanging the test.
  Console() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Console() {
    close(fds_[0]);
    close(fds_[1]);
  }
  // The write end, still owned by the Console; the caller must not close it.
  int fd() const { return fds_[1]; }
  // Everything written so far.
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fds_[0], buf, sizeof buf);
      // An empty pipe shows up as -1 with EAGAIN, not as end of file, so both zero and negative
      // results end the loop.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  // Stays -1 if pipe2 fails; the expectation doesn't abort, and Drain then returns an empty
  // string.
  int fds_[2] = {-1, -1};
};

// Shared by a wrong scheme, bad base64 and a missing colon. An absent header is different: it is
// refused with no line at all.
constexpr std::string_view kFail = "parseBasicAuth token fail !\n";
constexpr std::string_view kSecretMismatch = "masterSecret mismatch !\n";

TEST(BasicAuth, Outcomes) {
  struct Field {
    // Owning strings, since many values are built from temporaries that die with the initializer.
    std::string name, value;
  };
  struct Case {
    // Printed on failure to point at the row.
    int line;
    std::vector<Field> fields;
    std::string_view user, pass;  // expected
    bool want;
    std::string_view lines;
  };
  // Encodes to "SzpTM2NyZXQ=", which already has its one pad character, so appending "=" makes one
  // too many.
  const std::string good = Basic("K:S3cret");
  const Case cases[] = {
      {__LINE__, {}, "K", "S3cret", false, ""},
      {__LINE__, {{"Host", "x"}}, "K", "S3cret", false, ""},
      {__LINE__, {{"Authorization", good}}, "K", "S3cret", true, ""},
      // Unparsable credentials.
      {__LINE__, {{"Authorization", "Bearer x"}}, "K", "S3cret", false, kFail},
      {__LINE__, {{"Authorization", "basic " + Encode("K:S3cret")}}, "K", "S3cret", false, kFail},
      {__LINE__, {{"Authorization", "BASIC " + Encode("K:S3cret")}}, "K", "S3cret", false, kFail},
      {__LINE__, {{"Authorization", "Basic  " + Encode("K:S3cret")}}, "K", "S3cret", false, kFail},
      {__LINE__, {{"Authorization", good + " "}}, "K", "S3cret", false, kFail},
      {__LINE__, {{"Authorization", good + "="}}, "K", "S3cret", false, kFail},
      {__LINE__, {{"Authorization", "Basic S:3c"}}, "K", "S3cret", false, kFail},
      {__LINE__, {{"Authorization", "Basic "}}, "K", "S3cret", false, kFail},
      {__LINE__, {{"Authorization", "Basic"}}, "K", "S3cret", false, kFail},
      {__LINE__, {{"Authorization", ""}}, "K", "S3cret", false, kFail},
      {__LINE__, {{"Authorization", Basic("KS3cret")}}, "K", "S3cret", false, kFail},
      // The user name is checked first and reported; the password never is.
      {__LINE__, {{"Authorization", Basic("K:wrong")}}, "K", "S3cret", false, kSecretMismatch},
      {__LINE__,
       {{"Authorization", Basic("U:S3cret")}},
       "K",
       "S3cret",
       false,
       "channelkey mismatch !  channelkey: K username: U\n"},
      {__LINE__,
       {{"Authorization", Basic("U:wrong")}},
       "K",
       "S3cret",
       false,
       "channelkey mismatch !  channelkey: K username: U\n"},
      {__LINE__,
       {{"Authorization", Basic("k:S3cret")}},
       "K",
       "S3cret",
       false,
       "channelkey mismatch !  channelkey: K username: k\n"},
      {__LINE__,
       {{"Authorization", Basic(":S3cret")}},
       "K",
       "S3cret",
       false,
       "channelkey mismatch !  channelkey: K username: \n"},
      // Only the received name is escaped; the operator's is written as given.
      {__LINE__,
       {{"Authorization", Basic("U\x01\x7f:x")}},
       "K\x01",
       "S3cret",
       false,
       "channelkey mismatch !  channelkey: K\x01 username: U\\x01\\x7f\n"},
      {__LINE__,
       {{"Authorization", Basic("U\nCheck OK.:x")}},
       "K",
       "S3cret",
       false,
       "channelkey mismatch !  channelkey: K username: U\\x0aCheck OK.\n"},
      {__LINE__,
       {{"Authorization", Basic("\xff\xfe:S3cret")}},
       "K",
       "S3cret",
       false,
       "channelkey mismatch !  channelkey: K username: \xff\xfe\n"},
      // Password comparison: the whole text after the first colon, equal only
      // when length and every byte are.
      {__LINE__, {{"Authorization", Basic("K:p:q:r")}}, "K", "p:q:r", true, ""},
      {__LINE__, {{"Authorization", Basic("K:p:q")}}, "K", "p:q:r", false, kSecretMismatch},
      {__LINE__, {{"Authorization", Basic("K:p:q:r:")}}, "K", "p:q:r", false, kSecretMismatch},
      {__LINE__, {{"Authorization", Basic("K:S3cretS3cret")}}, "K", "S3cret", false, kSecretMismatch},
      {__LINE__, {{"Authorization", Basic("K:S3c")}}, "K", "S3cret", false, kSecretMismatch},
      {__LINE__, {{"Authorization", Basic("K:")}}, "K", "S3cret", false, kSecretMismatch},
      {__LINE__, {{"Authorization", Basic("K:s3cret")}}, "K", "S3cret", false, kSecretMismatch},
      {__LINE__, {{"Authorization", Basic("K:S3creT")}}, "K", "S3cret", false, kSecretMismatch},
      {__LINE__, {{"Authorization", Basic("K:x")}}, "K", "", false, kSecretMismatch},
      {__LINE__, {{"Authorization", Basic("K:")}}, "K", "", true, ""},
      {__LINE__, {{"Authorization", Basic(":")}}, "", "", true, ""},
      {__LINE__, {{"Authorization", Basic("K:S3cret\0"sv)}}, "K", "S3cret", false, kSecretMismatch},
      // Line breaks inside the base64 text are skipped.
      {__LINE__, {{"Authorization", "Basic " + Encode("K:S").append("\r") + Encode("3cret")}}, "K", "S3cret", true, ""},
      {__LINE__, {{"Authorization", good + "\r\n"}}, "K", "S3cret", true, ""},
      // The field name in any case; only the first field counts.
      {__LINE__, {{"authorization", good}}, "K", "S3cret", true, ""},
      {__LINE__, {{"AUTHORIZATION", good}}, "K", "S3cret", true, ""},
      {__LINE__, {{"Authorization", good}, {"Authorization", "Bearer x"}}, "K", "S3cret", true, ""},
      {__LINE__, {{"authorization", "Bearer x"}, {"Authorization", good}}, "K", "S3cret", false, kFail},
  };
  for (const Case& c : cases) {
    // New for each row, so a line from one case can't be read in the next.
    Console console;
    http::RequestCtx ctx;
    ctx.SetRequest("GET", "/my/callback/api", true);
    for (const Field& f : c.fields) ctx.AddHeader(f.name, f.value);
    // Must run before Drain, which takes only what has been written by then. A failed expectation
    // doesn't stop the remaining rows.
    EXPECT_EQ(BasicAuth(ctx, c.user, c.pass, console.fd()), c.want) << "case at line " << c.line;
    EXPECT_EQ(console.Drain(), c.lines) << "case at line " << c.line;
  }
}

TEST(ParseBasicAuth, ViewsIntoDecoded) {
  struct Case {
    int line;
    std::string auth;
    bool ok;
    std::string_view username, password;
  };
  // The sv suffix keeps the NUL byte, which a plain literal would end at. "dTpw" alone decodes to
  // "u:p", so the "!" after it is what makes that row fail.
  const Case cases[] = {
      {__LINE__, Basic("user:pass"), true, "user", "pass"},
      {__LINE__, Basic("a:b:c"), true, "a", "b:c"},
      {__LINE__, Basic(":"), true, "", ""},
      {__LINE__, Basic("u:"), true, "u", ""},
      {__LINE__, Basic(":p"), true, "", "p"},
      {__LINE__, Basic("\0:\xff"sv), true, "\0"sv, "\xff"},
      {__LINE__, Basic("nocolon"), false, "", ""},
      {__LINE__, Basic(""), false, "", ""},
      {__LINE__, "Basic dTpw!", false, "", ""},
      {__LINE__, "Digest u:p", false, "", ""},
  };
  // Declared outside the loop so that each parse meets the previous row's leftovers. The
  // credentials point into it and are compared before the next parse reuses it.
  std::string decoded;
  for (const Case& c : cases) {
    BasicCredentials creds = parseBasicAuth(c.auth, decoded);
    EXPECT_EQ(creds.ok, c.ok) << "case at line " << c.line;
    EXPECT_EQ(creds.username, c.username) << "case at line " << c.line;
    EXPECT_EQ(creds.password, c.password) << "case at line " << c.line;
    if (c.ok) {
      // Compares addresses, not text. For ":" even the empty user name must point at the buffer's
      // start.
      EXPECT_EQ(creds.username.data(), decoded.data()) << "case at line " << c.line;
      // The password must run to the end of the buffer: in "a:b:c" it starts at offset 2 with
      // length 3, ending at 5, the decoded size.
      EXPECT_EQ(creds.password.data() + creds.password.size(), decoded.data() + decoded.size())
          << "case at line " << c.line;
    }
  }
}

}  // namespace
