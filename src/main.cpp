#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string_view>

#include "console/console.h"
#include "src/command.h"

namespace {

// The one command object; it lives as long as the process.
CallbackApiSvrCommand* command = nullptr;

// A standard stream closed at start would be taken by the next descriptor
// opened, the listener or a connection, and console lines would go there.
// Each closed one gets /dev/null instead; where there is no /dev/null, a
// descriptor that fails every read and write.
void fillClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Descriptors below `fd` are open, so `fd` is the lowest one free.
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) opened = open("/", O_PATH);
    if (opened >= 0 && opened != fd) {
      (void)dup2(opened, fd);
      close(opened);
    }
  }
}

// The first process of a PID namespace (a container without an init) is
// not sent signals whose action is default: there each ending signal gets a
// handler that ends the process at once, as the default action would,
// without a message, with the status a shell shows for that signal.
extern "C" void endAsSignalled(int sig) { _exit(128 + sig); }

// The signals that end the process work whatever mask it inherited.
// Termination and the broken-pipe signal take their default action even when
// ignored at start: the broken-pipe signal is what ends the process when a
// console pipe has lost its reader (network writes never raise it).
// Interrupt and hang-up keep the disposition the process was started with.
// A console write past a file size limit fails instead of ending the process:
// a peer must not be able to stop the service by making it log.
void resetSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) sigaddset(&ending, sig);
  (void)pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_IGN);
  if (getpid() != 1) return;
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction ends {};
    ends.sa_handler = endAsSignalled;
    sigemptyset(&ends.sa_mask);
    (void)sigaction(sig, &ends, nullptr);
  }
}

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
  fillClosedStandardStreams();
  resetSignals();
  std::string_view programName = argc > 0 ? argv[0] : "callback-api-server";
  // The arguments are counted before any option is looked at.
  if (argc <= 3) {
    support::WriteWhole(STDERR_FILENO, UsageLine(programName));
    return 0;
  }
  raiseDescriptorLimit();
  command = NewCallbackApiSvrCommand(programName);
  return command->Run(std::span<char*>(argv + 1, static_cast<size_t>(argc - 1)));
}
