// A thread that lasts as long as its process and runs what it is given, one task after the
// other. Worker processes need one for their parent: a process's end-with-its-parent signal
// (PR_SET_PDEATHSIG) comes when the thread that started it ends, not the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <sys/types.h>

namespace vp::worker {

class LastingThread {
 public:
  // This process's thread of one kind (each `kind` a variable of its own, starting as nullptr).
  // A forked copy of the process has none of its parent's threads: it is given its own.
  static LastingThread& Of(std::atomic<LastingThread*>& kind);

  // Runs `task` there later; false when no thread could be started (the task did not run).
  bool Post(std::function<void()> task);
  // Runs `task` there and waits for it; runs it here when no thread could be started.
  void Run(const std::function<void()>& task);

 private:
  explicit LastingThread(pid_t owner) : owner_(owner) {}
  [[noreturn]] void Serve();

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool started_ = false;
};

}  // namespace vp::worker
