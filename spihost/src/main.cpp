// vistelle-spihost PLUGIN USER_PID: hosts one plug-in in a process of its own and answers the
// calls of its entry points (the protocol is described in vistelle_worker_protocol.h).
// vistelle-spihost --zygote USER_PID: starts such workers for the user (zygote.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel.h"
#include "host.h"
#include "zygote.h"

namespace {

// Address space a worker may use: room for the largest picture a plug-in may hand back
// (2^28 pixels of 4 bytes) several times over, while a plug-in that allocates without
// bound fails soon instead of taking the machine's memory.
constexpr rlim_t kAddressSpace = rlim_t{4} << 30;
// The part of the transfer area the worker maps for its plug-in's blocks: the largest picture
// and a few more. It comes on top of the plug-in's own address space.
constexpr size_t kAreaSpan = size_t{2} << 30;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void LimitAddressSpace() {
  // The sanitizer's shadow memory alone is far beyond any such limit.
  if (kSanitized) return;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return;
  constexpr rlim_t kWanted = kAddressSpace + kAreaSpan;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= kWanted) return;
  limit.rlim_cur = kWanted;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_AS, &limit);
}

// Moves the pipes and the transfer area out of the way, so that a plug-in that reads its
// standard input or prints to its standard output cannot touch the protocol.
spihost::Channel TakeChannels() {
  const int in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  const int transfer = fcntl(VSH_TRANSFER_FD, F_DUPFD_CLOEXEC, 10);
  if (in < 0 || out < 0 || transfer < 0) {
    std::fprintf(stderr, "vistelle-spihost: started without its channels\n");
    _exit(VSH_EXIT_USAGE);
  }
  close(VSH_TRANSFER_FD);
  const int nothing = open("/dev/null", O_RDONLY);
  if (nothing >= 0) {
    dup2(nothing, STDIN_FILENO);
    if (nothing != STDIN_FILENO) close(nothing);
  }
  dup2(STDERR_FILENO, STDOUT_FILENO);
  return spihost::Channel(in, out, transfer);
}

// Loads the plug-in, greets the user and serves its calls.
int Work(const std::string& plugin) {
  spihost::Channel channel = TakeChannels();
  HMODULE module = LoadLibrary(plugin.c_str());
  if (!module) {
    const char* reason = dlerror();
    std::fprintf(stderr, "vistelle-spihost: %s: %s\n", plugin.c_str(), reason ? reason : "cannot be loaded");
    return VSH_EXIT_NOT_LOADED;
  }
  const spihost::EntryTable entries = spihost::LookUpEntries(module);
  spihost::Area area(channel.transfer(), kAreaSpan);
  VpSetBlockSource(area.source());
  std::vector<unsigned char> hello;
  spihost::Append(hello, VshHello{VSH_VERSION, entries.mask, static_cast<int32_t>(getpid()), 0});
  channel.Write(VSH_HELLO, hello);
  spihost::Serve(channel, area, module, entries);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vistelle-spihost PLUGIN USER_PID\n       vistelle-spihost --zygote USER_PID\n");
    return VSH_EXIT_USAGE;
  }
  // Ends with its user, even inside an endless plug-in call.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(getppid()) != argv[2]) return 0;  // the user went before the line above
  signal(SIGPIPE, SIG_DFL);
  LimitAddressSpace();
  if (std::strcmp(argv[1], "--zygote") == 0) return Work(spihost::ServeAsZygote(STDIN_FILENO, getppid()));
  return Work(argv[1]);
}
