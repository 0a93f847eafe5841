// number_to_text of single values, as a printing statement uses it: make the text, release the
// statement's temporaries. format_single alone shows the share of the C conversions.
#include <benchmark/benchmark.h>

#include "runtime/services/number_text.h"
#include "runtime/services/strings.h"

namespace {

// Plain form, exponent form, a fraction and a whole number, so both conversion paths are timed.
const float Values[] = {12.34375f, 0.012345678f, 1.0f / 3.0f, 5'000'000.0f, 12'345'678.0f, 0.05f, -2.5f, 86'399.94f};
constexpr size_t ValueCount = sizeof Values / sizeof Values[0];

void NumberToTextSingle(benchmark::State& state) {
  strings_init();
  const uint32_t mark = temp_mark();
  size_t i = 0;
  for (auto _ : state) {
    StringDescriptor* s = number_to_text(Values[i]);
    benchmark::DoNotOptimize(s->data);
    release_temporaries(mark, 0);
    i = i + 1 == ValueCount ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(NumberToTextSingle);

void FormatSingleOnly(benchmark::State& state) {
  char out[SingleTextRoom];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_single(Values[i], out));
    benchmark::ClobberMemory();
    i = i + 1 == ValueCount ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FormatSingleOnly);

}  // namespace

BENCHMARK_MAIN();
