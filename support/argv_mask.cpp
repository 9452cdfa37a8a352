#include "support/argv_mask.h"

#include <cstring>

namespace support {

void MaskOptionValues(std::span<char*> args, const FlagSet& set, std::string_view name) {
  for (const FlagSet::ValueSource& source : set.Sources(name)) {
    // A source that does not fit the arguments given is left alone rather
    // than written past an argument's end.
    if (source.arg >= args.size()) continue;
    char* arg = args[source.arg];
    if (source.offset + source.size > std::strlen(arg)) continue;
    std::memset(arg + source.offset, '*', source.size);
  }
}

}  // namespace support
