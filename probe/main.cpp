// callback-api-probe: exits 0 when the service at -addr answers a request to
// a path other than the callback path with a whole HTTP answer within
// -timeout, 1 otherwise with one line on standard error saying why, and 2
// after an option error, an argument that is not an option or a help request,
// with the option listing.

#include <unistd.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "probe/probe.h"
#include "support/flags.h"

int main(int argc, char** argv) {
  const std::string programName = argc > 0 ? argv[0] : "callback-api-probe";
  support::FlagSet set(programName);
  std::string& addr = set.String("addr", "127.0.0.1:80", "the service's address, as its -listen_addr (numeric)");
  std::string& timeout = set.String("timeout", "1s", "how long the whole check may take (\"1s\", \"250ms\")");
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  support::FlagSet::ParseResult parsed = set.Parse(args);
  if (parsed.kind != support::FlagSet::ParseResult::Kind::kOk) {
    if (parsed.kind == support::FlagSet::ParseResult::Kind::kError)
      support::WriteWhole(STDERR_FILENO, parsed.errorLine);
    support::WriteLines(STDERR_FILENO, set.Usage());
    return 2;
  }
  // A word that is no option, such as an address without -addr, is refused:
  // taken as nothing, it would leave the check on the default address, and a
  // stopped service would pass for alive if anything answers there.
  if (parsed.rest < args.size()) {
    support::WriteWhole(STDERR_FILENO, "unexpected argument \"" + std::string(args[parsed.rest]) +
                                           "\": the probe takes options only, such as -addr=HOST:PORT");
    support::WriteLines(STDERR_FILENO, set.Usage());
    return 2;
  }
  const probe::TargetResult target = probe::ParseTarget(addr);
  if (!target.ok) {
    support::WriteWhole(STDERR_FILENO, "invalid value \"" + addr + "\" for flag -addr: " + target.error);
    support::WriteLines(STDERR_FILENO, set.Usage());
    return 2;
  }
  const probe::DurationResult limit = probe::ParseDuration(timeout);
  if (!limit.ok) {
    support::WriteWhole(STDERR_FILENO, "invalid value \"" + timeout + "\" for flag -timeout: a number and ms or s");
    support::WriteLines(STDERR_FILENO, set.Usage());
    return 2;
  }
  const probe::ProbeResult result = probe::Probe(target.target, limit.value);
  if (result.outcome == probe::Outcome::kAlive) return 0;
  support::WriteWhole(STDERR_FILENO, programName + ": " + target.target.hostField + ": " + result.detail);
  return 1;
}
