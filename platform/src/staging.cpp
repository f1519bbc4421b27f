// Staged files and the temporary files of processes that are gone. The owner of a temporary
// file is named in the file's name (pid, start time, machine), so no lock file or shared
// state is needed to tell a stale file from one still being written.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>

#include "vistelle_staging.h"

namespace {

struct Owner {
  long pid = 0;
  unsigned long long start = 0;
  uint32_t host = 0;
};

std::optional<unsigned long long> StartTimeOf(long pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  // The command name in parentheses may hold blanks and ')'; the fields after the last ')'
  // start with the third, and the start time is the 22nd.
  const char* field = std::strrchr(text, ')');
  if (!field) return std::nullopt;
  for (int skipped = 0; skipped < 20 && field; ++skipped) field = std::strchr(field + 1, ' ');
  if (!field) return std::nullopt;
  char* end = nullptr;
  const unsigned long long start = std::strtoull(field + 1, &end, 10);
  if (end == field + 1) return std::nullopt;
  return start;
}

uint32_t HostHash() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  uint32_t hash = 2166136261u;
  for (const char* c = name; *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
  return hash;
}

// This process's owner stamp, made again after a fork.
Owner CurrentOwner() {
  static std::mutex mutex;
  static Owner owner;
  std::lock_guard lock(mutex);
  const long pid = getpid();
  if (owner.pid != pid) {
    owner.pid = pid;
    owner.start = StartTimeOf(pid).value_or(0);
    owner.host = HostHash();
  }
  return owner;
}

bool IsTagCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool ValidTag(const char* tag) {
  if (!tag || !*tag) return false;
  size_t length = 0;
  for (const char* c = tag; *c; ++c, ++length) {
    if (!IsTagCharacter(*c) || length >= VP_TEMP_TAG_MAX) return false;
  }
  return true;
}

// Reads a run of digits (base 10 or 16); false when there is none.
bool ReadNumber(const char*& cursor, int base, unsigned long long& value) {
  char* end = nullptr;
  if ((base == 10 && !(*cursor >= '0' && *cursor <= '9')) || (base == 16 && !std::isxdigit(*cursor))) return false;
  errno = 0;
  value = std::strtoull(cursor, &end, base);
  if (errno != 0) return false;
  cursor = end;
  return true;
}

// The owner named by a temporary name, or nullopt for any other name.
std::optional<Owner> OwnerOfName(const char* name) {
  if (name[0] != '.') return std::nullopt;
  const char* cursor = name + 1;
  size_t tag = 0;
  while (IsTagCharacter(*cursor) && tag < VP_TEMP_TAG_MAX) ++cursor, ++tag;
  if (tag == 0 || *cursor != '-') return std::nullopt;
  ++cursor;
  unsigned long long pid = 0, start = 0, host = 0, serial = 0;
  if (!ReadNumber(cursor, 10, pid) || *cursor++ != '-') return std::nullopt;
  if (!ReadNumber(cursor, 10, start) || *cursor++ != '-') return std::nullopt;
  const char* host_text = cursor;
  if (!ReadNumber(cursor, 16, host) || cursor - host_text != 8 || *cursor++ != '-') return std::nullopt;
  if (!ReadNumber(cursor, 10, serial)) return std::nullopt;
  if (pid == 0 || pid > LONG_MAX) return std::nullopt;
  return Owner{static_cast<long>(pid), start, static_cast<uint32_t>(host)};
}

bool OwnerRuns(const Owner& owner) {
  if (const std::optional<unsigned long long> start = StartTimeOf(owner.pid)) return *start == owner.start;
  // No process table to read: only a process that is certainly gone counts as gone.
  if (!StartTimeOf(getpid())) return !(kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH);
  return false;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Each folder is cleaned once per process, before the first file is staged there.
void SweepOnce(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string>* swept = new std::set<std::string>;
  {
    std::lock_guard lock(mutex);
    if (!swept->insert(folder).second) return;
  }
  VpRemoveStaleTempFiles(folder.c_str());
}

// ---- the table of paths to remove on a signal ----

constexpr int kSlots = 64;
enum SlotState : int { kFree, kFilling, kReady };

struct Slot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  char path[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

Slot g_slots[kSlots];

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void OnEndingSignal(int sig) {
  VpRemoveRegisteredTempFiles();
  // SA_RESETHAND has restored the default action and SA_NODEFER leaves the signal unblocked,
  // so this ends the process as the signal would have.
  raise(sig);
}

// Takes over each ending signal that still has its default action: one the program handles
// or ignores stays as the program set it.
void EnsureHandlers() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  for (int sig : kEndingSignals) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

bool AbsolutePath(const char* path, char (&out)[PATH_MAX]) {
  if (path[0] == '/') return std::snprintf(out, sizeof out, "%s", path) < int(sizeof out);
  char folder[PATH_MAX];
  if (!getcwd(folder, sizeof folder)) return false;
  return std::snprintf(out, sizeof out, "%s/%s", folder, path) < int(sizeof out);
}

}  // namespace

struct VpStagedFile {
  std::string target;
  std::string temp;  // empty for a character device, which is written in place
  FILE* stream = nullptr;
  int32_t ticket = -1;
};

namespace {

// Closes, removes and frees, keeping the errno of the failure that led here.
void Abandon(VpStagedFile* file) {
  const int saved = errno;
  if (file->stream) std::fclose(file->stream);
  if (!file->temp.empty()) unlink(file->temp.c_str());
  VpTempUnregister(file->ticket);
  delete file;
  errno = saved;
}

enum class TargetKind { kStaged, kCharacterDevice, kRefused };

// What is at the target's name already: nothing, a link or a folder (the rename replaces the
// link and fails on the folder), or a regular file, whose permission bits the new file takes
// over. A file this process may not write is refused with EACCES. A character device such as
// /dev/null has no file to stage and is written in place; a block device, pipe or socket is
// refused with EEXIST, since renaming over it would replace the node itself.
TargetKind ExistingTarget(const std::string& target, std::optional<mode_t>& mode) {
  struct stat existing;
  if (lstat(target.c_str(), &existing) != 0 || S_ISLNK(existing.st_mode) || S_ISDIR(existing.st_mode)) {
    return TargetKind::kStaged;
  }
  if (S_ISCHR(existing.st_mode)) return TargetKind::kCharacterDevice;
  if (!S_ISREG(existing.st_mode)) {
    errno = EEXIST;
    return TargetKind::kRefused;
  }
  if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    errno = EACCES;
    return TargetKind::kRefused;
  }
  mode = existing.st_mode & 0777;
  return TargetKind::kStaged;
}

int OpenTemporary(VpStagedFile* file, const std::string& folder, const char* tag) {
  char name[96];
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (VpTempName(tag, ".tmp", name, sizeof name) < 0) return -1;
    file->temp = folder + name;
    // A new name only: O_EXCL never reuses what is there, O_NOFOLLOW never follows a link.
    const int fd = open(file->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

extern "C" {

VP_EXPORT int32_t WINAPI VpTempName(const char* tag, const char* suffix, char* name, size_t capacity) {
  static std::atomic<unsigned> serial{0};
  if (!ValidTag(tag) || !name) return -1;
  const Owner owner = CurrentOwner();
  const int length = std::snprintf(name, capacity, ".%s-%ld-%llu-%08x-%u%s", tag, owner.pid, owner.start,
                                   unsigned(owner.host), serial++, suffix ? suffix : "");
  return length < 0 || size_t(length) >= capacity ? -1 : length;
}

VP_EXPORT int32_t WINAPI VpRemoveStaleTempFiles(const char* folder) {
  const int fd = open(folder && *folder ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return 0;
  }
  const uint32_t host = CurrentOwner().host;
  int32_t removed = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::optional<Owner> owner = OwnerOfName(entry->d_name);
    if (!owner || owner->host != host || OwnerRuns(*owner)) continue;
    struct stat found;
    if (fstatat(fd, entry->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(found.st_mode) && !S_ISLNK(found.st_mode)) continue;
    if (unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  closedir(listing);
  return removed;
}

VP_EXPORT int32_t WINAPI VpTempRegister(const char* path) {
  if (!path || !*path) return -1;
  char absolute[PATH_MAX];
  if (!AbsolutePath(path, absolute)) return -1;
  EnsureHandlers();
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(g_slots[i].path, absolute, sizeof absolute);
    g_slots[i].owner = getpid();
    g_slots[i].state.store(kReady, std::memory_order_release);
    return i;
  }
  return -1;
}

VP_EXPORT void WINAPI VpTempUnregister(int32_t ticket) {
  if (ticket < 0 || ticket >= kSlots) return;
  g_slots[ticket].state.store(kFree, std::memory_order_release);
}

VP_EXPORT void WINAPI VpRemoveRegisteredTempFiles(void) {
  // A child made by fork inherits the table; only the files of this process are its own.
  const pid_t self = getpid();
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == kReady && slot.owner == self) unlink(slot.path);
  }
}

VP_EXPORT VpStagedFile* WINAPI VpStageOpen(const char* target, const char* tag) {
  if (!target || !*target || !ValidTag(tag)) {
    errno = EINVAL;
    return nullptr;
  }
  auto* file = new (std::nothrow) VpStagedFile;
  if (!file) {
    errno = ENOMEM;
    return nullptr;
  }
  file->target = target;
  const std::string folder = FolderOf(file->target);
  SweepOnce(folder);
  std::optional<mode_t> mode;
  const TargetKind kind = ExistingTarget(file->target, mode);
  int fd = -1;
  if (kind == TargetKind::kStaged) {
    fd = OpenTemporary(file, folder, tag);
  } else if (kind == TargetKind::kCharacterDevice) {
    fd = open(file->target.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    const int saved = errno;
    delete file;
    errno = saved;
    return nullptr;
  }
  if (mode) fchmod(fd, *mode);
  if (!file->temp.empty()) file->ticket = VpTempRegister(file->temp.c_str());
  file->stream = fdopen(fd, "wb");
  if (!file->stream) {
    close(fd);
    Abandon(file);
    return nullptr;
  }
  return file;
}

VP_EXPORT FILE* WINAPI VpStageStream(VpStagedFile* file) { return file ? file->stream : nullptr; }

VP_EXPORT int32_t WINAPI VpStageCommit(VpStagedFile* file) {
  if (!file) return VP_STAGE_WRITE_FAILED;
  const bool stream_failed = std::ferror(file->stream) != 0;
  // Buffered bytes reach the file only at the close, so a failing close is a failed write.
  const bool close_failed = std::fclose(file->stream) != 0;
  file->stream = nullptr;
  if (stream_failed || close_failed) {
    Abandon(file);
    return VP_STAGE_WRITE_FAILED;
  }
  if (!file->temp.empty() && rename(file->temp.c_str(), file->target.c_str()) != 0) {
    Abandon(file);
    return VP_STAGE_RENAME_FAILED;
  }
  VpTempUnregister(file->ticket);
  delete file;
  return VP_STAGE_DONE;
}

VP_EXPORT void WINAPI VpStageDiscard(VpStagedFile* file) {
  if (file) Abandon(file);
}

}  // extern "C"
