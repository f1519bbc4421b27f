// 32-bit Windows plug-ins through the Wine worker: the cost of one call (GetPluginInfo,
// IsSupported), a 12-megapixel picture from the plug-in to platform blocks (counter plugin_ms:
// the plug-in's own decode under Wine without the worker), once the plug-in has decoded a
// picture since it was loaded and as the first picture after its load, with a real progress
// callback whose steps are all forwarded or paced (counter steps_seen), and
// registering 20 Windows plug-ins with the viewer's collection: in a process started for it,
// as a viewer starting, with the Wine server warm or cold (stopped before), and again in this
// process, whose Wine worker is running. Runs in a scratch data folder of its own; the
// first-ever preparation of its prefix is timed once and printed before the benchmarks.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "CollectionSusie.h"
#include "spibridge.h"
#include "viewer_settings.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr int kPlugins = 20;

fs::path g_root;

std::string Plugin(const char* name) { return std::string(SPI_WINDOWS_TEST_PLUGIN_DIR) + "/" + name + "32.spi"; }

fs::path Prefix() { return g_root / "data" / "vistelle" / "wine32"; }

int Shell(const std::string& command) { return std::system(command.c_str()); }

void StopWine() { Shell("WINEPREFIX='" + Prefix().string() + "' wineserver -k >/dev/null 2>&1; WINEPREFIX='" +
                        Prefix().string() + "' wineserver -w >/dev/null 2>&1"); }

class Loaded {
 public:
  explicit Loaded(const std::string& path) : module_(SPILoadLibrary(path.c_str())) {
    if (!module_) std::abort();
  }
  ~Loaded() { SPIFreeLibrary(module_); }
  template <class Fn>
  Fn Entry(const char* name) const {
    return reinterpret_cast<Fn>(GetProcAddress(module_, name));
  }

 private:
  HMODULE module_;
};

const fs::path& PictureFile() {
  static const fs::path file = [] {
    const fs::path path = g_root / "photo.w3p";
    std::string bytes = "W32P";
    for (int side : {kWidth, kHeight}) {
      bytes += static_cast<char>(side & 0xFF);
      bytes += static_cast<char>(side >> 8);
    }
    bytes += '\x02';
    bytes += '\0';
    bytes.resize(bytes.size() + size_t{kWidth} * kHeight * 3);
    for (size_t n = 10; n < bytes.size(); ++n) bytes[n] = static_cast<char>(n * 31 >> 3);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }();
  return file;
}

// The plug-in's own median decode time under Wine, in the same prefix.
double DecodeAlone(bool from_memory) {
  const std::string command = "WINEPREFIX='" + Prefix().string() + "' WINEARCH=win32 WINEDEBUG=-all wine '" +
                              std::string(DECODE_ALONE) + "' 'Z:" + Plugin("picture") + "' 'Z:" +
                              PictureFile().string() + "' 9" + (from_memory ? " memory" : "");
  FILE* out = popen(command.c_str(), "r");
  double ms = -1;
  if (out) {
    if (std::fscanf(out, "%lf", &ms) != 1) ms = -1;
    pclose(out);
  }
  return ms;
}

void GetPluginInfoCall(benchmark::State& state) {
  Loaded plugin(Plugin("picture"));
  const auto entry = plugin.Entry<SpiGetPluginInfoFn>("GetPluginInfo");
  char text[256];
  for (auto _ : state) benchmark::DoNotOptimize(GetPluginInfo(entry, 1, text, sizeof text));
}

void IsSupportedCall(benchmark::State& state) {
  Loaded plugin(Plugin("picture"));
  const auto entry = plugin.Entry<SpiIsSupportedFn>("IsSupported");
  const std::string file = PictureFile().string();
  for (auto _ : state) benchmark::DoNotOptimize(IsSupported(entry, file.c_str(), 0));
}

// The 12-MP picture as a file name, or as its bytes in memory.
class PictureSource {
 public:
  explicit PictureSource(bool from_memory) : memory_(from_memory) {
    if (memory_) {
      std::ifstream in(PictureFile(), std::ios::binary);
      image_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    text_ = memory_ ? std::to_string(reinterpret_cast<uintptr_t>(image_.data())) : PictureFile().string();
  }
  void Decode(SpiGetPictureFn entry, SpiProgressCallback progress = nullptr) const {
    HLOCAL info = nullptr, bits = nullptr;
    const auto length = static_cast<intptr_t>(image_.size());
    if (GetPicture(entry, text_.c_str(), length, memory_ ? 1 : 0, &info, &bits, progress, 0) != 0) std::abort();
    LocalFree(info);
    LocalFree(bits);
  }

 private:
  bool memory_;
  std::string image_, text_;
};

void Decode12MP(benchmark::State& state) {
  const bool from_memory = state.range(0) == 1;
  const PictureSource source(from_memory);
  Loaded plugin(Plugin("picture"));
  const auto entry = plugin.Entry<SpiGetPictureFn>("GetPicture");
  source.Decode(entry);  // as a viewer that has shown a picture through the plug-in before
  for (auto _ : state) source.Decode(entry);
  state.counters["plugin_ms"] = DecodeAlone(from_memory);
}

// Real progress callbacks, as the viewer's: one every step of which the worker forwards, and
// one marked paced. Both count the steps they see.
int64_t g_steps_seen = 0;
int32_t WINAPI SeesEveryStep(int32_t, int32_t, intptr_t) {
  ++g_steps_seen;
  return 0;
}
int32_t WINAPI SeesPacedSteps(int32_t done, int32_t total, intptr_t user) { return SeesEveryStep(done, total, user); }

// The 12-MP file with a real progress callback: every step forwarded (0) or paced (1); counter
// steps_seen: the callback's calls per picture.
void Decode12MPProgress(benchmark::State& state) {
  VpPaceProgress(SeesPacedSteps);
  const PictureSource source(false);
  Loaded plugin(Plugin("picture"));
  const auto entry = plugin.Entry<SpiGetPictureFn>("GetPicture");
  const SpiProgressCallback progress = state.range(0) == 1 ? SeesPacedSteps : SeesEveryStep;
  source.Decode(entry, progress);
  g_steps_seen = 0;
  for (auto _ : state) source.Decode(entry, progress);
  state.counters["steps_seen"] = static_cast<double>(g_steps_seen) / static_cast<double>(state.iterations());
}

// The first picture after the plug-in's load: its transfer area has no pages yet.
void Decode12MPFirst(benchmark::State& state) {
  const bool from_memory = state.range(0) == 1;
  const PictureSource source(from_memory);
  for (auto _ : state) {
    state.PauseTiming();
    auto plugin = std::make_unique<Loaded>(Plugin("picture"));
    const auto entry = plugin->Entry<SpiGetPictureFn>("GetPicture");
    state.ResumeTiming();
    source.Decode(entry);
    state.PauseTiming();
    plugin.reset();
    state.ResumeTiming();
  }
  state.counters["plugin_ms"] = DecodeAlone(from_memory);
}

// Seconds to register the plug-ins of `folder` with a fresh collection.
double Register(const fs::path& folder) {
  const auto start = std::chrono::steady_clock::now();
  CollectionSusie plugins;
  plugins.AddSPI(QString::fromStdString(folder.string()) + QStringLiteral("/"));
  if (plugins.count() != kPlugins) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr const char* kRegisterOnly = "--register-only";

// The same in a process of its own (this program again), which prepares Wine as a viewer does
// at its start and starts its own worker.
double RegisterInNewProcess(const fs::path& folder) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) std::abort();
  self[length] = '\0';
  FILE* out = popen(("'" + std::string(self) + "' " + kRegisterOnly + " '" + folder.string() + "'").c_str(), "r");
  double seconds = -1;
  if (!out || std::fscanf(out, "%lf", &seconds) != 1) std::abort();
  pclose(out);
  return seconds;
}

fs::path PluginFolder() {
  const fs::path folder = g_root / "plugins";
  fs::create_directories(folder);
  for (int n = 0; n < kPlugins; ++n) {
    fs::copy_file(Plugin("picture"), folder / ("p" + std::to_string(n) + ".spi"), fs::copy_options::overwrite_existing);
  }
  return folder;
}

enum Start { kWarm = 0, kCold = 1, kWorkerRunning = 2 };

void Register20(benchmark::State& state) {
  const fs::path folder = PluginFolder();
  for (auto _ : state) {
    if (state.range(0) == kCold) StopWine();
    state.SetIterationTime(state.range(0) == kWorkerRunning ? Register(folder) : RegisterInNewProcess(folder));
  }
}

}  // namespace

BENCHMARK(GetPluginInfoCall)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(IsSupportedCall)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Decode12MP)
    ->ArgName("memory")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(Decode12MPProgress)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(Decode12MPFirst)->ArgName("memory")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// start: 0 a new process, server warm; 1 a new process, server cold; 2 this process again.
BENCHMARK(Register20)
    ->ArgName("start")
    ->Arg(kWarm)
    ->Arg(kCold)
    ->Arg(kWorkerRunning)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kRegisterOnly) {
    const double seconds = Register(argv[2]);
    std::printf("%.6f\n", seconds);
    ReopenSettingsStore();
    return 0;
  }
  std::string pattern = (fs::temp_directory_path() / "wine-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  g_root = pattern;
  fs::create_directories(g_root / "tmp");
  setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  setenv("TMPDIR", (g_root / "tmp").c_str(), 1);
  // As on a desktop session, whose runtime folder lives in memory.
  const fs::path runtime = fs::path("/dev/shm") / g_root.filename();
  fs::create_directories(runtime);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  {
    Loaded first(Plugin("picture"));
  }
  const double prepare = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("first-ever preparation (locale, prefix, server) and first load: %.2f s\n", prepare);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ReopenSettingsStore();  // pending writes land in the folder before it is removed
  StopWine();
  fs::remove_all(g_root);
  fs::remove_all(runtime);
  return 0;
}
