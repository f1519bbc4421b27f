#include "worker_zygote.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "lasting_thread.h"

extern char** environ;

namespace vp::worker {

namespace {

// A zygote that loads the libraries of a plug-in may take this long; one that takes longer is
// given up for good.
constexpr int kAnswerMs = 10000;
constexpr size_t kLongestPath = 4096;

class Zygote {
 public:
  std::optional<pid_t> Spawn(const std::string& program, const std::string& plugin, const int (&channels)[4]) {
    std::lock_guard lock(mutex_);
    // A forked copy of this process must not share the zygote of its parent.
    if (owner_ != getpid()) Forget();
    if (given_up_ || plugin.size() > kLongestPath) return std::nullopt;
    if (socket_ < 0 && !Start(program)) return std::nullopt;
    const std::optional<pid_t> child = Ask(plugin, channels);
    if (!child) {
      GiveUp();
      return std::nullopt;
    }
    return *child > 0 ? child : std::nullopt;
  }

 private:
  bool Start(const std::string& program) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, nothing, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, nothing, STDERR_FILENO);
    // The zygote's copies reach only the descriptors they are sent (see worker_process.cpp).
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    InitWorkerAttributes(attributes);
    const std::string user = std::to_string(getpid());
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--zygote"),
                    const_cast<char*>(user.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = SpawnLasting(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(ends[1]);
    if (nothing >= 0) close(nothing);
    if (spawned != 0) {
      close(ends[0]);
      given_up_ = true;
      return false;
    }
    socket_ = ends[0];
    pid_ = pid;
    owner_ = getpid();
    return true;
  }

  // The zygote's answer: a process id, -1 when it could not make one; nothing when the zygote
  // itself failed.
  std::optional<pid_t> Ask(const std::string& plugin, const int (&channels)[4]) {
    iovec part{const_cast<char*>(plugin.data()), plugin.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof channels)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* fds = CMSG_FIRSTHDR(&message);
    fds->cmsg_level = SOL_SOCKET;
    fds->cmsg_type = SCM_RIGHTS;
    fds->cmsg_len = CMSG_LEN(sizeof channels);
    std::memcpy(CMSG_DATA(fds), channels, sizeof channels);
    ssize_t sent;
    do {
      sent = sendmsg(socket_, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(plugin.size())) return std::nullopt;
    pollfd ready{socket_, POLLIN, 0};
    int polled;
    do {
      polled = poll(&ready, 1, kAnswerMs);
    } while (polled < 0 && errno == EINTR);
    int32_t answer = 0;
    if (polled <= 0 || recv(socket_, &answer, sizeof answer, 0) != sizeof answer) return std::nullopt;
    if (answer <= 0) return -1;
    // Only a child of this process will do: it is waited for and killed as one.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(answer), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    return answer;
  }

  void GiveUp() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    Forget();
    given_up_ = true;
  }

  void Forget() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
    pid_ = -1;
    owner_ = getpid();
    given_up_ = false;
  }

  std::mutex mutex_;
  int socket_ = -1;
  pid_t pid_ = -1;
  pid_t owner_ = getpid();
  bool given_up_ = false;
};

}  // namespace

void InitWorkerAttributes(posix_spawnattr_t& attributes) {
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

int SpawnLasting(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  static std::atomic<LastingThread*> starter{nullptr};
  int spawned = 0;
  LastingThread::Of(starter).Run([&] { spawned = posix_spawn(pid, path, actions, attributes, argv, envp); });
  return spawned;
}

std::optional<pid_t> SpawnThroughZygote(const std::string& program, const std::string& plugin,
                                        const int (&channels)[4]) {
  static Zygote* zygote = new Zygote;  // never destroyed: workers may start while the process exits
  return zygote->Spawn(program, plugin, channels);
}

}  // namespace vp::worker
