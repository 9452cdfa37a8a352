/*
 * Pins down how accept errors are classified and worded. One test maps errno values to temporary
 * or permanent through a table; the other checks the exact error text and the log line built
 * around it.
 */
#include "http/os/accept_policy.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/enum_print.h"

namespace http {
namespace {

TEST(AcceptPolicyTest, EachErrnoHasItsPolicy) {
  struct Case {
    int line;
    int err;
    AcceptFailure want;
  };
  // Limits that look alike differ here: `EMFILE` (per process) is temporary, `ENFILE`
  // (system-wide) permanent. `EAGAIN` and 0 are expected to be permanent too.
  const Case cases[] = {
      {__LINE__, EMFILE, AcceptFailure::kTemporary},
      {__LINE__, ETIMEDOUT, AcceptFailure::kTemporary},
      {__LINE__, EINTR, AcceptFailure::kTemporary},
      {__LINE__, ECONNRESET, AcceptFailure::kTemporary},
      {__LINE__, ECONNABORTED, AcceptFailure::kTemporary},
      {__LINE__, ENFILE, AcceptFailure::kPermanent},
      {__LINE__, ENOMEM, AcceptFailure::kPermanent},
      {__LINE__, ENOBUFS, AcceptFailure::kPermanent},
      {__LINE__, EBADF, AcceptFailure::kPermanent},
      {__LINE__, EINVAL, AcceptFailure::kPermanent},
      {__LINE__, ENOTSOCK, AcceptFailure::kPermanent},
      {__LINE__, EPROTO, AcceptFailure::kPermanent},
      {__LINE__, EPERM, AcceptFailure::kPermanent},
      {__LINE__, EAGAIN, AcceptFailure::kPermanent},
      {__LINE__, 0, AcceptFailure::kPermanent},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the recorded line points to the
    // failing row.
    EXPECT_EQ(ClassifyAcceptError(c.err), c.want) << "case at line " << c.line;
  }
}

TEST(AcceptPolicyTest, Texts) {
  const std::string error = AcceptErrorText("tcp4 0.0.0.0:80", EMFILE);
  EXPECT_EQ(error, "accept tcp4 0.0.0.0:80: accept4: too many open files");
  EXPECT_EQ(AcceptErrorText("tcp4 127.0.0.1:8080", ENFILE),
            "accept tcp4 127.0.0.1:8080: accept4: too many open files in system");
  EXPECT_EQ(AcceptFailureLogText(AcceptFailure::kTemporary, error),
            "Temporary error when accepting new connections: accept tcp4 0.0.0.0:80: accept4: too many open files");
  // The bare "x" shows that the error text follows the prefix unchanged.
  EXPECT_EQ(AcceptFailureLogText(AcceptFailure::kPermanent, "x"), "Permanent error when accepting new connections: x");
}

}  // namespace
}  // namespace http
