// Every test program gets a home, configuration, data, cache and temporary folder of its own,
// made before main() runs under the build tree and removed when the program ends. Whatever a
// test or a library it calls writes there (Qt's dialog settings, font caches, scratch folders,
// folders left by a child that died on purpose) goes with it, and nothing lands in the user's
// home or in /tmp.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kRootVariable = "VISTELLE_TEST_ROOT";

void SetFolder(const char* variable, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  setenv(variable, folder.c_str(), 1);
}

class PrivateRoot {
 public:
  PrivateRoot() {
    // A child started by a test (a death test runs the program again) lives in its parent's root.
    if (std::getenv(kRootVariable)) return;
    try {
      Make();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "private test folder: %s\n", error.what());
      std::_Exit(1);
    }
  }

  ~PrivateRoot() {
    // A forked child that returns through exit() must not take its parent's folders away.
    if (root_.empty() || getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  PrivateRoot(const PrivateRoot&) = delete;
  PrivateRoot& operator=(const PrivateRoot&) = delete;

 private:
  void Make() {
    const std::filesystem::path roots = VISTELLE_TEST_ROOTS;
    std::filesystem::create_directories(roots);
    std::string pattern = (roots / (std::string(program_invocation_short_name) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
      throw std::filesystem::filesystem_error("cannot make", pattern, std::error_code(errno, std::generic_category()));
    }
    root_ = pattern;
    owner_ = getpid();
    setenv(kRootVariable, root_.c_str(), 1);
    SetFolder("HOME", root_ / "home");
    SetFolder("XDG_CONFIG_HOME", root_ / "home/.config");
    SetFolder("XDG_DATA_HOME", root_ / "home/.local/share");
    SetFolder("XDG_STATE_HOME", root_ / "home/.local/state");
    SetFolder("XDG_CACHE_HOME", root_ / "home/.cache");
    SetFolder("TMPDIR", root_ / "tmp");
  }

  std::filesystem::path root_;
  pid_t owner_ = 0;
};

// Made before, and removed after, every other object of the program that might use the folders.
[[gnu::init_priority(101)]] PrivateRoot root;

}  // namespace
