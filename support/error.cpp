#include "support/error.h"

#include <string.h>

#include "support/ascii.h"

namespace support {

std::string ErrnoText(int err) {
  char buffer[128];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  std::string text = strerror_r(err, buffer, sizeof buffer);
  LowerAsciiInPlace(text);
  return text;
}

std::string SysErrorText(std::string_view call, int err) {
  std::string text(call);
  text.append(": ");
  text.append(ErrnoText(err));
  return text;
}

}  // namespace support
