#pragma once
// Upper-casing of a request method before it is compared with the routes'
// methods.

#include <string>
#include <string_view>

namespace support {

// Returns `method` in upper case: "a".."z" become "A".."Z", other characters
// take their single-character Unicode upper case (a character without one
// stays), and each byte that does not start a valid UTF-8 sequence becomes
// U+FFFD. A method with no byte in "a".."z" and none above 0x7F is returned
// itself, without a copy; otherwise the result is built in `scratch` (cleared
// first, its capacity kept for the next call) and the view points into it.
// The view is valid while `method`'s bytes, or `scratch`, are left unchanged.
std::string_view UpperMethod(std::string_view method, std::string& scratch);

}  // namespace support
