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
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int WaitLimitMs = 30'000;
constexpr double IdleSampleSeconds = 10.0;

double ms_since(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Launched {
  pid_t pid = -1;
  Window window = 0;
  double mapped_ms = 0;
  double title_ms = 0;
};

// True when any pixel of the rows from y0 to y1 of the window is lit.
bool has_ink(Display* d, Window w, int y0, int y1) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || y1 > a.height) return false;
  XImage* image = XGetImage(d, w, 0, y0, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  bool ink = false;
  for (int y = 0; y < y1 - y0 && !ink; ++y)
    for (int x = 0; x < a.width && !ink; ++x) ink = (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
  XDestroyImage(image);
  return ink;
}

// Starts the program and waits for its window to be mapped and for the title to be drawn. The
// window is the first top-level window mapped on the private server after the exec.
bool launch(Display* d, const char* binary, Launched* out) {
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, True);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(binary), nullptr};
  const auto start = Clock::now();
  const int failed = posix_spawn(&out->pid, binary, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  while (out->window == 0) {
    if (ms_since(start) > WaitLimitMs) return false;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == MapNotify && out->window == 0) {
        out->window = event.xmap.window;
        out->mapped_ms = ms_since(start);
      }
    }
    if (out->window == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  while (!has_ink(d, out->window, 0, 400)) {
    if (ms_since(start) > WaitLimitMs) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  out->title_ms = ms_since(start);
  XSelectInput(d, DefaultRootWindow(d), NoEventMask);
  return true;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The sum over the process's threads of one number from each /proc/PID/task/TID file: the first
// field of schedstat (nanoseconds on a processor), or the value of a status line.
double sum_over_threads(pid_t pid, const char* file, const char* status_key) {
  char path[512];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = opendir(path);
  if (tasks == nullptr) return -1;
  double sum = 0;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%s/%s", static_cast<int>(pid), task->d_name, file);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;
    char line[256];
    const size_t key_length = status_key != nullptr ? std::strlen(status_key) : 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (status_key == nullptr) {
        sum += std::strtod(line, nullptr);
        break;
      }
      if (std::strncmp(line, status_key, key_length) == 0) {
        sum += std::strtod(line + key_length, nullptr);
        break;
      }
    }
    std::fclose(f);
  }
  closedir(tasks);
  return sum;
}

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

void tap_space(Display* d) {
  const KeyCode code = XKeysymToKeycode(d, XK_space);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

Display* open_display(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) state.SkipWithError("no display (set DISPLAY)");
  else XSetErrorHandler(ignore_errors);
  return d;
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
