#include "support/flags.h"

#include <cassert>
#include <utility>

#include "support/quote.h"

namespace support {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

std::string& FlagSet::String(std::string_view name, std::string_view defaultValue, std::string_view usage) {
  assert(!name.empty() && name.front() != '-' && name.find('=') == std::string_view::npos);
  auto [it, inserted] = options_.try_emplace(std::string(name));
  assert(inserted);
  Option& option = it->second;
  option.value = defaultValue;
  option.defaultValue = defaultValue;
  option.usage = usage;
  return option.value;
}

namespace {

// A "-name" or "-name=value" argument, with `dashes` ("-" or "--") before the
// name, at index `at` of the arguments: the name and, after "=", where the
// value is.
struct FlagText {
  std::string_view name;
  bool hasValue;
  FlagSet::ValueSource source;
};
FlagText splitFlag(std::string_view arg, size_t at, size_t dashes) {
  std::string_view name = arg.substr(dashes);
  // The "=" is searched from the name's second byte: a leading one is bad syntax.
  const size_t eq = name.find('=', 1);
  if (eq == std::string_view::npos) return {name, false, {}};
  return {name.substr(0, eq), true, {at, dashes + eq + 1, name.size() - eq - 1}};
}

}  // namespace

FlagSet::ParseResult FlagSet::Parse(std::span<const std::string_view> args) {
  using Kind = ParseResult::Kind;
  for (auto& [name, option] : options_) option.sources.clear();

  size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && dashes == 2) return {Kind::kOk, {}, i + 1};  // "--" ends the options and is consumed
    if (arg.size() == dashes || arg[dashes] == '-' || arg[dashes] == '=') {
      return {Kind::kError, "bad flag syntax: " + std::string(arg)};
    }
    FlagText flag = splitFlag(arg, i, dashes);
    ++i;

    auto it = options_.find(flag.name);
    if (it == options_.end()) {
      if (flag.name == "h" || flag.name == "help") return {Kind::kHelp, {}};
      return {Kind::kError, "flag provided but not defined: -" + std::string(flag.name)};
    }
    if (!flag.hasValue) {
      if (i == args.size()) return {Kind::kError, "flag needs an argument: -" + std::string(flag.name)};
      flag.source = {i, 0, args[i].size()};
      ++i;
    }
    Option& option = it->second;
    option.value = args[flag.source.arg].substr(flag.source.offset, flag.source.size);
    option.sources.push_back(flag.source);
  }
  return {Kind::kOk, {}, i};
}

const std::vector<FlagSet::ValueSource>& FlagSet::Sources(std::string_view name) const {
  // Static, because the returned reference must outlive the call.
  static const std::vector<ValueSource> kNone;
  auto it = options_.find(name);
  return it == options_.end() ? kNone : it->second.sources;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -";
    out += name;
    out += " string\n    \t";
    for (char c : option.usage) {
      out.push_back(c);
      if (c == '\n') out += "    \t";
    }
    if (!option.defaultValue.empty()) {
      out += " (default ";
      AppendQuoted(out, option.defaultValue);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

}  // namespace support
