// What the bridge adds to a plug-in call: the same entry point called directly and through
// the bridge, a guarded call that faults, and the file work of IsSupported and LoadFile.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "spibridge.h"

namespace {

int32_t WINAPI CountingInfo(int32_t number, char* buffer, int32_t) {
  benchmark::DoNotOptimize(buffer);
  return number + 1;
}

int32_t WINAPI Faulting(int32_t, char*, int32_t) { throw 1; }

int32_t WINAPI AcceptAll(const char*, void* head) {
  benchmark::DoNotOptimize(head);
  return 1;
}

SpiGetPluginInfoFn volatile g_direct = CountingInfo;

std::string SampleFile(size_t bytes) {
  const std::string name = (std::filesystem::temp_directory_path() / "spibridge-bench.bin").string();
  if (std::FILE* file = std::fopen(name.c_str(), "wb")) {
    const std::string data(bytes, 'x');
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
  }
  return name;
}

void DirectCall(benchmark::State& state) {
  char text[8];
  for (auto _ : state) benchmark::DoNotOptimize(g_direct(1, text, sizeof text));
}
BENCHMARK(DirectCall);

void BridgeCall(benchmark::State& state) {
  char text[8];
  for (auto _ : state) benchmark::DoNotOptimize(GetPluginInfo(g_direct, 1, text, sizeof text));
}
BENCHMARK(BridgeCall);

void BridgeCallThatFaults(benchmark::State& state) {
  char text[8];
  for (auto _ : state) benchmark::DoNotOptimize(GetPluginInfo(Faulting, 1, text, sizeof text));
}
BENCHMARK(BridgeCallThatFaults);

void IsSupportedWithHeadRead(benchmark::State& state) {
  const std::string name = SampleFile(4096);
  for (auto _ : state) benchmark::DoNotOptimize(IsSupported(AcceptAll, name.c_str(), 0));
}
BENCHMARK(IsSupportedWithHeadRead);

void LoadFileWhole(benchmark::State& state) {
  const std::string name = SampleFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const intptr_t block = LoadFile(name.c_str());
    GlobalFree(reinterpret_cast<HGLOBAL>(block));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LoadFileWhole)->Arg(64 << 10)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
