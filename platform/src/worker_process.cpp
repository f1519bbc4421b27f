#include "worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lasting_thread.h"
#include "vistelle_platform.h"
#include "worker_zygote.h"

extern char** environ;

namespace vp::worker {

namespace {

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds left until `deadline` (-1: none) for poll.
int Left(int64_t deadline) {
  if (deadline < 0) return -1;
  const int64_t left = deadline - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

int64_t DeadlineAfter(int timeout_ms) { return timeout_ms < 0 ? -1 : NowMs() + timeout_ms; }

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// A worker's next frame mostly follows within a fraction of a millisecond (a progress call,
// the answer of a short call); waking from sleep costs far more than that on some machines, so
// the wait spins this long before it sleeps. The thread would be busy with the plug-in's work
// if the plug-in ran in process.
constexpr int64_t kSpinNs = 50000;

// poll, after spinning a while for descriptors that become ready soon.
int PollSoon(pollfd* watched, nfds_t count, int64_t deadline) {
  const int64_t spin_end = NowNs() + kSpinNs;
  do {
    const int ready = poll(watched, count, 0);
    if (ready != 0) return ready;
  } while (NowNs() < spin_end);
  return poll(watched, count, Left(deadline));
}

int OpenLog(const std::string& log) {
  if (!log.empty()) {
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd >= 0) return fd;
  }
  return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Writes with SIGPIPE held back: a worker that has gone must not end its user.
bool WriteWithoutSigpipe(int fd, const unsigned char* data, size_t size) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  bool ok = true;
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      ok = false;
      break;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  if (!ok && errno == EPIPE && !was_pending) {
    const timespec zero{};
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void WaitAndClose(int pidfd) {
  siginfo_t info{};
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
  }
  close(pidfd);
}

// posix_spawn's status for a worker started by this process itself.
int SpawnDirectly(const Launch& launch, const int (&channels)[4], pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, channels[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, channels[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, channels[2], STDERR_FILENO);
  if (channels[3] >= 0) posix_spawn_file_actions_adddup2(&actions, channels[3], VSH_TRANSFER_FD);
  // Nothing else of the user's reaches the plug-in: a descriptor inherited without close-on-exec
  // could be written into, or kill the worker with SIGPIPE on its closed end.
  posix_spawn_file_actions_addclosefrom_np(&actions, VSH_TRANSFER_FD + 1);
  posix_spawnattr_t attributes;
  InitWorkerAttributes(attributes);
  std::vector<char*> argv;
  for (const std::string& argument : launch.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : launch.env) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  const int spawned = SpawnLasting(&pid, argv[0], &actions, &attributes, argv.data(),
                                   launch.env.empty() ? environ : env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned;
}

// Workers that are done with and killed, still to be waited for: they end soon, and are
// reaped one after the other on a thread of their own.
std::atomic<LastingThread*> g_reaper{nullptr};

void ReapInBackground(int pidfd) {
  if (!LastingThread::Of(g_reaper).Post([pidfd] { WaitAndClose(pidfd); })) WaitAndClose(pidfd);
}

}  // namespace

int CaughtFault(const std::vector<unsigned char>& payload) {
  VshFault fields{};
  if (payload.size() != sizeof fields) return 0;
  std::memcpy(&fields, payload.data(), sizeof fields);
  switch (fields.kind) {
    case VSH_FAULT_ACCESS:
    case VSH_FAULT_STACK: return SIGSEGV;
    case VSH_FAULT_INSTRUCTION: return SIGILL;
    case VSH_FAULT_ARITHMETIC: return SIGFPE;
    case VSH_FAULT_OTHER: return VP_FAULT_EXCEPTION;
    default: return 0;
  }
}

WorkerProcess::~WorkerProcess() { Kill(); }

StartResult WorkerProcess::Start(const std::string& program, const std::string& plugin, int transfer,
                                 const std::string& log, int timeout_ms) {
  Launch launch;
  launch.argv = {program, plugin, std::to_string(getpid())};
  launch.copied = true;
  return Start(launch, transfer, log, timeout_ms);
}

StartResult WorkerProcess::Start(const Launch& launch, int transfer, const std::string& log, int timeout_ms) {
  int requests[2], answers[2];
  if (pipe2(requests, O_CLOEXEC) != 0) return StartResult::NotLoaded;
  if (pipe2(answers, O_CLOEXEC) != 0) {
    close(requests[0]);
    close(requests[1]);
    return StartResult::NotLoaded;
  }
  const int log_fd = OpenLog(log);
  const int channels[4] = {requests[0], answers[1], log_fd, transfer};
  pid_t pid = -1;
  int spawned = 0;
  const std::optional<pid_t> copy =
      launch.copied ? SpawnThroughZygote(launch.argv[0], launch.argv[1], channels) : std::nullopt;
  if (copy) {
    pid = *copy;
  } else {
    spawned = SpawnDirectly(launch, channels, pid);
  }
  close(requests[0]);
  close(answers[1]);
  if (log_fd >= 0) close(log_fd);
  if (spawned != 0) {
    close(requests[1]);
    close(answers[0]);
    return StartResult::NotLoaded;
  }
  pid_ = pid;
  garbled_ = false;
  hosting_ = launch.hosting;
  to_worker_ = requests[1];
  from_worker_ = answers[0];
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  const std::optional<Frame> hello = Receive(timeout_ms);
  VshHello fields{};
  const bool good = hello && hello->kind == VSH_HELLO && hello->module == 0 && hello->payload.size() == sizeof fields;
  if (good) std::memcpy(&fields, hello->payload.data(), sizeof fields);
  const bool its_pid = launch.knows_pid ? fields.pid == pid : fields.pid == 0;
  if (good && fields.version == VSH_VERSION && (fields.entries >> VSH_ENTRY_COUNT) == 0 && its_pid) {
    entries_ = fields.entries;
    return StartResult::Started;
  }
  if (hello && hello->kind == VSH_FAULT && CaughtFault(hello->payload)) {
    // The plug-in's start-up code faulted inside a worker that caught it.
    const int caught = CaughtFault(hello->payload);
    Kill();
    fault_ = caught;
    return StartResult::Faulted;
  }
  if (!hello) {
    // Dead before its greeting: a load that failed, or start-up code that faulted or hung. A
    // worker under Wine closes its pipes a moment before its process ends.
    constexpr int kExitGraceMs = 2000;
    WaitForExit(kExitGraceMs);
    Kill();
    const bool not_loaded = exit_status_ == VSH_EXIT_NOT_LOADED;
    return not_loaded ? StartResult::NotLoaded : StartResult::Faulted;
  }
  Kill();
  return StartResult::Faulted;
}

bool WorkerProcess::Send(uint16_t kind, const std::vector<unsigned char>& payload, uint16_t module) {
  if (!running()) return false;
  const VshFrame header{VSH_MAGIC, kind, module, static_cast<uint32_t>(payload.size())};
  std::vector<unsigned char> whole(sizeof header + payload.size());
  std::memcpy(whole.data(), &header, sizeof header);
  if (!payload.empty()) std::memcpy(whole.data() + sizeof header, payload.data(), payload.size());
  return WriteWithoutSigpipe(to_worker_, whole.data(), whole.size());
}

bool WorkerProcess::ReadExact(void* data, size_t size, int timeout_ms) {
  const int64_t deadline = DeadlineAfter(timeout_ms);
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    pollfd watched[2] = {{from_worker_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    const int ready = PollSoon(watched, pidfd_ >= 0 ? 2 : 1, deadline);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;  // no answer in time
    if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = read(from_worker_, out, size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      size -= static_cast<size_t>(got);
      continue;
    }
    if (watched[1].revents) return false;  // gone, though something else holds its pipe
  }
  return true;
}

std::optional<Frame> WorkerProcess::Receive(int timeout_ms) {
  if (!running()) return std::nullopt;
  VshFrame header{};
  if (!ReadExact(&header, sizeof header, timeout_ms)) return std::nullopt;
  if (header.magic != VSH_MAGIC || header.module > (hosting_ ? VSH_MAX_HOSTED : 0) || header.length > VSH_MAX_PAYLOAD) {
    garbled_ = true;
    return std::nullopt;
  }
  Frame frame;
  frame.kind = header.kind;
  frame.module = header.module;
  frame.payload.resize(header.length);
  if (header.length > 0 && !ReadExact(frame.payload.data(), header.length, timeout_ms)) return std::nullopt;
  return frame;
}

bool WorkerProcess::WaitForExit(int timeout_ms) {
  if (!running()) return true;
  if (pidfd_ >= 0) {
    pollfd watched{pidfd_, POLLIN, 0};
    const int64_t deadline = DeadlineAfter(timeout_ms);
    int ready;
    do {
      ready = poll(&watched, 1, Left(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
  }
  siginfo_t info{};
  // Peek only: the zombie keeps the group's id reserved until the group has been killed.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    return false;
  }
  if (info.si_pid != pid_) return false;
  exit_status_ = info.si_code == CLD_EXITED ? info.si_status : -1;
  fault_ = info.si_code == CLD_EXITED ? (info.si_status == 0 ? 0 : VP_FAULT_WORKER) : info.si_status;
  return true;
}

void WorkerProcess::Reap(bool killed) {
  kill(-pid_, SIGKILL);  // whatever the plug-in left behind
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) fault_ = WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL ? WTERMSIG(status) : VP_FAULT_WORKER;
  Forget();
}

void WorkerProcess::Forget() {
  for (int* fd : {&pidfd_, &to_worker_, &from_worker_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  pid_ = -1;
}

void WorkerProcess::Quit(int timeout_ms) {
  if (!running()) return;
  if (!Send(VSH_QUIT, {})) {
    Kill();
    return;
  }
  const int64_t deadline = DeadlineAfter(timeout_ms);
  const std::optional<Frame> goodbye = Receive(timeout_ms);
  if (goodbye && goodbye->kind == VSH_GOODBYE && goodbye->module == 0 && goodbye->payload.empty()) {
    // The plug-in is released and nothing of it runs any more: what is left of the process
    // (mostly tearing down its memory) need not hold the caller up.
    fault_ = 0;
    if (pidfd_ < 0) {
      Reap(false);
      return;
    }
    kill(-pid_, SIGKILL);
    ReapInBackground(pidfd_);
    pidfd_ = -1;
    Forget();
    return;
  }
  if (WaitForExit(Left(deadline))) {
    Reap(false);
    return;
  }
  Kill();
}

bool WorkerProcess::Ended() {
  if (!running()) return true;
  if (!WaitForExit(0)) return false;
  Reap(false);
  return true;
}

void WorkerProcess::Abandon() { Forget(); }

void WorkerProcess::Kill() {
  if (!running()) return;
  if (WaitForExit(0)) {
    Reap(false);
    return;
  }
  kill(pid_, SIGKILL);
  Reap(true);
}

}  // namespace vp::worker
