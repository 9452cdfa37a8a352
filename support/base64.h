#pragma once
// Base64 decoding with the standard alphabet and required padding (RFC 4648,
// section 4), as HTTP Basic credentials carry it.

#include <string>
#include <string_view>

namespace support {

// Decodes `in` into `out`. Returns true iff `in`, with every CR and LF removed
// (they are skipped wherever they stand, also between and after pad
// characters), is a whole number of groups of four characters from
// "A-Za-z0-9+/", the last of which may end in "==" or "="; "=" as the first or
// second character of a group, "=" followed by anything but "=" within its
// group, an unfinished last group, any other byte and anything but CR or LF
// after a padded group fail. Data bits that a padded group leaves over need not
// be zero: they are ignored. An empty text decodes to nothing (true).
// `out` is cleared first and keeps its capacity; on failure it is left empty.
[[nodiscard]] bool DecodeBase64(std::string_view in, std::string& out);

}  // namespace support
