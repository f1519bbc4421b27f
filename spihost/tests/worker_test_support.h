// Helpers of the worker tests: a scope with isolation switched on, and a readable account of
// the blocks a call handed back.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_plugins.h"
#include "vistelle_platform.h"

namespace spihosttest {

class Isolation {
 public:
  explicit Isolation(int32_t mode = VP_ISOLATE_PLUGINS, int32_t timeout_seconds = 30) {
    VpConfigureIsolation(mode, timeout_seconds, log_.c_str());
  }
  // What the workers wrote is shown with the test's output: it says why a worker died.
  ~Isolation() {
    VpConfigureIsolation(VP_IN_PROCESS, 30, nullptr);
    const std::string log = Log();
    if (!log.empty()) std::fprintf(stderr, "plug-in error log:\n%s", log.c_str());
  }
  Isolation(const Isolation&) = delete;
  Isolation& operator=(const Isolation&) = delete;
  std::string Log() const { return spitest::ReadBytes(log_); }

 private:
  spitest::TempDir dir_;
  std::string log_ = dir_.File("plugin-errors.log");
};

// Kind, lock count, size and bytes of a block; the block is freed.
inline std::string TakeBlock(HLOCAL handle) {
  if (!handle) return "none";
  const uint32_t flags = LocalFlags(handle);
  if (flags & LMEM_INVALID_HANDLE) return "invalid";
  void* data = LocalLock(handle);
  const bool moveable = data != handle;
  std::string account = std::string(moveable ? "moveable" : "fixed") + " locks=" + std::to_string(flags) +
                        " size=" + std::to_string(LocalSize(handle)) + " ";
  account.append(static_cast<const char*>(data), LocalSize(handle));
  LocalUnlock(handle);
  LocalFree(handle);
  return account;
}

// The fault a worker that died by `signal` reports: the sanitizer turns a SIGSEGV in the
// worker into its own report and exit status.
inline int WorkerFault(int signal) {
#if defined(__SANITIZE_ADDRESS__)
  if (signal == SIGSEGV) return VP_FAULT_WORKER;
#endif
  return signal;
}

// A file of /proc/PID ("stat", say); "" when the process has gone, even while it is read.
inline std::string ReadProcessFile(pid_t pid, const char* file) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char piece[4096];
  ssize_t got;
  while ((got = read(fd, piece, sizeof piece)) > 0) text.append(piece, static_cast<size_t>(got));
  close(fd);
  return got < 0 ? std::string() : text;
}

// Whether the process ends (or is a zombie) within 10 s: a worker told to quit on a busy machine
// may take a while, and one that has ended returns at once.
inline bool ProcessGone(pid_t pid) {
  for (int tries = 0; tries < 1000; ++tries) {
    if (kill(pid, 0) != 0) return true;
    std::string state = ReadProcessFile(pid, "stat");
    if (state.empty()) return true;
    const size_t close = state.rfind(')');
    if (close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z') return true;
    usleep(10 * 1000);
  }
  return false;
}

}  // namespace spihosttest
