#pragma once
// The Date text of responses, renewed once a second by a background thread.

#include "http/wire/http_date.h"

namespace http {

// Starts the renewing thread once per process; later calls do nothing.
void StartDateClock();

// Copies the current Date text into out[0..29). A reader never sees a text
// torn between two seconds. REQUIRES: StartDateClock() has been called.
void CopyCurrentDate(char* out);

}  // namespace http
