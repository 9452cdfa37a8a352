#pragma once
// The credential check of the callback verification: HTTP Basic credentials
// from the request's Authorization field, compared with the expected pair.

#include <unistd.h>

#include <string>
#include <string_view>

#include "http/machine/request_ctx.h"

// The result of parseBasicAuth. The views point into the `decoded` buffer that
// was passed to it and are valid until that buffer changes.
struct BasicCredentials {
  std::string_view username, password;
  bool ok;
};

// Takes an Authorization field value apart as Basic credentials: the six bytes
// "Basic " (case as written), then base64 (support::DecodeBase64, nothing
// trimmed) whose decoded bytes hold a ":"; the user name is what stands before
// the first ":", the password everything after it. The decoded bytes are used
// unchanged. On failure both views are empty and ok is false.
// `decoded` is overwritten and keeps its capacity.
BasicCredentials parseBasicAuth(std::string_view auth, std::string& decoded);

// True iff the request's first Authorization field (name in any case) carries
// Basic credentials with exactly `user` as user name and `pass` as password.
// A refusal writes at most one console line to `consoleFd`, and none when the
// field is absent; the user name is checked first, so a wrong user name and a
// wrong password report only the user name. Neither `pass` nor the received
// password is ever written, and the received password is compared in time that
// depends on its length only. Allocates nothing once its thread-local buffer
// has grown to the longest credentials seen.
bool BasicAuth(http::RequestCtx& ctx, std::string_view user, std::string_view pass, int consoleFd = STDOUT_FILENO);
