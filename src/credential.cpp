#include "src/credential.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "support/error.h"

namespace {

Credential failed(const std::string& path, std::string_view why) {
  std::string error = "credential ";
  error.append(path).append(": ").append(why);
  return {Credential::Kind::kFailed, {}, std::move(error)};
}

// Reads all of `fd` up to one byte more than the bound, so that a longer
// file shows as longer. Returns 0, or the errno of the read that failed.
int readAll(int fd, std::string& out) {
  char buffer[4096];
  while (out.size() <= kMaxCredentialSize) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::string CredentialsDirectoryFromEnvironment() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called before any thread starts.
  const char* value = std::getenv("CREDENTIALS_DIRECTORY");
  return value == nullptr ? std::string() : std::string(value);
}

Credential ReadCredential(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return {Credential::Kind::kAbsent, {}, {}};
    return failed(path, "cannot be opened: " + support::ErrnoText(errno));
  }
  std::string value;
  const int err = readAll(fd, value);
  close(fd);
  if (err != 0) return failed(path, "cannot be read: " + support::ErrnoText(err));
  if (value.size() > kMaxCredentialSize) return failed(path, "is longer than 65536 bytes");
  // A file written with a text editor or echo ends in a line feed, which is
  // no part of the secret.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (value.empty()) return failed(path, "is empty");
  return {Credential::Kind::kFound, std::move(value), {}};
}
