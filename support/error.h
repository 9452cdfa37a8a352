#pragma once
// Errors as values: a failed system call is named with its errno and printed
// as "bind: permission denied".

#include <string>
#include <string_view>

namespace support {

// The system's text for `err` in lower case, such as "address already in use".
std::string ErrnoText(int err);

// "call: text", such as "bind: permission denied".
std::string SysErrorText(std::string_view call, int err);

}  // namespace support
