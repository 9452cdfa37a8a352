#include "support/error.h"

#include <string.h>

namespace support {

std::string ErrnoText(int err) {
  char buffer[128];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  std::string text = strerror_r(err, buffer, sizeof buffer);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string SysErrorText(std::string_view call, int err) {
  std::string text(call);
  text.append(": ");
  text.append(ErrnoText(err));
  return text;
}

}  // namespace support
