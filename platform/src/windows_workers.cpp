#include "windows_workers.h"

#include <fcntl.h>
#include <ftw.h>
#include <iconv.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "vistelle_platform.h"
#include "vistelle_worker_protocol.h"
#include "worker_modules.h"

extern char** environ;

namespace vp::worker {

namespace {

constexpr uint16_t kMachineI386 = 0x014c;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint32_t kLongestDosStub = 1u << 20;
constexpr const char* kLocale = "ja_JP.UTF-8";
// A first preparation takes seconds; one that takes this long has hung.
constexpr int kPreparationSeconds = 180;
// How long the Wine server stays after its last worker ended, so that the next start finds it.
constexpr const char* kServerPersistence = "30";

std::mutex g_prepare_lock;
bool g_prepared = false;
std::string g_prepare_failure;
std::vector<std::string> g_env;
std::string g_wine;

std::mutex g_private_lock;
std::string g_private_folder;
pid_t g_private_owner = 0;
unsigned g_serial = 0;

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string OnPath(const char* name) {
  const char* path = getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = list.find(':', start);
    const std::string folder = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!folder.empty() && Executable(folder + "/" + name)) return folder + "/" + name;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Debian's `wine` is a shell script that picks this loader; starting it directly saves a shell
// per worker.
std::string WineLoader() {
  constexpr const char* kDebianLoader = "/usr/lib/wine/wine";
  const std::string wine = OnPath("wine");
  return !wine.empty() && Executable(kDebianLoader) ? kDebianLoader : wine;
}

std::string DataFolder() {
  const char* data = getenv("XDG_DATA_HOME");
  if (data && *data == '/') return std::string(data) + "/vistelle";
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/vistelle";
}

bool MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

bool Dropped(const char* entry) {
  static const char* const kNames[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "LANG=",     "LANGUAGE=", "LC_",
                                       "LOCPATH=", "WINE",             "XDG_SESSION_TYPE="};
  for (const char* name : kNames) {
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  }
  return false;
}

// The workers draw nothing (no display), report nothing to the terminal, make no menu entries
// and install no .NET or HTML engine; their ANSI code page is 932.
std::vector<std::string> WineEnvironment(const std::string& prefix, const std::string& locpath) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!Dropped(*entry)) env.emplace_back(*entry);
  }
  env.push_back("WINEPREFIX=" + prefix);
  env.emplace_back("WINEARCH=win32");
  env.emplace_back("WINEDEBUG=-all");
  env.emplace_back("WINEDLLOVERRIDES=winemenubuilder.exe,mscoree,mshtml=d");
  env.push_back(std::string("LC_ALL=") + kLocale);
  if (!locpath.empty()) env.push_back("LOCPATH=" + locpath);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

int OpenErrorLog() {
  const std::string log = ErrorLog();
  if (!log.empty()) {
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd >= 0) return fd;
  }
  return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Runs a helper program in a session of its own (Wine's server and services outlive it and
// must not share the user's terminal or process group), its output to the error log; true when
// it ended with status 0 in time.
bool Run(std::vector<std::string> argv, std::vector<std::string> env) {
  const int log = OpenErrorLog();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (log >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
  }
  // The Wine server outlives its starter by far: it must not keep a pipe of the user's open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (log >= 0) close(log);
  if (spawned != 0) return false;
  int status = 0;
  for (int waited_ms = 0;; waited_ms += 20) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return false;
    if (waited_ms >= kPreparationSeconds * 1000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    const timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void RemoveTree(const std::string& path) {
  constexpr int kOpenFolders = 16;
  nftw(
      path.c_str(), [](const char* entry, const struct stat*, int, FTW*) {
        remove(entry);
        return 0;
      },
      kOpenFolders, FTW_DEPTH | FTW_PHYS);
}

// The folder of a locale whose code page is 932: none when the system has one, else one made
// privately with localedef; empty `folder` and false when neither works.
bool JapaneseLocale(const std::string& data, std::string& folder) {
  folder.clear();
  if (locale_t system = newlocale(LC_ALL_MASK, kLocale, nullptr)) {
    freelocale(system);
    return true;
  }
  const std::string own = data + "/locale";
  if (Exists(own + "/" + kLocale + "/LC_CTYPE")) {
    folder = own;
    return true;
  }
  const std::string localedef = OnPath("localedef");
  if (localedef.empty() || !MakeFolders(own)) return false;
  const std::string stage = own + "/.stage-" + std::to_string(getpid());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  const bool made = Run({localedef, "-i", "ja_JP", "-f", "UTF-8", stage}, env) ||
                    Exists(stage + "/LC_CTYPE");  // localedef warns (status 1) on harmless points
  if (made && rename(stage.c_str(), (own + "/" + kLocale).c_str()) == 0) {
    folder = own;
    return true;
  }
  RemoveTree(stage);
  if (Exists(own + "/" + kLocale + "/LC_CTYPE")) {  // another process was quicker
    folder = own;
    return true;
  }
  return false;
}

// Held while the prefix is made and its server started, so that processes starting together
// (the jobs of vistelle-convert) make it once and start one server: a second server started
// beside the first would never be used and, never having had a client, never end.
class PrefixLock {
 public:
  explicit PrefixLock(const std::string& data)
      : fd_(open((data + "/wine32.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~PrefixLock() {
    if (fd_ >= 0) close(fd_);
  }
  PrefixLock(const PrefixLock&) = delete;
  PrefixLock& operator=(const PrefixLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  const int fd_;
};

// Creates the prefix once, staged beside it so that a preparation cut short leaves no half a
// prefix. The caller holds the PrefixLock.
bool MakePrefix(const std::string& data, const std::string& prefix, const std::string& locpath) {
  bool ready = Exists(prefix + "/system.reg");
  if (!ready) {
    NotifyPreparation(1);
    const std::string stage = data + "/.wine32-" + std::to_string(getpid());
    RemoveTree(stage);
    const std::vector<std::string> env = WineEnvironment(stage, locpath);
    const std::string server = OnPath("wineserver");
    // No persistence: the server of the staged prefix ends with its last process, before the
    // rename.
    if (!server.empty()) Run({server, "-p0"}, env);
    ready = Run({g_wine, "wineboot.exe", "-i"}, env) && (server.empty() || Run({server, "-w"}, env)) &&
            Exists(stage + "/system.reg") && rename(stage.c_str(), prefix.c_str()) == 0;
    if (!ready) RemoveTree(stage);
    NotifyPreparation(0);
  }
  return ready;
}

bool Prepare(std::string& reason) {
  g_wine = WineLoader();
  if (g_wine.empty()) {
    reason = "Wine is not installed (Debian: apt-get install wine wine32:i386)";
    return false;
  }
  const std::string data = DataFolder();
  if (!MakeFolders(data)) {
    reason = "cannot make " + data;
    return false;
  }
  std::string locpath;
  if (!JapaneseLocale(data, locpath)) {
    ReportOnce("locale", "vistelle: no " + std::string(kLocale) +
                             " locale and localedef cannot make one; Windows plug-ins read names in another code page");
  }
  const std::string prefix = data + "/wine32";
  const PrefixLock lock(data);
  if (!lock.held() || !MakePrefix(data, prefix, locpath)) {
    reason = "the Wine prefix " + prefix + " cannot be prepared (the plug-in error log has Wine's own lines)";
    return false;
  }
  g_env = WineEnvironment(prefix, locpath);
  const std::string server = OnPath("wineserver");
  // Kept warm: the workers of this run and of the next start find the server running. When one
  // is running already this one only says so and ends.
  if (!server.empty()) Run({server, std::string("-p") + kServerPersistence}, g_env);
  return true;
}

// The user's runtime folder where there is one: it lives in memory, so the transfer files of
// large pictures cost no disk blocks; else the temporary folder.
std::string PrivateBase() {
  struct stat info {};
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && access(runtime, W_OK) == 0) {
    return runtime;
  }
  const char* tmp = getenv("TMPDIR");
  return tmp && *tmp == '/' ? tmp : "/tmp";
}

std::string PrivateFolder() {
  std::lock_guard lock(g_private_lock);
  if (!g_private_folder.empty()) return g_private_folder;
  std::string pattern = PrivateBase() + "/vistelle-wine-" + std::to_string(getpid()) + "-XXXXXX";
  if (!mkdtemp(pattern.data())) return {};
  g_private_folder = pattern;
  g_private_owner = getpid();
  // A child forked from this process leaves the folder to its parent.
  std::atexit([] {
    if (getpid() == g_private_owner) RemoveTree(g_private_folder);
  });
  return g_private_folder;
}

std::string NextPrivateName(const std::string& stem, const std::string& extension) {
  const std::string folder = PrivateFolder();
  if (folder.empty()) return {};
  std::lock_guard lock(g_private_lock);
  return folder + "/" + stem + std::to_string(++g_serial) + extension;
}

// The CP932 bytes of UTF-8 text; nothing when a character has no CP932 form.
std::optional<std::string> ToCp932(const std::string& text) {
  iconv_t convert = iconv_open("CP932", "UTF-8");
  if (convert == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(text.size() + 1, '\0');  // CP932 never takes more bytes than UTF-8
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* put = out.data();
  size_t out_left = out.size();
  const size_t done = iconv(convert, &in, &in_left, &put, &out_left);
  iconv_close(convert);
  if (done == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

bool ValidUtf8(const std::string& text) {
  iconv_t convert = iconv_open("UTF-8", "UTF-8");
  if (convert == reinterpret_cast<iconv_t>(-1)) return false;
  std::string out(text.size() + 1, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* put = out.data();
  size_t out_left = out.size();
  const size_t done = iconv(convert, &in, &in_left, &put, &out_left);
  iconv_close(convert);
  return done != static_cast<size_t>(-1) && in_left == 0;
}

std::optional<std::string> DriveZ(const std::string& absolute, Spelling spelling) {
  if (absolute.find('\\') != std::string::npos) return std::nullopt;  // a separator on Windows
  for (unsigned char c : absolute) {
    if (c < 0x20) return std::nullopt;
  }
  std::optional<std::string> bytes =
      spelling == Spelling::Cp932 ? ToCp932(absolute) : (ValidUtf8(absolute) ? std::optional(absolute) : std::nullopt);
  if (!bytes) return std::nullopt;
  for (char& c : *bytes) {
    if (c == '/') c = '\\';
  }
  return "Z:" + *bytes;
}

// The name's extension when it is plain ASCII: plug-ins often go by it.
std::string AsciiExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  const std::string extension = path.substr(dot);
  constexpr size_t kLongest = 16;
  if (extension.size() > kLongest) return {};
  for (unsigned char c : extension) {
    if (c < 0x21 || c > 0x7e || c == '\\' || c == '/') return {};
  }
  return extension;
}

}  // namespace

PeMachine PeMachineOf(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return PeMachine::NotPe;
  struct stat info {};
  unsigned char dos[64];
  unsigned char pe[6];
  PeMachine machine = PeMachine::NotPe;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && pread(fd, dos, sizeof dos, 0) == sizeof dos &&
      dos[0] == 'M' && dos[1] == 'Z') {
    const uint32_t at = dos[0x3c] | dos[0x3d] << 8 | dos[0x3e] << 16 | static_cast<uint32_t>(dos[0x3f]) << 24;
    if (at >= sizeof dos && at <= kLongestDosStub && pread(fd, pe, sizeof pe, at) == sizeof pe &&
        std::memcmp(pe, "PE\0\0", 4) == 0) {
      const uint16_t code = static_cast<uint16_t>(pe[4] | pe[5] << 8);
      machine = code == kMachineI386 ? PeMachine::I386 : code == kMachineAmd64 ? PeMachine::Amd64 : PeMachine::Other;
    }
  }
  close(fd);
  return machine;
}

bool PrepareWine(std::string& reason) {
  std::lock_guard lock(g_prepare_lock);
  if (!g_prepared && g_prepare_failure.empty()) {
    std::string why;
    if (Prepare(why)) {
      g_prepared = true;
    } else {
      g_prepare_failure = why;
    }
  }
  reason = g_prepare_failure;
  return g_prepared;
}

WineLaunch WineHostLaunch(pid_t user) {
  WineLaunch launch;
  std::lock_guard lock(g_prepare_lock);
  launch.argv = {g_wine, WorkerProgram("vistelle-spihost32.exe"), VSH_HOST_ARGUMENT, std::to_string(user)};
  launch.env = g_env;
  return launch;
}

CallLinks::~CallLinks() {
  for (const std::string& path : paths_) unlink(path.c_str());
}

std::optional<std::string> WindowsPathOf(const std::string& unix_path, CallLinks& links, Spelling spelling) {
  std::string absolute = unix_path;
  if (absolute.empty() || absolute[0] != '/') {
    char here[4096];
    if (!getcwd(here, sizeof here)) return std::nullopt;
    absolute = std::string(here) + "/" + absolute;
  }
  if (std::optional<std::string> direct = DriveZ(absolute, spelling)) return direct;
  const std::string link = NextPrivateName("n", AsciiExtension(absolute));
  if (link.empty() || symlink(absolute.c_str(), link.c_str()) != 0) return std::nullopt;
  links.Add(link);
  return DriveZ(link, spelling);
}

int MakeTransferFile(std::string& path) {
  path = NextPrivateName("transfer-", "");
  if (path.empty()) return -1;
  return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void ReportOnce(const std::string& key, const std::string& line) {
  static std::mutex lock;
  static std::set<std::string> reported;
  {
    std::lock_guard guard(lock);
    if (!reported.insert(key).second) return;
  }
  const int fd = OpenErrorLog();
  if (fd < 0) return;
  const std::string whole = line + "\n";
  const ssize_t written = write(fd, whole.data(), whole.size());
  static_cast<void>(written);  // the error log is where a failure would be told
  close(fd);
}

}  // namespace vp::worker
