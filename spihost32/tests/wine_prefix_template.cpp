// wine_prefix_template FOLDER PLUGIN: prepares, once per build, the Wine prefix that the Windows
// plug-in tests start from, with the platform's own first-use preparation: loads PLUGIN with
// FOLDER as the data folder, then ends the prefix's Wine server. Nothing to do when FOLDER
// holds a prepared prefix already.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vistelle_platform.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wine_prefix_template FOLDER PLUGIN\n");
    return 2;
  }
  const fs::path folder = argv[1];
  if (fs::exists(folder / "vistelle" / "wine32" / "system.reg")) return 0;
  const fs::path stage = folder.string() + ".stage";
  fs::remove_all(stage);
  fs::create_directories(stage / "tmp");
  setenv("XDG_DATA_HOME", stage.c_str(), 1);
  setenv("TMPDIR", (stage / "tmp").c_str(), 1);
  const std::string log = (stage / "plugin-errors.log").string();
  VpConfigureIsolation(VP_IN_PROCESS, 120, log.c_str());
  HMODULE module = LoadLibrary(argv[2]);
  if (module) FreeLibrary(module);
  const fs::path prefix = stage / "vistelle" / "wine32";
  const std::string stop = "WINEPREFIX='" + prefix.string() + "' wineserver -k >/dev/null 2>&1; WINEPREFIX='" +
                           prefix.string() + "' wineserver -w >/dev/null 2>&1";
  const int stopped = std::system(stop.c_str());
  if (!module) {
    std::fprintf(stderr, "wine_prefix_template: %s did not load; the plug-in error log says:\n", argv[2]);
    std::system(("cat '" + log + "' >&2").c_str());
    return 1;
  }
  static_cast<void>(stopped);
  fs::remove(prefix / "wineserver");
  fs::remove_all(stage / "tmp");
  fs::remove_all(folder);
  fs::rename(stage, folder);
  return 0;
}
