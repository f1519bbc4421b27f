#include "wine_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "vistelle_platform.h"

namespace winetest {

namespace fs = std::filesystem;

namespace {

fs::path DataFolder() { return fs::path(std::getenv("XDG_DATA_HOME")) / "vistelle"; }

// The prepared prefix, linked file by file (its files are only read) except the registry,
// which the Wine server rewrites; without the name of the template's server folder, so that
// this process's server makes its own in the private temporary folder.
void CopyTemplate() {
  const fs::path from = fs::path(VISTELLE_WINE_TEMPLATE) / "vistelle";
  const fs::path to = DataFolder();
  if (!fs::exists(from / "wine32" / "system.reg") || fs::exists(to / "wine32")) return;
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links | fs::copy_options::copy_symlinks);
  for (const fs::directory_entry& entry : fs::directory_iterator(to / "wine32")) {
    if (entry.path().extension() != ".reg") continue;
    const fs::path own = entry.path().string() + ".own";
    fs::copy_file(entry.path(), own);
    fs::rename(own, entry.path());
  }
  fs::remove(to / "wine32" / "wineserver");
}

class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { CopyTemplate(); }
  void TearDown() override { StopWine(); }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);

}  // namespace

void StopWine() {
  const fs::path prefix = DataFolder() / "wine32";
  if (!fs::exists(prefix / "system.reg")) return;
  const std::string command = "WINEPREFIX='" + prefix.string() + "' wineserver -k >/dev/null 2>&1; WINEPREFIX='" +
                              prefix.string() + "' wineserver -w >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "wineserver -k failed\n");
}

ErrorLog::ErrorLog(int32_t timeout_seconds) : path_(dir_.File("plugin-errors.log")) {
  VpConfigureIsolation(VP_IN_PROCESS, timeout_seconds, path_.c_str());
}

ErrorLog::~ErrorLog() {
  VpConfigureIsolation(VP_IN_PROCESS, 30, nullptr);
  const std::string log = Text();
  if (!log.empty()) std::fprintf(stderr, "plug-in error log:\n%s", log.c_str());
}

}  // namespace winetest
