#pragma once
// Command-line options of text type: declaration, parsing, and the option
// listing. Parsing is pure: it prints nothing, the caller writes the error line
// and the listing.
//
// Syntax, left to right over the arguments:
// - an option is an argument of at least two bytes starting with "-"; one or two
//   dashes mean the same;
// - the name runs to the first "=" after its first byte, and the rest is the
//   value verbatim; without "=" the value is the next argument, whatever it is;
// - "--" alone ends the options and is consumed; "-", "" and any argument not
//   starting with "-" end the options and are left alone;
// - an option given more than once keeps its last value.

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class FlagSet {
 public:
  // `name` is the program name shown in the listing's first line.
  explicit FlagSet(std::string name);
  // The references String() hands out point into the set.
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares a text option and returns its value, initialised to
  // `defaultValue`. The reference is owned by the set and stays valid for its
  // life; Parse() writes it.
  // REQUIRES: `name` is not declared yet, is not empty, and neither starts with
  // "-" nor contains "=".
  std::string& String(std::string_view name, std::string_view defaultValue, std::string_view usage);

  struct ParseResult {
    enum class Kind { kOk, kHelp, kError } kind;
    // For kError: "bad flag syntax: -=x", "flag provided but not defined: -x"
    // or "flag needs an argument: -x", without a line feed. Empty otherwise.
    std::string errorLine;
    // For kOk: the index of the first argument that is not an option (a "--"
    // that ended the options is taken with them); args.size() when every
    // argument was one.
    size_t rest = 0;
  };

  // Parses `args`, the arguments after the program name. Stops at the first
  // error; values set before it stay set. An undeclared "h" or "help" (in any
  // form: -h, --help, -help=x) is a help request, kHelp.
  [[nodiscard]] ParseResult Parse(std::span<const std::string_view> args);

  // Where a value given for an option came from in the last Parse(): the index
  // into its `args`, and the byte offset and size inside that argument, for
  // both "-secret=S" and "-secret S". One entry per value given, in order.
  struct ValueSource {
    size_t arg, offset, size;
  };
  // The sources of option `name`; empty when it was not given or not declared.
  const std::vector<ValueSource>& Sources(std::string_view name) const;

  // The option listing, every line ended by a line feed: "Usage of NAME:" (or
  // "Usage:" for an empty program name), then per option in ascending byte order
  // of the names "  -NAME string" and "    \tUSAGE", a line feed inside the
  // usage followed by "    \t", and ` (default "...")` (quoted as by
  // AppendQuoted) when the default is not empty.
  std::string Usage() const;

 private:
  struct Option {
    std::string value;
    std::string defaultValue;
    std::string usage;
    std::vector<ValueSource> sources;
  };

  std::string name_;
  // Ordered by name for the listing; map nodes never move, so the values
  // String() returns stay put.
  std::map<std::string, Option, std::less<>> options_;
};

}  // namespace support
