// The screen's share of one benchmark character: colour, position, the print statement (string
// work, fit_on_line, the character and the line end), two read-backs and the cursor row. The
// positions, colours and codes come from a precomputed table so the generator is not measured.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "runtime/frame/frame.h"
#include "runtime/screen/screen.h"
#include "runtime/services/strings.h"

namespace {

struct Draw {
  uint32_t colour;
  int32_t row, column, code;
};

std::vector<Draw> make_draws() {
  std::mt19937 random(7);
  std::vector<Draw> draws(4096);
  for (Draw& d : draws) {
    d.colour = 1 + random() % 15;
    d.row = 1 + static_cast<int32_t>(random() % 23);
    d.column = 1 + static_cast<int32_t>(random() % 79);
    d.code = 33 + static_cast<int32_t>(random() % 223);
  }
  return draws;
}

void reset() {
  frame_init();
  strings_init();
  screen_init();
  screen_mode(0, 0, 0, 0, 0, 1);
}

// The whole per-character sequence, with the print statement's string work.
void benchmark_character(benchmark::State& state) {
  reset();
  const std::vector<Draw> draws = make_draws();
  const uint32_t mark = temp_mark();
  size_t i = 0;
  uint32_t sum = 0;
  for (auto _ : state) {
    const Draw& d = draws[i++ & 4095];
    set_color(d.colour, 0, 0, 1);
    set_cursor_position(d.row, d.column, 0, 0, 0, 3);
    StringDescriptor* work = new_string(0, false);
    assign_string(work, char_to_string(d.code));
    fit_on_line(work);
    print_string(work, 0);
    print_string(SharedEmptyString, 1);
    free_string(work);
    release_temporaries(mark, 0);
    sum += read_screen_cell(d.row, d.column, 0, 1);
    sum += read_screen_cell(d.row, d.column, 0, 1);
    sum += static_cast<uint32_t>(cursor_row());
  }
  benchmark::DoNotOptimize(sum);
  if (error_pending()) state.SkipWithError("an error was raised");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(benchmark_character);

// The screen operations alone, over one prepared one-byte string.
void screen_operations_per_character(benchmark::State& state) {
  reset();
  const std::vector<Draw> draws = make_draws();
  uint8_t byte = 0;
  StringDescriptor text{};
  text.data = &byte;
  text.length = 1;
  text.is_read_only = 1;
  size_t i = 0;
  uint32_t sum = 0;
  for (auto _ : state) {
    const Draw& d = draws[i++ & 4095];
    byte = static_cast<uint8_t>(d.code);
    set_color(d.colour, 0, 0, 1);
    set_cursor_position(d.row, d.column, 0, 0, 0, 3);
    fit_on_line(&text);
    print_string(&text, 0);
    print_string(SharedEmptyString, 1);
    sum += read_screen_cell(d.row, d.column, 0, 1);
    sum += read_screen_cell(d.row, d.column, 0, 1);
    sum += static_cast<uint32_t>(cursor_row());
  }
  benchmark::DoNotOptimize(sum);
  if (error_pending()) state.SkipWithError("an error was raised");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(screen_operations_per_character);

}  // namespace

BENCHMARK_MAIN();
