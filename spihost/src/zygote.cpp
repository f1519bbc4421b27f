#include "zygote.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vistelle_worker_protocol.h"

namespace spihost {

namespace {

constexpr int kChannels = 4;  // request pipe, answer pipe, error log, transfer area
constexpr size_t kLongestPath = 4096;
// Bounds of what is read of a plug-in file for its library list.
constexpr uint32_t kMostSegments = 256;
constexpr uint64_t kLargestDynamic = uint64_t{1} << 16;
constexpr uint64_t kLargestStrings = uint64_t{1} << 20;

// The pieces of the plug-in file that its library list needs, read where they lie: the
// file is far larger than them (its code is never looked at here).
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat info {};
    if (fd_ >= 0 && fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) size_ = static_cast<uint64_t>(info.st_size);
  }
  ~ElfFile() {
    if (fd_ >= 0) close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  bool Read(uint64_t offset, void* out, uint64_t size) const {
    if (offset > size_ || size_ - offset < size) return false;
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
      const ssize_t got = pread(fd_, bytes, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      bytes += got;
      offset += static_cast<uint64_t>(got);
      size -= static_cast<uint64_t>(got);
    }
    return true;
  }
  template <class Record>
  bool Take(uint64_t offset, Record& out) const {
    return Read(offset, &out, sizeof out);
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// The libraries a shared object names, and the folders it names for them (run path first,
// then the old-style path when it has no run path).
struct Needs {
  std::vector<std::string> libraries;
  std::string run_path;
};

// A string of the dynamic string table, bounded by the table.
std::string StringAt(const std::vector<char>& table, uint64_t offset) {
  if (offset >= table.size()) return {};
  return std::string(table.data() + offset, strnlen(table.data() + offset, table.size() - offset));
}

// A file whose pieces do not add up gives no list: the worker then loads what its plug-in
// needs itself.
Needs ReadNeeds(const ElfFile& file) {
  Needs needs;
  Elf64_Ehdr header{};
  if (!file.Take(0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phnum > kMostSegments) {
    return needs;
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!file.Read(header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) return needs;
  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr dynamic{};
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_LOAD) loads.push_back(segment);
    if (segment.p_type == PT_DYNAMIC) dynamic = segment;
  }
  // Addresses in the dynamic section become file offsets through the loaded segments.
  const auto file_offset = [&](uint64_t address) -> uint64_t {
    for (const Elf64_Phdr& load : loads) {
      if (address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz) return address - load.p_vaddr + load.p_offset;
    }
    return UINT64_MAX;
  };
  std::vector<Elf64_Dyn> entries(std::min(dynamic.p_filesz, kLargestDynamic) / sizeof(Elf64_Dyn));
  if (!file.Read(dynamic.p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn))) return needs;
  std::vector<uint64_t> needed;
  uint64_t strings = UINT64_MAX, strings_size = 0, run_path = UINT64_MAX, old_path = UINT64_MAX;
  for (const Elf64_Dyn& entry : entries) {
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
    if (entry.d_tag == DT_STRTAB) strings = file_offset(entry.d_un.d_ptr);
    if (entry.d_tag == DT_STRSZ) strings_size = entry.d_un.d_val;
    if (entry.d_tag == DT_RUNPATH) run_path = entry.d_un.d_val;
    if (entry.d_tag == DT_RPATH) old_path = entry.d_un.d_val;
  }
  std::vector<char> table(std::min(strings_size, kLargestStrings));
  if (strings == UINT64_MAX || !file.Read(strings, table.data(), table.size())) return needs;
  for (uint64_t name : needed) needs.libraries.push_back(StringAt(table, name));
  const uint64_t path = run_path != UINT64_MAX ? run_path : old_path;
  if (path != UINT64_MAX) needs.run_path = StringAt(table, path);
  return needs;
}

std::vector<std::string> Folders(std::string list, const std::string& origin) {
  for (const char* name : {"${ORIGIN}", "$ORIGIN"}) {
    for (size_t at; (at = list.find(name)) != std::string::npos;) list.replace(at, std::strlen(name), origin);
  }
  std::vector<std::string> folders;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(':', start), list.size());
    if (end > start) folders.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

// Loads the libraries the plug-in needs from where the dynamic loader would find them for it,
// so that the worker finds them loaded; the plug-in itself is not loaded here.
void LoadNeeds(const std::string& plugin) {
  static std::set<std::string> tried;
  const Needs needs = ReadNeeds(ElfFile(plugin));
  const size_t slash = plugin.rfind('/');
  const std::string origin = slash == std::string::npos ? "." : plugin.substr(0, slash);
  std::vector<std::string> folders;
  if (const char* path = std::getenv("LD_LIBRARY_PATH")) folders = Folders(path, origin);
  for (const std::string& folder : Folders(needs.run_path, origin)) folders.push_back(folder);
  for (const std::string& library : needs.libraries) {
    if (library.empty() || library.find('/') != std::string::npos) continue;
    std::string chosen = library;
    for (const std::string& folder : folders) {
      if (access((folder + "/" + library).c_str(), R_OK) == 0) {
        chosen = folder + "/" + library;
        break;
      }
    }
    if (tried.insert(chosen).second) dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
}

// A copy of a process with more than one thread would hold whatever locks the others held.
bool SingleThreaded() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count == 1;
}

struct Request {
  std::string plugin;
  int channels[kChannels] = {-1, -1, -1, -1};
};

// The next request; false when the user has gone or sent something malformed.
bool Receive(int socket, Request& request) {
  char path[kLongestPath + 1];
  iovec part{path, kLongestPath};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kChannels)];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  if (got <= 0) return false;
  const cmsghdr* fds = CMSG_FIRSTHDR(&message);
  if (!fds || fds->cmsg_level != SOL_SOCKET || fds->cmsg_type != SCM_RIGHTS) return false;
  const size_t count = (fds->cmsg_len - CMSG_LEN(0)) / sizeof(int);
  std::memcpy(request.channels, CMSG_DATA(fds), std::min<size_t>(count, kChannels) * sizeof(int));
  const bool whole = count == kChannels && !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
  if (!whole) {
    for (size_t n = 0; n < std::min<size_t>(count, kChannels); ++n) close(request.channels[n]);
    return false;
  }
  request.plugin.assign(path, static_cast<size_t>(got));
  return true;
}

// Hands a request on to another process, descriptors and all.
bool Forward(int socket, const Request& request) {
  iovec part{const_cast<char*>(request.plugin.data()), request.plugin.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof request.channels)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* fds = CMSG_FIRSTHDR(&message);
  fds->cmsg_level = SOL_SOCKET;
  fds->cmsg_type = SCM_RIGHTS;
  fds->cmsg_len = CMSG_LEN(sizeof request.channels);
  std::memcpy(CMSG_DATA(fds), request.channels, sizeof request.channels);
  ssize_t sent;
  do {
    sent = sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(request.plugin.size());
}

// A copy of the zygote that is a child of the user, not of the zygote: the user waits for it
// and learns how it ended. 0 in the copy, -1 when none can be made.
pid_t CopyForUser() {
  if (!SingleThreaded()) return -1;
  return static_cast<pid_t>(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0));
}

// In a new copy: a group of its own, and an end with its user's.
void LeaveZygote(int user) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != user) _exit(0);  // the user went before the line above
}

// In the new worker: its channels on 0 to 3, nothing of the zygote's.
void UseChannels(const Request& request) {
  for (int n = 0; n < kChannels; ++n) {
    if (dup2(request.channels[n], n) != n) _exit(VSH_EXIT_USAGE);
  }
  // Not the other requests' descriptors, nor any a library opened while it loaded.
  close_range(kChannels, ~0u, 0);
}

// A copy made ahead of the next request, which waits for that request on a socket of its own:
// copying the zygote costs about as much as all the rest of a worker's start, and is done
// while the user is busy with the last worker.
class Spare {
 public:
  // Makes the spare unless there is one. Returns only in the spare, once it was handed a
  // request: the plug-in it is to host.
  std::optional<std::string> Make(int user_socket, int user) {
    if (pid_ > 0) return std::nullopt;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
    const pid_t child = CopyForUser();
    if (child == 0) {
      close(user_socket);
      close(ends[0]);
      return Wait(ends[1], user);
    }
    close(ends[1]);
    // Ready once it is in its own group and ends with the user.
    char ready = 0;
    if (child < 0 || recv(ends[0], &ready, 1, 0) != 1) {
      close(ends[0]);
      return std::nullopt;
    }
    pid_ = child;
    socket_ = ends[0];
    return std::nullopt;
  }

  // Hands the request to the spare: its process id, -1 when there is none (the request's
  // descriptors are then still to be used here).
  pid_t Take(const Request& request) {
    if (pid_ < 0) return -1;
    const bool sent = Forward(socket_, request);
    close(socket_);
    socket_ = -1;
    const pid_t pid = pid_;
    pid_ = -1;
    return sent ? pid : -1;
  }

 private:
  static std::string Wait(int socket, int user) {
    LeaveZygote(user);
    const char ready = 1;
    send(socket, &ready, 1, MSG_NOSIGNAL);
    Request request;
    // Without its zygote, it waits for its user's end rather than end as a child that nobody
    // waits for.
    if (!Receive(socket, request)) {
      for (;;) pause();
    }
    close(socket);
    UseChannels(request);
    return request.plugin;
  }

  pid_t pid_ = -1;
  int socket_ = -1;
};

}  // namespace

std::string ServeAsZygote(int socket, int user) {
  Spare spare;
  for (;;) {
    if (std::optional<std::string> plugin = spare.Make(socket, user)) return *plugin;
    Request request;
    if (!Receive(socket, request)) _exit(0);
    pid_t child = spare.Take(request);
    const bool spared = child > 0;
    if (!spared) {
      LoadNeeds(request.plugin);
      child = CopyForUser();
      if (child == 0) {
        close(socket);
        LeaveZygote(user);
        UseChannels(request);
        return request.plugin;
      }
    }
    for (int fd : request.channels) close(fd);
    const int32_t answer = child > 0 ? child : -1;
    if (send(socket, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) _exit(0);
    // The spare had the libraries loaded before (its plug-in loads what it lacks itself); the
    // next copies have these as well.
    if (spared) LoadNeeds(request.plugin);
  }
}

}  // namespace spihost
