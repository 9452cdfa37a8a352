#pragma once
// Query arguments of a request URI: split, decoded, in order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One decoded argument: offsets into the buffer that ParseQueryArgs fills.
struct QueryArgRef {
  uint32_t nameOffset, nameSize;
  uint32_t valueOffset, valueSize;
};

// Splits the query of `uri` ("/" when empty) into arguments and decodes them:
// - the absolute form's scheme and host are skipped: when "//" comes before any
//   other "/", path and query start at the first "/" after the host, and a URI
//   with no "/" after the host has no query;
// - the query runs from the first "?" to the first "#"; a "#" before the
//   first "?" leaves no query;
// - pieces are split at "&" only, the first "=" separates name from value
//   (a piece without "=" has an empty value), pieces with empty name and value
//   are dropped, the others keep their order;
// - "+" is a space and "%XX" a byte; any other "%" stays literal and decoding
//   goes on with the byte after it, and a "%" among the last two bytes of a name
//   or value is kept with what follows it as it stands.
// Decoded bytes go to `decoded`; `args` gets one entry per argument. Both are
// cleared first and keep their capacity, so a caller that reuses them allocates
// nothing once they have grown. Never fails.
// REQUIRES: uri.size() < 2^32 (the offsets are 32-bit).
void ParseQueryArgs(std::string_view uri, std::string& decoded, std::vector<QueryArgRef>& args);

}  // namespace http
