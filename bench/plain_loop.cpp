// The benchmark's work with no runtime under it: the same draws in the same order, the same cell
// writes and read-backs on a plain 80 x 25 cell array, in two forms. Their times are the floors
// against which the whole program's result is compared (bench/whole_program.sh runs all three in
// one session):
// - the plain loop, as one would first write it, the generator's state in a variable that its
//   draws update and the tests of an attempt one after the other;
// - the register loop, the fastest straightforward form: the state in a register, the draws one
//   after the other, and the six tests of an attempt's first three draws folded into one branch.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "runtime/services/clock.h"

namespace {

constexpr int32_t Characters = 5'000'000;

struct PlainScreen {
  uint8_t cells[25][80][2];
  int32_t cursor_row;
};

struct Character {
  float colour, column, row, code;
};

float next_draw(uint32_t& seed, float multiplier) {
  seed = (seed * 16'598'013u + 12'820'163u) & 0xFFFFFFu;
  float value = static_cast<float>(seed) * (1.0f / 16'777'216.0f);
  return std::floor(static_cast<float>(static_cast<double>(value) * multiplier));
}

// The cell write, the two read-backs and the cursor row of one accepted character.
inline uint32_t place(PlainScreen& screen, const Character& character) {
  const int32_t r = static_cast<int32_t>(character.row) - 1;
  const int32_t c = static_cast<int32_t>(character.column) - 1;
  screen.cells[r][c][0] = static_cast<uint8_t>(character.code);
  screen.cells[r][c][1] = static_cast<uint8_t>(static_cast<int32_t>(character.colour) & 15);
  screen.cursor_row = r + 2;
  benchmark::DoNotOptimize(screen);
  uint32_t checksum = screen.cells[r][c][0];
  checksum += screen.cells[r][c][0];
  checksum += static_cast<uint32_t>(screen.cursor_row);
  return checksum;
}

// One accepted character, as one would first write it.
Character plain_character(uint32_t& seed) {
  for (;;) {
    const float colour = next_draw(seed, 100.0f);
    const float column = next_draw(seed, 100.0f);
    const float row = next_draw(seed, 100.0f);
    if (column > 79.0f || row > 23.0f) continue;
    if (column == 0.0f || row == 0.0f) continue;
    if (colour > 15.0f || colour == 0.0f) continue;
    const float code = next_draw(seed, 1000.0f);
    if (code < 33.0f || code > 255.0f) continue;
    return {colour, column, row, code};
  }
}

// The same in the register form, with the runtime's generator step.
inline float register_draw(uint32_t& seed, float multiplier) {
  seed = random_step(seed);
  return std::floor(static_cast<float>(static_cast<double>(random_value(seed)) * multiplier));
}

inline Character register_character(uint32_t& seed) {
  for (;;) {
    const float colour = register_draw(seed, 100.0f);
    const float column = register_draw(seed, 100.0f);
    const float row = register_draw(seed, 100.0f);
    // Summed rather than or-ed: the compiler keeps a sum of comparisons as one branch, where it
    // would split an or of them into several.
    const int rejected = int{column > 79.0f} + int{row > 23.0f} + int{column == 0.0f} +
                         int{row == 0.0f} + int{colour > 15.0f} + int{colour == 0.0f};
    if (rejected != 0) continue;
    const float code = register_draw(seed, 1000.0f);
    if (int{code < 33.0f} + int{code > 255.0f} != 0) continue;
    return {colour, column, row, code};
  }
}

// One whole run: five million accepted characters.
template <Character (*Accept)(uint32_t&)>
uint32_t run(PlainScreen& screen) {
  uint32_t seed = RandomInitialState;
  uint32_t checksum = 0;
  for (float counter = 1.0f; counter <= static_cast<float>(Characters); counter += 1.0f) {
    const Character c = Accept(seed);
    checksum += place(screen, c);
  }
  return checksum;
}

template <uint32_t (*Run)(PlainScreen&)>
void BM_Run(benchmark::State& state) {
  static PlainScreen screen{};
  for (auto _ : state) benchmark::DoNotOptimize(Run(screen));
  state.counters["ns_per_character"] =
      benchmark::Counter(static_cast<double>(Characters) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Run<run<plain_character>>)
    ->Name("BM_PlainBenchmarkLoop")
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Run<run<register_character>>)
    ->Name("BM_RegisterLoop")
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
