#include "lasting_thread.h"

#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace vp::worker {

LastingThread& LastingThread::Of(std::atomic<LastingThread*>& kind) {
  LastingThread* current = kind.load();
  while (!current || current->owner_ != getpid()) {
    // Never destroyed: the thread may still be serving while the process exits.
    auto* fresh = new LastingThread(getpid());
    if (kind.compare_exchange_strong(current, fresh)) return *fresh;
    delete fresh;
  }
  return *current;
}

bool LastingThread::Post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!started_) {
    try {
      std::thread([this] { Serve(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
  }
  tasks_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

void LastingThread::Run(const std::function<void()>& task) {
  std::mutex done_lock;
  std::condition_variable done_signal;
  bool done = false;
  const bool posted = Post([&] {
    task();
    std::lock_guard lock(done_lock);
    done = true;
    done_signal.notify_one();
  });
  if (!posted) {
    task();
    return;
  }
  std::unique_lock lock(done_lock);
  done_signal.wait(lock, [&] { return done; });
}

void LastingThread::Serve() {
  // The user's signals are for its own threads.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace vp::worker
