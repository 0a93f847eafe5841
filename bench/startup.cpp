// Start-up and idle load of the real executable on the display in DISPLAY (bench/whole_program.sh
// runs it on its private server):
// - BM_ExecToTitle: from exec to the title screen's first lit pixel in the window (the counter
//   mapped_ms: to the window's mapping);
// - BM_StartupAgainstBareWindow: the same, launched alternately with the reference, a bare window
//   of the same library (bench/bare_window_main.cpp), ten times each; the counters are the medians
//   and their ratio (the shipped program's over the reference's). QV_STARTUP_PROGRAM and
//   QV_STARTUP_REFERENCE name other executables for the two sides, to set two builds of the
//   program against each other in one sitting;
// - BM_IdleAtTitle, BM_IdleAtFinalPrompt: the share of one core the whole process uses over a few
//   seconds while it waits at the title screen, and at the final prompt (the program with a one-pass
//   loop, quorvane_short, taken there with key presses), and its wake-ups a second over all its
//   threads (the voluntary context switches the kernel counts for each).
#include <algorithm>
#include <vector>

#include "bench/launch.h"

namespace {

using namespace bench_launch;
constexpr double IdleSampleSeconds = 10.0;

struct IdleSample {
  double core_percent = -1;
  double wakeups_per_second = -1;
};

IdleSample sample_idle(pid_t pid) {
  const auto start = Clock::now();
  const double ns_before = sum_over_threads(pid, "schedstat", nullptr);
  const double switches_before = sum_over_threads(pid, "status", "voluntary_ctxt_switches:");
  std::this_thread::sleep_for(std::chrono::duration<double>(IdleSampleSeconds));
  const double ns_after = sum_over_threads(pid, "schedstat", nullptr);
  const double switches_after = sum_over_threads(pid, "status", "voluntary_ctxt_switches:");
  const double seconds = ms_since(start) / 1000.0;
  IdleSample sample;
  if (ns_before < 0 || ns_after < 0 || switches_before < 0 || switches_after < 0) return sample;
  sample.core_percent = 100.0 * (ns_after - ns_before) / 1e9 / seconds;
  sample.wakeups_per_second = (switches_after - switches_before) / seconds;
  return sample;
}

void report_idle(benchmark::State& state, const IdleSample& sample) {
  state.counters["core_percent"] = sample.core_percent;
  state.counters["wakeups_per_s"] = sample.wakeups_per_second;
}

void BM_ExecToTitle(benchmark::State& state) {
  Display* d = open_display(state);
  if (d == nullptr) return;
  double mapped = 0;
  for (auto _ : state) {
    Launched run;
    const bool ok = launch(d, QV_BINARY, &run);
    end(run.pid);
    if (!ok) {
      state.SkipWithError("no title screen");
      break;
    }
    state.SetIterationTime(run.title_ms / 1000.0);
    mapped += run.mapped_ms;
  }
  state.counters["mapped_ms"] = benchmark::Counter(mapped, benchmark::Counter::kAvgIterations);
  XCloseDisplay(d);
}
BENCHMARK(BM_ExecToTitle)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

const char* binary_or(const char* variable, const char* built) {
  const char* named = std::getenv(variable);
  return named != nullptr && *named != 0 ? named : built;
}

void BM_StartupAgainstBareWindow(benchmark::State& state) {
  Display* d = open_display(state);
  if (d == nullptr) return;
  const char* program_binary = binary_or("QV_STARTUP_PROGRAM", QV_BINARY);
  const char* reference_binary = binary_or("QV_STARTUP_REFERENCE", QV_BARE_WINDOW);
  constexpr int Pairs = 10;
  for (auto _ : state) {
    std::vector<double> program_ms, bare_ms;
    for (int pair = 0; pair < Pairs; ++pair) {
      // Alternately first, so that neither always meets the caches the other warmed.
      for (int turn = 0; turn < 2; ++turn) {
        const bool program_turn = (pair + turn) % 2 == 0;
        Launched run;
        const bool ok = launch(d, program_turn ? program_binary : reference_binary, &run);
        end(run.pid);
        if (!ok) {
          state.SkipWithError(program_turn ? "no title screen" : "no bare window");
          XCloseDisplay(d);
          return;
        }
        (program_turn ? program_ms : bare_ms).push_back(run.title_ms);
      }
    }
    const double program = median(program_ms), bare = median(bare_ms);
    state.SetIterationTime(program / 1000.0);
    state.counters["median_ms"] = program;
    state.counters["bare_median_ms"] = bare;
    state.counters["ratio"] = bare > 0 ? program / bare : 0;
  }
  XCloseDisplay(d);
}
BENCHMARK(BM_StartupAgainstBareWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleAtTitle(benchmark::State& state) {
  Display* d = open_display(state);
  if (d == nullptr) return;
  for (auto _ : state) {
    Launched run;
    if (!launch(d, QV_BINARY, &run)) {
      end(run.pid);
      state.SkipWithError("no title screen");
      break;
    }
    report_idle(state, sample_idle(run.pid));
    end(run.pid);
  }
  XCloseDisplay(d);
}
BENCHMARK(BM_IdleAtTitle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleAtFinalPrompt(benchmark::State& state) {
  Display* d = open_display(state);
  if (d == nullptr) return;
  setenv("QV_LOOP_LIMIT", "1", 1);
  for (auto _ : state) {
    Launched run;
    bool ok = launch(d, QV_SHORT_BINARY, &run);
    if (ok) {
      // Without a window manager the keyboard follows the pointer.
      XWarpPointer(d, None, run.window, 0, 0, 0, 0, 320, 200);
      XSetInputFocus(d, run.window, RevertToPointerRoot, CurrentTime);
      XSync(d, False);
      // One key leaves the title, one the result; the prompt then shows on the bottom row. Each
      // key waits for its effect, so none is left over to answer the prompt.
      const auto start = Clock::now();
      while (!has_ink(d, run.window, 384, 400) && (ok = ms_since(start) < WaitLimitMs)) {
        tap_space(d);
        for (int i = 0; i < 50 && !has_ink(d, run.window, 384, 400); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!ok) {
      end(run.pid);
      state.SkipWithError("no final prompt");
      break;
    }
    report_idle(state, sample_idle(run.pid));
    end(run.pid);
  }
  unsetenv("QV_LOOP_LIMIT");
  XCloseDisplay(d);
}
BENCHMARK(BM_IdleAtFinalPrompt)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
