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
// the absolute form's scheme and host are skipped; the query runs from the
// first "?" to the first "#"; pieces are split at "&" only, the first "="
// separates name from value, pieces with empty name and value are dropped;
// "+" is a space and "%XX" a byte, any other "%" stays literal.
// Decoded bytes are appended to `decoded`; `args` gets one entry per argument.
// Both are cleared first. Never fails.
void ParseQueryArgs(std::string_view uri, std::string& decoded, std::vector<QueryArgRef>& args);

}  // namespace http
