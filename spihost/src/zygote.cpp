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

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vistelle_worker_protocol.h"

namespace spihost {

namespace {

constexpr int kChannels = 4;  // request pipe, answer pipe, error log, transfer area
constexpr size_t kLongestPath = 4096;
// A plug-in file larger than this is not read for its library list.
constexpr off_t kLargestPlugin = off_t{256} << 20;

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::vector<unsigned char> bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return bytes;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kLargestPlugin) {
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
  }
  close(fd);
  return bytes;
}

// The libraries a shared object names, and the folders it names for them (run path first,
// then the old-style path when it has no run path).
struct Needs {
  std::vector<std::string> libraries;
  std::string run_path;
};

template <class Record>
bool Take(const std::vector<unsigned char>& file, uint64_t offset, Record& out) {
  if (offset > file.size() || file.size() - offset < sizeof out) return false;
  std::memcpy(&out, file.data() + offset, sizeof out);
  return true;
}

// A string of the dynamic string table, bounded by the file.
std::string StringAt(const std::vector<unsigned char>& file, uint64_t table, uint64_t offset) {
  if (table > file.size() || offset >= file.size() - table) return {};
  const char* start = reinterpret_cast<const char*>(file.data() + table + offset);
  return std::string(start, strnlen(start, file.size() - table - offset));
}

Needs ReadNeeds(const std::vector<unsigned char>& file) {
  Needs needs;
  Elf64_Ehdr header{};
  if (!Take(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return needs;
  }
  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr dynamic{};
  for (uint32_t n = 0; n < header.e_phnum; ++n) {
    Elf64_Phdr segment{};
    if (!Take(file, header.e_phoff + uint64_t{n} * sizeof segment, segment)) return needs;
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
  std::vector<uint64_t> needed;
  uint64_t strings = UINT64_MAX, run_path = UINT64_MAX, old_path = UINT64_MAX;
  for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.p_filesz; at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry{};
    if (!Take(file, dynamic.p_offset + at, entry) || entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
    if (entry.d_tag == DT_STRTAB) strings = file_offset(entry.d_un.d_ptr);
    if (entry.d_tag == DT_RUNPATH) run_path = entry.d_un.d_val;
    if (entry.d_tag == DT_RPATH) old_path = entry.d_un.d_val;
  }
  if (strings == UINT64_MAX) return needs;
  for (uint64_t name : needed) needs.libraries.push_back(StringAt(file, strings, name));
  const uint64_t path = run_path != UINT64_MAX ? run_path : old_path;
  if (path != UINT64_MAX) needs.run_path = StringAt(file, strings, path);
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
  const Needs needs = ReadNeeds(ReadFile(plugin));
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

// In the new worker: its own group, its channels on 0 to 3, nothing of the zygote's.
void BecomeWorker(int socket, int user, const Request& request) {
  close(socket);
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != user) _exit(0);  // the user went before the line above
  for (int n = 0; n < kChannels; ++n) {
    if (dup2(request.channels[n], n) != n) _exit(VSH_EXIT_USAGE);
  }
  // Nothing of the zygote's but the channels: not the other requests' descriptors, nor any a
  // library opened while it loaded.
  close_range(kChannels, ~0u, 0);
}

}  // namespace

std::string ServeAsZygote(int socket, int user) {
  for (;;) {
    Request request;
    if (!Receive(socket, request)) _exit(0);
    LoadNeeds(request.plugin);
    pid_t child = -1;
    // A child of the user, not of the zygote: the user waits for it and learns how it ended,
    // and it ends when the user does.
    if (SingleThreaded()) child = static_cast<pid_t>(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0));
    if (child == 0) {
      BecomeWorker(socket, user, request);
      return request.plugin;
    }
    for (int fd : request.channels) close(fd);
    const int32_t answer = child > 0 ? child : -1;
    if (send(socket, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) _exit(0);
  }
}

}  // namespace spihost
