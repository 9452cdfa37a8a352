#pragma once
// A secret handed over by the service manager as a credential: a file in the
// directory CREDENTIALS_DIRECTORY names (systemd's LoadCredential=, a podman
// secret or a Kubernetes Secret volume pointed at by that variable), so that
// the secret is on no command line and in no environment.

#include <string>
#include <string_view>

// The value of CREDENTIALS_DIRECTORY; empty when it is unset or empty.
// REQUIRES: no other thread runs (the environment is read).
std::string CredentialsDirectoryFromEnvironment();

// What the credentials directory holds for one credential.
struct Credential {
  enum class Kind {
    kAbsent,  // no such file: the credential was not given
    kFound,   // `value` holds it
    kFailed,  // the file is there but cannot be used: `error` says why
  } kind;
  std::string value;  // the file's bytes, one trailing line feed removed
  std::string error;  // one line without a line feed, naming the file, never its bytes
};

// The credential `name` in `directory`. A file that cannot be read, holds
// nothing (but a line feed) or more than kMaxCredentialSize bytes is kFailed:
// a secret is never silently taken as absent.
inline constexpr size_t kMaxCredentialSize = 65536;
[[nodiscard]] Credential ReadCredential(std::string_view directory, std::string_view name);
