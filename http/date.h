#pragma once
// The Date text of responses, renewed once a second by a background thread.

#include <ctime>

namespace http {

constexpr size_t kDateSize = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// Writes the IMF-fixdate form of `t` (UTC) into out[0..29).
void FormatHttpDate(time_t t, char* out);

// Starts the renewing thread once per process; later calls do nothing.
void StartDateClock();

// Copies the current Date text into out[0..29). A reader never sees a text
// torn between two seconds. REQUIRES: StartDateClock() has been called.
void CopyCurrentDate(char* out);

}  // namespace http
