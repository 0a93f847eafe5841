// Presentations while the benchmark's loop runs: how many pictures a second reach the X server, and
// what each costs the main thread, which draws and presents them.
// - BM_PresentationsDuringTheLoop/0: the shipped program in its window;
// - BM_PresentationsDuringTheLoop/1: the same in full screen (quorvane_full_screen, stretched to
//   the screen): run it on a 1920 x 1080 server for the pace's floor on a software rasteriser.
// The X server's RECORD extension counts the program's picture uploads as the server receives them
// (MIT-SHM ShmPutImage and core PutImage, what a software rasteriser presents with, and Present's
// PresentPixmap, what a graphics processor's driver does); the main thread's processor time comes
// from /proc/PID/task/PID/schedstat. Counters: presentations_per_s, main_ms_per_presentation (the
// main thread's processor time over the presentations), main_percent (its share of one core).
// QV_PRESENTATIONS_PROGRAM names another executable to launch in place of either, to set two builds
// against each other.
#include "bench/launch.h"

#include <X11/Xproto.h>
#include <X11/extensions/record.h>

namespace {

using namespace bench_launch;
constexpr double WarmUpSeconds = 1.0;   // the loop under way
constexpr double SampleSeconds = 6.0;   // well within the loop's ten seconds

struct Uploads {
  int shm_major = -1, present_major = -1;
  long count = 0;
};

void count_upload(XPointer closure, XRecordInterceptData* data) {
  auto* uploads = reinterpret_cast<Uploads*>(closure);
  if (data->category == XRecordFromClient && data->data != nullptr) {
    const int major = data->data[0], minor = data->data[1];
    if (major == X_PutImage || (major == uploads->shm_major && minor == 3) ||
        (major == uploads->present_major && minor == 1))
      ++uploads->count;
  }
  XRecordFreeData(data);
}

// The main thread's processor time so far, in nanoseconds; -1 when it cannot be read.
double main_thread_ns(pid_t pid) {
  char path[128];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", static_cast<int>(pid), static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  double ns = -1;
  if (std::fscanf(f, "%lf", &ns) != 1) ns = -1;
  std::fclose(f);
  return ns;
}

void BM_PresentationsDuringTheLoop(benchmark::State& state) {
  Display* d = open_display(state);
  if (d == nullptr) return;
  const char* other = std::getenv("QV_PRESENTATIONS_PROGRAM");
  const char* binary = other != nullptr && *other != 0 ? other : state.range(0) == 0 ? QV_BINARY : QV_FULL_SCREEN_BINARY;
  Uploads uploads;
  int first_event = 0, first_error = 0;
  XQueryExtension(d, "MIT-SHM", &uploads.shm_major, &first_event, &first_error);
  XQueryExtension(d, "Present", &uploads.present_major, &first_event, &first_error);
  for (auto _ : state) {
    Launched run;
    if (!launch(d, binary, &run)) {
      end(run.pid);
      state.SkipWithError("no title screen");
      break;
    }
    // Without a window manager the keyboard follows the pointer.
    XWarpPointer(d, None, run.window, 0, 0, 0, 0, 20, 20);
    XSetInputFocus(d, run.window, RevertToPointerRoot, CurrentTime);
    tap_space(d);
    std::this_thread::sleep_for(std::chrono::duration<double>(WarmUpSeconds));

    Display* control = XOpenDisplay(nullptr);
    Display* recording = XOpenDisplay(nullptr);
    XRecordRange* ranges[3] = {XRecordAllocRange(), XRecordAllocRange(), XRecordAllocRange()};
    ranges[0]->core_requests = {X_PutImage, X_PutImage};
    ranges[1]->ext_requests.ext_major = {static_cast<unsigned char>(uploads.shm_major),
                                         static_cast<unsigned char>(uploads.shm_major)};
    ranges[1]->ext_requests.ext_minor = {3, 3};
    ranges[2]->ext_requests.ext_major = {static_cast<unsigned char>(uploads.present_major),
                                         static_cast<unsigned char>(uploads.present_major)};
    ranges[2]->ext_requests.ext_minor = {1, 1};
    const int range_count = uploads.present_major > 0 ? 3 : 2;
    XRecordClientSpec client = run.window;  // any resource of the client names it
    const XRecordContext context = XRecordCreateContext(control, 0, &client, 1, ranges, range_count);
    for (XRecordRange* range : ranges) XFree(range);
    XSync(control, False);
    uploads.count = 0;
    const bool recording_on =
        context != 0 && XRecordEnableContextAsync(recording, context, count_upload, reinterpret_cast<XPointer>(&uploads));
    const auto start = Clock::now();
    const double main_before = main_thread_ns(run.pid);
    while (recording_on && ms_since(start) < SampleSeconds * 1000) {
      XRecordProcessReplies(recording);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double main_after = main_thread_ns(run.pid);
    const double seconds = ms_since(start) / 1000.0;
    XSync(control, False);
    XRecordProcessReplies(recording);
    if (context != 0) {
      XRecordDisableContext(control, context);
      XRecordFreeContext(control, context);
      XSync(control, False);
    }
    XCloseDisplay(recording);
    XCloseDisplay(control);
    end(run.pid);
    if (!recording_on || main_before < 0 || main_after < 0) {
      state.SkipWithError("the server would not record, or the main thread could not be read");
      break;
    }
    const double main_ms = (main_after - main_before) / 1e6;
    state.counters["presentations_per_s"] = static_cast<double>(uploads.count) / seconds;
    state.counters["main_ms_per_presentation"] = uploads.count > 0 ? main_ms / static_cast<double>(uploads.count) : 0;
    state.counters["main_percent"] = 100.0 * main_ms / 1000.0 / seconds;
  }
  XCloseDisplay(d);
}
BENCHMARK(BM_PresentationsDuringTheLoop)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
