#pragma once
// The Date text of responses: the IMF-fixdate form, always 29 bytes.

#include <cstddef>
#include <ctime>

namespace http {

constexpr size_t kDateSize = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// Writes the IMF-fixdate form of `t` (UTC) into out[0..29).
void FormatHttpDate(time_t t, char* out);

}  // namespace http
