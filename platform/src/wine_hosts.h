// Hosting workers for Windows plug-ins. Starting a process under Wine costs tens of
// milliseconds of the single Wine server's time, loading a plug-in into a running one a few,
// so the Windows plug-ins of this process share workers, up to kPluginsPerHost each, in the
// order they are loaded.
//
// Calls to Windows plug-ins take turns: one lock for all hosts is held for a whole call, and is
// taken before the lock of the plug-in's slot. (One for all: a progress callback on the calling
// thread may call a plug-in of another host, and two threads doing so crosswise would wait for
// each other's host for ever. The viewer lets one thread at a time into plug-ins anyway.) A
// callback that calls another plug-in of the same host is served by the worker inside its wait.
//
// When a host ends (a plug-in's fault killed it, or the watchdog did), the call in flight is
// charged with the fault; the host's other plug-ins are loaded again into a fresh host at
// their next call, each checked to export what it exported before. A call further up the same
// thread's stack that was waiting in that host ends as cut off: it fails, but is no plug-in's
// fault.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "worker_process.h"

namespace vp::worker {

constexpr size_t kPluginsPerHost = 32;
constexpr size_t kNoHost = SIZE_MAX;
// The fault of a call that ended because its host ended under a call of another plug-in on
// the same thread: the call fails, but no plug-in is charged with it.
constexpr int kCutOff = INT_MIN;

// A Windows plug-in's place in a host. Set when it is loaded, kept until it is released.
struct HostedPlugin {
  size_t host = kNoHost;
  uint16_t module = 0;
  uint64_t run = 0;       // the run of the host it is loaded in; 0: none yet
  std::string path;       // the plug-in, as a Windows path in UTF-8
  std::string transfer;   // its transfer file, likewise
};

// How a worker is reached and watched: the error log of a host's process, and the watchdog.
struct HostSettings {
  std::string log;
  int timeout_ms = -1;
};

// The turn of the calling thread with the hosts, for one call of a plug-in, or for its
// loading or release.
class HostTurn {
 public:
  HostTurn();
  ~HostTurn();
  HostTurn(const HostTurn&) = delete;
  HostTurn& operator=(const HostTurn&) = delete;
};

// Places a plug-in in a host with room (and with the current error log, or none running) and
// loads it there; `entries` gets its exports and `fault` the fault of a start-up that died.
// The caller holds no turn; a plug-in not Started is in no host afterwards.
StartResult LoadHosted(HostedPlugin& plugin, const HostSettings& settings, uint32_t& entries, int& fault);

// The worker for a call, with the plug-in loaded in it: a host that ended is started again and
// the plug-in loaded again, and must export `entries` as before. nullptr when that fails
// (`fault` the reason). The caller holds the plug-in's turn, and keeps the worker for the
// call: a call of another plug-in inside it may replace the host's worker.
std::shared_ptr<WorkerProcess> ReadyHosted(HostedPlugin& plugin, uint32_t entries, const HostSettings& settings, int& fault);

// After a conversation of a call that ended without an answer: kCutOff when the host ended
// under a call of another plug-in on this thread, else 0 and the host is ended here (the
// caller charges the call with its fault). The caller holds the plug-in's turn.
int EndAfterFailure(HostedPlugin& plugin, WorkerProcess& process);

// Ends the plug-in's host after an answer that made no sense, if it is still the run that
// gave it. The caller holds the turn.
void CondemnHosted(const HostedPlugin& plugin);

// Releases the plug-in: its shut-down code runs when its host still has it loaded (`fault`:
// what ended that code), and its place is free. The caller holds the turn.
void UnloadHosted(HostedPlugin& plugin, const HostSettings& settings, int& fault);

// The process id of the plug-in's host while it has the plug-in loaded, else 0 (also while it
// is still being loaded). The caller holds the turn.
int32_t HostProcessOf(const HostedPlugin& plugin);

}  // namespace vp::worker
