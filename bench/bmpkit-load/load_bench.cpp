// LoadBITMAPFILE of a 4000 x 3000 24-bit picture against reading the same file into a new
// buffer with one fread, the least any loader has to do. The load reports its time as a
// multiple of the fread in the counter times_fread.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bmpkit.h"

namespace {

constexpr int32_t kWidth = 4000;
constexpr int32_t kHeight = 3000;

// The picture file, made once in a folder of its own and removed at exit.
class PictureFile {
 public:
  PictureFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bmpkit-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder_ = pattern;
    path_ = folder_ + "/picture.bmp";
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = kWidth;
    info.biHeight = kHeight;
    info.biPlanes = 1;
    info.biBitCount = 24;
    const size_t stride = (size_t{kWidth} * 3 + 3) & ~size_t{3};
    std::vector<uint8_t> bits(stride * kHeight);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    const SplitDib dib{&info, bits.data()};
    if (SaveBITMAPFILE(path_.c_str(), &dib) != BMPKIT_SAVE_OK) std::abort();
  }
  ~PictureFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string folder_;
  std::string path_;
};

const PictureFile& picture() {
  static PictureFile file;
  return file;
}

// Seconds per iteration of the last FreadWholeFile run, the yardstick of the load.
double g_fread_seconds = 0;

double secondsPerIteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return state.iterations() > 0 ? elapsed.count() / static_cast<double>(state.iterations()) : 0;
}

void FreadWholeFile(benchmark::State& state) {
  const char* path = picture().path();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::FILE* file = std::fopen(path, "rb");
    struct stat status;
    fstat(fileno(file), &status);
    const size_t size = static_cast<size_t>(status.st_size);
    void* buffer = std::malloc(size);
    if (std::fread(buffer, 1, size, file) != size) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buffer);
    std::free(buffer);
    std::fclose(file);
  }
  g_fread_seconds = secondsPerIteration(start, state);
}
BENCHMARK(FreadWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs after FreadWholeFile and reports its time as a multiple of it (goal: at most 1.3).
void LoadBitmapFile(benchmark::State& state) {
  const char* path = picture().path();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    SplitDib dib{};
    if (LoadBITMAPFILE(path, &dib) != BMPKIT_LOAD_OK) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(dib.bits);
    LocalFree(dib.header);
    LocalFree(dib.bits);
  }
  if (g_fread_seconds > 0) state.counters["times_fread"] = secondsPerIteration(start, state) / g_fread_seconds;
}
BENCHMARK(LoadBitmapFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
