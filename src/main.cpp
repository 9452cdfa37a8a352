#include <signal.h>
#include <sys/resource.h>

#include <span>
#include <string_view>

#include "src/command.h"
#include "support/console.h"

namespace {

// The one command object; it lives as long as the process.
CallbackApiSvrCommand* command = nullptr;

// Termination ends the process even when it was ignored at start; interrupt
// and hang-up keep the disposition the process was started with.
void restoreTermination() { signal(SIGTERM, SIG_DFL); }

// The connection limit can be reached only as far as the operator's hard
// limit of open descriptors allows; the soft limit is raised to it.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view programName = argc > 0 ? argv[0] : "callback-api-server";
  // The arguments are counted before any option is looked at.
  if (argc <= 3) {
    support::WriteWhole(STDERR_FILENO, UsageLine(programName));
    return 0;
  }
  restoreTermination();
  raiseDescriptorLimit();
  command = NewCallbackApiSvrCommand(programName);
  return command->Run(std::span<char*>(argv + 1, static_cast<size_t>(argc - 1)));
}
