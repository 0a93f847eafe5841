// The benchmark's work with no runtime under it: the same draws in the same order, the same cell
// writes and read-backs on a plain 80 x 25 cell array. Its time is the floor against which the
// whole program's result is compared (bench/whole_program.sh runs both in one session).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

namespace {

struct PlainScreen {
  uint8_t cells[25][80][2];
  int32_t cursor_row;
};

float next_draw(uint32_t& seed, float multiplier) {
  seed = (seed * 16'598'013u + 12'820'163u) & 0xFFFFFFu;
  float value = static_cast<float>(seed) * (1.0f / 16'777'216.0f);
  return std::floor(static_cast<float>(static_cast<double>(value) * multiplier));
}

// One whole run: five million accepted characters.
uint32_t plain_run(PlainScreen& screen) {
  uint32_t seed = 327'680;
  uint32_t checksum = 0;
  for (float counter = 1.0f; counter <= 5'000'000.0f; counter += 1.0f) {
    float colour, column, row, code;
    for (;;) {
      colour = next_draw(seed, 100.0f);
      column = next_draw(seed, 100.0f);
      row = next_draw(seed, 100.0f);
      if (column > 79.0f || row > 23.0f) continue;
      if (column == 0.0f || row == 0.0f) continue;
      if (colour > 15.0f || colour == 0.0f) continue;
      code = next_draw(seed, 1000.0f);
      if (code < 33.0f || code > 255.0f) continue;
      break;
    }
    int32_t r = static_cast<int32_t>(row) - 1, c = static_cast<int32_t>(column) - 1;
    screen.cells[r][c][0] = static_cast<uint8_t>(code);
    screen.cells[r][c][1] = static_cast<uint8_t>(static_cast<int32_t>(colour) & 15);
    screen.cursor_row = r + 2;
    benchmark::DoNotOptimize(screen);
    checksum += screen.cells[r][c][0];
    checksum += screen.cells[r][c][0];
    checksum += static_cast<uint32_t>(screen.cursor_row);
  }
  return checksum;
}

void BM_PlainBenchmarkLoop(benchmark::State& state) {
  static PlainScreen screen{};
  for (auto _ : state) benchmark::DoNotOptimize(plain_run(screen));
  state.counters["ns_per_character"] =
      benchmark::Counter(5'000'000.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainBenchmarkLoop)->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
