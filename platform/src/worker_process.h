// One worker process seen from its user: started with its pipes, its transfer area and its
// error log, spoken to in frames, watched through a pidfd (so that its death is noticed even
// when a child of the plug-in still holds a pipe), and ended with its whole process group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vistelle_platform.h"
#include "vistelle_worker_protocol.h"

namespace vp::worker {

struct Frame {
  uint16_t kind = 0;
  uint16_t module = 0;  // the hosted plug-in it concerns (a hosting worker's frames only)
  std::vector<unsigned char> payload;
};

enum class StartResult { Started, NotLoaded, Faulted };

// How a worker is started: its program and arguments, and its environment (empty: this
// process's own).
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  bool knows_pid = true;  // its HELLO names its process id (one under Wine cannot: it sends 0)
  bool copied = false;    // a native worker (argv: program, plug-in, user) that the zygote may make
  bool hosting = false;   // a hosting worker: its frames name the plug-in they concern
};

// The fault a FAULT frame reports (the signal a local plug-in would have raised, or
// VP_FAULT_EXCEPTION); 0 when the payload is malformed.
int CaughtFault(const std::vector<unsigned char>& payload);

class WorkerProcess {
 public:
  WorkerProcess() = default;
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Starts the worker for `plugin` and waits for its HELLO (at most `timeout_ms`, -1 for ever).
  // A worker without a transfer area (-1) gets none on VSH_TRANSFER_FD.
  StartResult Start(const std::string& program, const std::string& plugin, int transfer, const std::string& log,
                    int timeout_ms);
  StartResult Start(const Launch& launch, int transfer, const std::string& log, int timeout_ms);
  uint32_t entries() const { return entries_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // False when the worker is gone. `module`: the hosted plug-in the frame concerns.
  bool Send(uint16_t kind, const std::vector<unsigned char>& payload, uint16_t module = 0);
  // The next frame, or nothing when the worker died, sent a malformed frame header, or sent
  // nothing for `timeout_ms` (-1: wait for ever).
  std::optional<Frame> Receive(int timeout_ms);

  // Asks the worker to release its plug-in and end; kills it after `timeout_ms`. A worker
  // that says its goodbye is done with here, and waited for in the background.
  void Quit(int timeout_ms);
  // Kills the worker and everything it started.
  void Kill();
  // True when the worker is not running or has ended by itself meanwhile (it is then reaped,
  // as Kill would).
  bool Ended();
  // Lets go of a worker without ending it: a copy of the user made by fork leaves the worker to
  // the user.
  void Abandon();
  // How the ended worker ended: the signal that killed it, VP_FAULT_WORKER when it exited
  // with a status other than 0 or was killed here, 0 after a clean exit. A worker that answered
  // with bytes that are no frame is at fault for that, however it ended after being hung up on.
  // A hosting worker's plug-ins fault as exceptions it catches and names in its answer; a signal
  // that ends Wine itself is Wine's, which can crash tearing down a process already on its way
  // out (after abort, say), and tells nothing of the plug-in: that worker has simply ended.
  int fault() const { return (garbled_ || hosting_) && fault_ != 0 ? VP_FAULT_WORKER : fault_; }

 private:
  bool ReadExact(void* data, size_t size, int timeout_ms);
  bool WaitForExit(int timeout_ms);
  void Reap(bool killed);
  // Lets go of an ended worker's descriptors.
  void Forget();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int to_worker_ = -1;
  int from_worker_ = -1;
  uint32_t entries_ = 0;
  int fault_ = 0;
  bool garbled_ = false;
  bool hosting_ = false;
  int exit_status_ = -1;
};

}  // namespace vp::worker
