#pragma once
// Hiding an option's value in the process's own argument vector.

#include <span>
#include <string_view>

#include "support/flags.h"

namespace support {

// Overwrites with '*' the bytes of every value that the last Parse() of `set`
// took for option `name` out of `args`, so that /proc/PID/cmdline and `ps` no
// longer show it. The set keeps its own copy of the value, so the parsed value
// is unchanged. Option names, "=" and every other argument stay as they are,
// as do the arguments' lengths (the kernel shows the argument area whole).
// REQUIRES: `args` are the very arguments `set` last parsed, as writable,
// NUL-terminated texts (such as `argv + 1` of main).
void MaskOptionValues(std::span<char*> args, const FlagSet& set, std::string_view name);

}  // namespace support
