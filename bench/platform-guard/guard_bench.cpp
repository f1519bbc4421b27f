// Cost of a guarded call against a plain call through the same function pointer.
#include <benchmark/benchmark.h>

#include "vistelle_platform.h"

namespace {

__attribute__((noinline)) intptr_t work(void* context) {
  benchmark::DoNotOptimize(context);
  return reinterpret_cast<intptr_t>(context) + 1;
}

VpGuardedFn volatile g_target = work;

void PlainCall(benchmark::State& state) {
  intptr_t sum = 0;
  for (auto _ : state) sum += g_target(&sum);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(PlainCall);

void GuardedCall(benchmark::State& state) {
  intptr_t sum = 0;
  for (auto _ : state) sum += VpGuardedCall(g_target, &sum, 255);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(GuardedCall);

}  // namespace
