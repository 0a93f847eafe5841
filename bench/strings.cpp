// The string work of one benchmark print statement: a work string, a one-character temporary that
// the work string takes over, the work string freed and the statement's temporaries released.
// The printing itself belongs to the screen and is left out.
#include <benchmark/benchmark.h>

#include "runtime/services/strings.h"

namespace {

// Argument 1 keeps one live variable below the statement, as when start-up strings exist.
void print_statement_strings(benchmark::State& state) {
  strings_init();
  StringDescriptor* kept = state.range(0) != 0 ? new_string(16, false) : nullptr;
  const uint32_t mark = temp_mark();
  const uint32_t live = MainStringPool.list.count;
  int32_t code = 33;
  for (auto _ : state) {
    StringDescriptor* work = new_string(0, false);
    assign_string(work, char_to_string(code));
    benchmark::DoNotOptimize(work->data[0]);
    free_string(work);
    release_temporaries(mark, 0);
    code = code == 255 ? 33 : code + 1;
  }
  if (MainStringPool.list.count != live || temp_mark() != mark) state.SkipWithError("pools not back at the start");
  if (kept != nullptr) free_string(kept);
}
BENCHMARK(print_statement_strings)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
