// Extracting every member of an archive of many tiny members through archive.spi, called as the
// viewer's archive extraction calls it: one GetArchiveInfo, then for each member in order a
// GetFile through the bridge from the archive file into memory (flag 0x100), with the member's
// position as the offset, and the block freed. The time of one archive should grow with its
// member count, not with its square; the counter time_per_member (seconds) shows it.
//
//   bench-archive-extract [--benchmark_filter=...]
//   VISTELLE_ARCHIVE_SPI=/path/archive.spi bench-archive-extract   (another build of the plug-in)
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "spibridge.h"

namespace fs = std::filesystem;

namespace {

struct Format {
  const char* format;
  const char* filter;
  const char* extension;
};
const Format kFormats[] = {{"zip", "", "zip"}, {"ustar", "gzip", "tar.gz"}, {"7zip", "", "7z"}};

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vistelle-bench-archive-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~Scratch() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const Scratch& scratch() {
  static const Scratch folder;
  return folder;
}

// An archive of `members` members of 100 bytes each, written once per format and count.
std::string archiveOf(const Format& format, int members) {
  const fs::path path = scratch().path() / ("m" + std::to_string(members) + "." + format.extension);
  if (fs::exists(path)) return path.string();
  archive* writer = archive_write_new();
  archive_write_set_format_by_name(writer, format.format);
  if (*format.filter) archive_write_add_filter_by_name(writer, format.filter);
  archive_write_open_filename(writer, path.c_str());
  const std::string data(100, 'x');
  for (int i = 0; i < members; ++i) {
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname(entry, ("d/member" + std::to_string(i) + ".txt").c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, data.data(), data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return path.string();
}

struct Plugin {
  Plugin() {
    const char* chosen = std::getenv("VISTELLE_ARCHIVE_SPI");
    module = SPILoadLibrary(chosen ? chosen : VISTELLE_PLUGIN_DIR "/archive.spi");
    get_archive_info = reinterpret_cast<SpiGetArchiveInfoFn>(GetProcAddress(module, "GetArchiveInfo"));
    get_file = reinterpret_cast<SpiGetFileFn>(GetProcAddress(module, "GetFile"));
  }
  ~Plugin() { SPIFreeLibrary(module); }
  HMODULE module = nullptr;
  SpiGetArchiveInfoFn get_archive_info = nullptr;
  SpiGetFileFn get_file = nullptr;
};

void ExtractEveryMember(benchmark::State& state) {
  const Format& format = kFormats[state.range(0)];
  const auto members = static_cast<int>(state.range(1));
  const std::string path = archiveOf(format, members);
  Plugin plugin;
  if (!plugin.get_file) {
    state.SkipWithError("archive.spi not loadable");
    return;
  }
  for (auto _ : state) {
    HLOCAL list = nullptr;
    if (GetArchiveInfo(plugin.get_archive_info, path.c_str(), 0, SPI_SOURCE_FILE, &list) != SPI_OK) {
      state.SkipWithError("no listing");
      return;
    }
    const auto* records = static_cast<const SpiFileInfo*>(LocalLock(list));
    const size_t count = LocalSize(list) / sizeof(SpiFileInfo) - 1;
    for (size_t i = 0; i < count; ++i) {
      HLOCAL block = nullptr;
      const int32_t result = GetFile(plugin.get_file, path.c_str(), records[i].position,
                                     reinterpret_cast<char*>(&block), SPI_DEST_MEMORY, nullptr, 0);
      if (result != SPI_OK || LocalSize(block) != 100) state.SkipWithError("a member did not extract");
      LocalFree(block);
    }
    LocalUnlock(list);
    LocalFree(list);
  }
  state.SetLabel(format.extension);
  state.counters["time_per_member"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * members, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(ExtractEveryMember)
    ->ArgsProduct({{0, 1, 2}, {1000, 4000, 16000}})
    ->ArgNames({"format", "members"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
