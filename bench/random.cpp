// The generator as the benchmark uses it (draw, multiply by 100, floor) next to the same
// arithmetic written as a bare loop with its state in a local: the difference is what the
// runtime's form of the generator costs (the pending-error test, the state in a global).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "runtime/frame/frame.h"
#include "runtime/services/clock.h"

namespace {

void RuntimeDraw(benchmark::State& state) {
  PendingError.store(0);
  clock_init_for_test(0, 0);
  for (auto _ : state) {
    const float drawn = std::floor(random_single(0.0f, false) * 100.0f);
    benchmark::DoNotOptimize(drawn);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RuntimeDraw);

void PlainLoopDraw(benchmark::State& state) {
  uint32_t seed = RandomInitialState;
  for (auto _ : state) {
    seed = (seed * 16'598'013u + 12'820'163u) & 0xFF'FFFFu;
    const float drawn = std::floor(static_cast<float>(seed) * (1.0f / 16'777'216.0f) * 100.0f);
    benchmark::DoNotOptimize(drawn);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainLoopDraw);

void RuntimeStepOnly(benchmark::State& state) {
  PendingError.store(0);
  clock_init_for_test(0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(random_single(0.0f, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RuntimeStepOnly);

void PlainLoopStepOnly(benchmark::State& state) {
  uint32_t seed = RandomInitialState;
  for (auto _ : state) {
    seed = (seed * 16'598'013u + 12'820'163u) & 0xFF'FFFFu;
    benchmark::DoNotOptimize(static_cast<float>(seed) * (1.0f / 16'777'216.0f));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainLoopStepOnly);

}  // namespace

BENCHMARK_MAIN();
