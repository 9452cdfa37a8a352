#include "src/comm.h"

#include <optional>
#include <string>

#include "console/console.h"
#include "support/base64.h"

namespace {

constexpr std::string_view kBasicPrefix = "Basic ";

// True iff received == expected, in time that depends only on the two sizes:
// every byte of `received` is compared, with the byte of `expected` at the
// same place or with zero past its end, and the size difference is folded in,
// so neither the position of the first difference nor the content of
// `expected` shows in the time taken.
bool constantTimeEquals(std::string_view received, std::string_view expected) {
  size_t diff = received.size() ^ expected.size();
  for (size_t i = 0; i < received.size(); ++i) {
    const unsigned char e = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    diff |= static_cast<unsigned char>(received[i]) ^ e;
    // Keeps the compiler from leaving the loop once `diff` is non-zero.
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace

BasicCredentials parseBasicAuth(std::string_view auth, std::string& decoded) {
  constexpr BasicCredentials kFail{{}, {}, false};
  if (auth.substr(0, kBasicPrefix.size()) != kBasicPrefix) {
    decoded.clear();
    return kFail;
  }
  if (!support::DecodeBase64(auth.substr(kBasicPrefix.size()), decoded)) return kFail;
  std::string_view text = decoded;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return kFail;
  return {text.substr(0, colon), text.substr(colon + 1), true};
}

bool BasicAuth(http::RequestCtx& ctx, std::string_view user, std::string_view pass, int consoleFd) {
  std::optional<std::string_view> field = ctx.Header(http::KnownName::kAuthorization);
  if (!field) return false;
  // A field with an empty value counts as present: it fails to parse and is
  // logged as such.
  // The thread's decoding space, kept between requests (allocation-free once
  // grown); only this call uses it, and the views into it end with it.
  thread_local std::string decoded;
  BasicCredentials creds = parseBasicAuth(*field, decoded);
  if (!creds.ok) {
    support::ConsoleLine(consoleFd).Add("parseBasicAuth token fail !").Write();
    return false;
  }
  if (creds.username != user) {
    // The received name comes from the peer: its control bytes are escaped so
    // that it cannot end this line and forge another.
    support::ConsoleLine(consoleFd)
        .Add("channelkey mismatch !  channelkey:")
        .Add(user)
        .Add("username:")
        .AddPeer(creds.username)
        .Write();
    return false;
  }
  if (!constantTimeEquals(creds.password, pass)) {
    support::ConsoleLine(consoleFd).Add("masterSecret mismatch !").Write();
    return false;
  }
  return true;
}
