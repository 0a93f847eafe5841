// What the whole-program benchmarks share: launching the real executable on the display in DISPLAY
// and finding its window, reading its picture, tapping a key, and the per-thread counters the
// kernel keeps for the process. Header-only; each benchmark program includes it once.
#pragma once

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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace bench_launch {

using Clock = std::chrono::steady_clock;
constexpr int WaitLimitMs = 30'000;

inline double ms_since(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

inline int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Launched {
  pid_t pid = -1;
  Window window = 0;
  double mapped_ms = 0;
  double title_ms = 0;
};

// True when any pixel of the rows from y0 to y1 of the window is lit.
inline bool has_ink(Display* d, Window w, int y0, int y1) {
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
inline bool launch(Display* d, const char* binary, Launched* out) {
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

inline void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The sum over the process's threads of one number from each /proc/PID/task/TID file: the first
// field of schedstat (nanoseconds on a processor), or the value of a status line.
inline double sum_over_threads(pid_t pid, const char* file, const char* status_key) {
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

inline void tap_space(Display* d) {
  const KeyCode code = XKeysymToKeycode(d, XK_space);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

inline Display* open_display(benchmark::State& state) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) state.SkipWithError("no display (set DISPLAY)");
  else XSetErrorHandler(ignore_errors);
  return d;
}

}  // namespace bench_launch
