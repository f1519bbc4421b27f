// Every shipped plug-in, picture or archive, refuses a source that is not a regular file, and
// does so at once: a FIFO that no one writes, a folder, /dev/zero and a /proc file. Each plug-in is asked in a
// child process with an alarm, so a plug-in that blocks fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "spi_interface.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned kSecondsAllowed = 5;

template <class Fn>
Fn entry(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

// The names of the entry points that accepted `source`; empty when every one refused it.
std::string acceptedBy(HMODULE module, const char* source) {
  std::string accepted;
  if (auto is_supported = entry<SpiIsSupportedFn>(module, "IsSupported"); is_supported && is_supported(source, nullptr)) {
    accepted += " IsSupported";
  }
  if (auto info = entry<SpiGetPictureInfoFn>(module, "GetPictureInfo")) {
    SpiPictureInfo record{};
    if (info(source, 0, SPI_SOURCE_FILE, &record) == SPI_OK) accepted += " GetPictureInfo";
  }
  if (auto picture = entry<SpiGetPictureFn>(module, "GetPicture")) {
    HLOCAL header = nullptr, bits = nullptr;
    if (picture(source, 0, SPI_SOURCE_FILE, &header, &bits, nullptr, 0) == SPI_OK) accepted += " GetPicture";
  }
  if (auto archive_info = entry<SpiGetArchiveInfoFn>(module, "GetArchiveInfo")) {
    HLOCAL list = nullptr;
    if (archive_info(source, 0, SPI_SOURCE_FILE, &list) == SPI_OK) accepted += " GetArchiveInfo";
  }
  if (auto file_info = entry<SpiGetFileInfoFn>(module, "GetFileInfo")) {
    SpiFileInfo record{};
    if (file_info(source, 0, "a", SPI_SOURCE_FILE, &record) == SPI_OK) accepted += " GetFileInfo";
  }
  if (auto get_file = entry<SpiGetFileFn>(module, "GetFile")) {
    HLOCAL block = nullptr;
    if (get_file(source, 0, reinterpret_cast<char*>(&block), SPI_DEST_MEMORY, nullptr, 0) == SPI_OK) {
      accepted += " GetFile";
    }
  }
  return accepted;
}

// Asks the plug-in about `source` in a child process; what went wrong, or empty.
std::string probeInChild(const fs::path& plugin, const char* source) {
  int report[2];
  if (pipe(report) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    alarm(kSecondsAllowed);
    HMODULE module = LoadLibrary(plugin.c_str());
    const std::string accepted = module ? acceptedBy(module, source) : std::string(" (not loadable)");
    if (!accepted.empty() && write(report[1], accepted.data(), accepted.size()) < 0) _exit(2);
    _exit(0);
  }
  close(report[1]);
  std::string accepted;
  char buffer[256];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) accepted.append(buffer, static_cast<size_t>(got));
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGALRM ? "still blocked after the alarm" : "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return accepted.empty() ? "" : "accepted by" + accepted;
}

struct ScratchFolder {
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "vistelle-special-XXXXXX").string();
    path = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~ScratchFolder() {
    if (!path.empty()) fs::remove_all(path);
  }
  fs::path path;
};

}  // namespace

TEST(ShippedPlugins, RefuseFifosFoldersAndDevicesAtOnce) {
  ScratchFolder scratch;
  ASSERT_FALSE(scratch.path.empty());
  const fs::path fifo = scratch.path / "pipe.zip";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = scratch.path / "folder.jpg";
  fs::create_directory(folder);

  std::vector<fs::path> plugins;
  for (const auto& file : fs::directory_iterator(VISTELLE_PLUGIN_DIR)) {
    if (file.path().extension() == ".spi") plugins.push_back(file.path());
  }
  ASSERT_GE(plugins.size(), 2u) << "the shipped plug-ins are built into " << VISTELLE_PLUGIN_DIR;
  for (const fs::path& plugin : plugins) {
    // A /proc file says it is empty but is not: its size is no bound on what a read gives.
    for (const fs::path& source : {fifo, folder, fs::path("/dev/zero"), fs::path("/proc/self/status")}) {
      EXPECT_EQ(probeInChild(plugin, source.c_str()), "") << plugin.filename() << " with " << source;
    }
  }
}
