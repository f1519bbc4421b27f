// Plug-ins in worker processes against plug-ins in process: the cost of one call
// (GetPluginInfo, IsSupported), decoding a 12-megapixel JPEG and PNG (counter
// times_in_process: the isolated run over the in-process run just before it; the *Paired runs
// alternate both ways call by call and compare medians; *Progress with a real progress callback,
// every step forwarded or paced), registering 60 plug-ins with the viewer's collection (also
// isolated in a process started for it, as a viewer starting), and the memory of an idle worker
// (counters rss_kib, and pss_kib: its share of pages it has in common with other processes).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CollectionSusie.h"
#include "kestrel.h"
#include "plover.h"
#include "spibridge.h"
#include "viewer_settings.h"
#include "vistelle_dib.h"

namespace {

constexpr int kWidth = 3000;
constexpr int kHeight = 4000;
const std::string kPlugins = VISTELLE_PLUGIN_DIR;

void SetIsolated(bool isolated) { VpConfigureIsolation(isolated ? VP_ISOLATE_PLUGINS : VP_IN_PROCESS, 30, nullptr); }

class Plugin {
 public:
  Plugin(const std::string& file, bool isolated) {
    SetIsolated(isolated);
    module_ = SPILoadLibrary((kPlugins + "/" + file).c_str());
    SetIsolated(false);
  }
  ~Plugin() { SPIFreeLibrary(module_); }
  template <class Fn>
  Fn Entry(const char* name) const {
    return reinterpret_cast<Fn>(GetProcAddress(module_, name));
  }
  HMODULE module() const { return module_; }

 private:
  HMODULE module_ = nullptr;
};

// The photo of the fixtures, decoded by the JPEG plug-in and stretched to 3000 x 4000, written
// as JPEG and PNG by the program's own writers.
class Pictures {
 public:
  Pictures() {
    std::string pattern = (std::filesystem::temp_directory_path() / "worker-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder_ = pattern;
    Plugin jpeg("jpeg.spi", false);
    HLOCAL info = nullptr, bits = nullptr;
    const char* photo = VISTELLE_FIXTURES "/jpeg/lomiri-friends_by_Aitzol_Berasategi-2056x3088.jpg";
    if (GetPicture(jpeg.Entry<SpiGetPictureFn>("GetPicture"), photo, 0, 0, &info, &bits, nullptr, 0) != 0) std::abort();
    const auto* header = static_cast<const BITMAPINFOHEADER*>(LocalLock(info));
    const auto* rows = static_cast<const uint8_t*>(LocalLock(bits));
    const int width = header->biWidth, height = header->biHeight;
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    BITMAPINFOHEADER big = *header;
    big.biWidth = kWidth;
    big.biHeight = kHeight;
    const size_t big_stride = (size_t{kWidth} * 3 + 3) / 4 * 4;
    big.biSizeImage = static_cast<uint32_t>(big_stride * kHeight);
    std::vector<uint8_t> pixels(big_stride * kHeight);
    for (int y = 0; y < kHeight; ++y) {
      const uint8_t* from = rows + stride * (static_cast<size_t>(y) * height / kHeight);
      for (int x = 0; x < kWidth; ++x) {
        const uint8_t* pixel = from + 3 * (static_cast<size_t>(x) * width / kWidth);
        std::copy(pixel, pixel + 3, pixels.data() + big_stride * y + 3 * static_cast<size_t>(x));
      }
    }
    if (EncodeJPEGFile2(&big, pixels.data(), jpeg_path().c_str(), 90) != 0) std::abort();
    if (EncodePNGFile2(&big, pixels.data(), png_path().c_str(), 2) != 0) std::abort();
    LocalFree(info);
    LocalFree(bits);
  }
  ~Pictures() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string folder() const { return folder_; }
  std::string jpeg_path() const { return folder_ + "/photo.jpg"; }
  std::string png_path() const { return folder_ + "/photo.png"; }
  std::string small_path() const { return VISTELLE_FIXTURES "/png/afl-not_kitty.png"; }

 private:
  std::string folder_;
};

const Pictures& pictures() {
  static Pictures made;
  return made;
}

void GetPluginInfoCall(benchmark::State& state) {
  const Plugin plugin("png.spi", state.range(0) != 0);
  const auto entry = plugin.Entry<SpiGetPluginInfoFn>("GetPluginInfo");
  char text[256];
  for (auto _ : state) benchmark::DoNotOptimize(GetPluginInfo(entry, 1, text, sizeof text));
}

void IsSupportedCall(benchmark::State& state) {
  const Plugin plugin("png.spi", state.range(0) != 0);
  const auto entry = plugin.Entry<SpiIsSupportedFn>("IsSupported");
  const std::string file = pictures().small_path();
  for (auto _ : state) benchmark::DoNotOptimize(IsSupported(entry, file.c_str(), 0));
}

double g_in_process_seconds = 0;

void Decode(benchmark::State& state, const char* plugin_file, const std::string& path) {
  const bool isolated = state.range(0) != 0;
  const Plugin plugin(plugin_file, isolated);
  const auto entry = plugin.Entry<SpiGetPictureFn>("GetPicture");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    HLOCAL info = nullptr, bits = nullptr;
    if (GetPicture(entry, path.c_str(), 0, 0, &info, &bits, nullptr, 0) != 0) state.SkipWithError("decode failed");
    LocalFree(info);
    LocalFree(bits);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double seconds = elapsed.count() / static_cast<double>(state.iterations());
  if (!isolated) g_in_process_seconds = seconds;
  if (isolated && g_in_process_seconds > 0) state.counters["times_in_process"] = seconds / g_in_process_seconds;
}

void DecodeJpeg12MP(benchmark::State& state) { Decode(state, "jpeg.spi", pictures().jpeg_path()); }
void DecodePng12MP(benchmark::State& state) { Decode(state, "png.spi", pictures().png_path()); }

// Real progress callbacks, as the viewer's: one every step of which a worker forwards, and one
// marked paced. Both count the steps they see.
int64_t g_steps_seen = 0;
int32_t WINAPI SeesEveryStep(int32_t, int32_t, intptr_t) {
  ++g_steps_seen;
  return 0;
}
int32_t WINAPI SeesPacedSteps(int32_t done, int32_t total, intptr_t user) { return SeesEveryStep(done, total, user); }

// The JPEG with a real progress callback: 0 in process, 1 in a worker forwarding every step,
// 2 in a worker pacing them (counter steps_seen: the callback's calls per picture).
void DecodeJpeg12MPProgress(benchmark::State& state) {
  VpPaceProgress(SeesPacedSteps);
  const Plugin plugin("jpeg.spi", state.range(0) != 0);
  const auto entry = plugin.Entry<SpiGetPictureFn>("GetPicture");
  const SpiProgressCallback progress = state.range(0) == 2 ? SeesPacedSteps : SeesEveryStep;
  const std::string path = pictures().jpeg_path();
  g_steps_seen = 0;
  for (auto _ : state) {
    HLOCAL info = nullptr, bits = nullptr;
    if (GetPicture(entry, path.c_str(), 0, 0, &info, &bits, progress, 0) != 0) state.SkipWithError("decode failed");
    LocalFree(info);
    LocalFree(bits);
  }
  state.counters["steps_seen"] = static_cast<double>(g_steps_seen) / static_cast<double>(state.iterations());
}

double DecodeMs(SpiGetPictureFn entry, const std::string& path, benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  HLOCAL info = nullptr, bits = nullptr;
  if (GetPicture(entry, path.c_str(), 0, 0, &info, &bits, nullptr, 0) != 0) state.SkipWithError("decode failed");
  LocalFree(info);
  LocalFree(bits);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Both ways in turn in every iteration, so that a load that changes meanwhile weighs on both
// alike: the medians and their ratio. The isolated plug-in is a copy (a module of its own).
void DecodePaired(benchmark::State& state, const char* plugin_file, const std::string& path) {
  const std::string copy = pictures().folder() + "/isolated-" + plugin_file;
  std::filesystem::copy_file(kPlugins + "/" + plugin_file, copy, std::filesystem::copy_options::overwrite_existing);
  SetIsolated(true);
  const HMODULE worker = SPILoadLibrary(copy.c_str());
  SetIsolated(false);
  const Plugin local(plugin_file, false);
  const auto in_process = local.Entry<SpiGetPictureFn>("GetPicture");
  const auto isolated = reinterpret_cast<SpiGetPictureFn>(GetProcAddress(worker, "GetPicture"));
  std::vector<double> local_ms, isolated_ms;
  for (auto _ : state) {
    local_ms.push_back(DecodeMs(in_process, path, state));
    isolated_ms.push_back(DecodeMs(isolated, path, state));
  }
  SPIFreeLibrary(worker);
  state.counters["in_process_ms"] = Median(local_ms);
  state.counters["isolated_ms"] = Median(isolated_ms);
  state.counters["times_in_process"] = Median(isolated_ms) / Median(local_ms);
}

void DecodeJpeg12MPPaired(benchmark::State& state) { DecodePaired(state, "jpeg.spi", pictures().jpeg_path()); }
void DecodePng12MPPaired(benchmark::State& state) { DecodePaired(state, "png.spi", pictures().png_path()); }

constexpr int kRegistered = 60;
constexpr const char* kRegisterOnly = "--register-isolated";

// Seconds the collection's AddSPI takes over `folder`; -1 when not every plug-in registered.
double Register(const QString& folder) {
  const auto start = std::chrono::steady_clock::now();
  CollectionSusie plugins;
  const int16_t count = plugins.AddSPI(folder + QStringLiteral("/"));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return count == kRegistered ? elapsed.count() : -1;
}

// The same, isolated, in a process started for it (this program again), as when a viewer
// starts: its workers' starter is started and loads the plug-ins' libraries on the way.
double RegisterInNewProcess(const QString& folder) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  self[length] = '\0';
  const std::string command = "'" + std::string(self) + "' " + kRegisterOnly + " '" + folder.toStdString() + "'";
  FILE* out = popen(command.c_str(), "r");
  double seconds = -1;
  if (!out || std::fscanf(out, "%lf", &seconds) != 1) seconds = -1;
  if (out) pclose(out);
  return seconds;
}

enum RegisterMode { kInProcess = 0, kIsolated = 1, kIsolatedInNewProcess = 2 };

// Registration as at start-up: the collection's AddSPI over a folder of 60 plug-ins, in
// process, isolated (in this process, whose workers' starter runs already) and isolated in a
// process started for it.
void Register60(benchmark::State& state) {
  // The registrations' records go to a settings store of the benchmark's own, never the user's.
  QTemporaryDir config, folder;
  const QByteArray user_config = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
  ReopenSettingsStore();
  const char* const shipped[] = {"png.spi", "jpeg.spi", "gif.spi", "archive.spi", "bmp.spi", "tiff.spi"};
  for (int n = 0; n < kRegistered; ++n) {
    const std::string from = kPlugins + "/" + shipped[n % 6];
    QFile::copy(QString::fromStdString(from), folder.filePath(QStringLiteral("p%1.spi").arg(n, 2, 10, QLatin1Char('0'))));
  }
  const auto mode = static_cast<RegisterMode>(state.range(0));
  SetIsolated(mode == kIsolated);
  for (auto _ : state) {
    const double seconds = mode == kIsolatedInNewProcess ? RegisterInNewProcess(folder.path()) : Register(folder.path());
    if (seconds < 0) state.SkipWithError("not every plug-in registered");
    state.SetIterationTime(std::max(seconds, 0.0));
  }
  SetIsolated(false);
  if (user_config.isNull()) {
    qunsetenv("XDG_CONFIG_HOME");
  } else {
    qputenv("XDG_CONFIG_HOME", user_config);
  }
  ReopenSettingsStore();  // pending writes land in `config` before it is removed
}

int64_t MemoryKib(int32_t pid, const char* file, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

void IdleWorker(benchmark::State& state) {
  const char* const files[] = {"png.spi", "jpeg.spi", "archive.spi"};
  const Plugin plugin(files[state.range(0)], true);
  const auto info = plugin.Entry<SpiGetPluginInfoFn>("GetPluginInfo");
  char text[256];
  for (auto _ : state) benchmark::DoNotOptimize(GetPluginInfo(info, 1, text, sizeof text));
  const int32_t worker = VpWorkerProcess(plugin.module());
  state.counters["rss_kib"] = static_cast<double>(MemoryKib(worker, "status", "VmRSS:"));
  state.counters["pss_kib"] = static_cast<double>(MemoryKib(worker, "smaps_rollup", "Pss:"));
  state.SetLabel(files[state.range(0)]);
}

}  // namespace

BENCHMARK(GetPluginInfoCall)->ArgName("isolated")->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(IsSupportedCall)->ArgName("isolated")->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(DecodeJpeg12MP)->ArgName("isolated")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DecodePng12MP)->ArgName("isolated")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DecodeJpeg12MPProgress)->ArgName("worker")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(DecodeJpeg12MPPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(150);
BENCHMARK(DecodePng12MPPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
// isolated: 0 no, 1 yes, 2 yes, in a process started for it.
BENCHMARK(Register60)->ArgName("isolated")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(IdleWorker)->DenseRange(0, 2)->Iterations(10);

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kRegisterOnly) {
    SetIsolated(true);
    const double seconds = Register(QString::fromLocal8Bit(argv[2]));
    std::printf("%.6f\n", seconds);
    ReopenSettingsStore();  // pending writes land before the benchmark removes their folder
    return seconds < 0 ? 1 : 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
