// The display's two costs: display_refresh on MainLoopThread (nothing changed, a benchmark-sized
// change, every cell changed, and a full render) and render_window's upload, draw and swap of a
// 640 x 400 frame on the main thread. The renderer benchmark needs an X server with GLX (DISPLAY,
// for example a private Xvfb); without one it is skipped.
#include <benchmark/benchmark.h>

#include <GL/glew.h>
#include <GL/freeglut.h>
#include <X11/Xlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/display/display.h"
#include "runtime/display/frame_ring.h"
#include "runtime/display/renderer.h"
#include "platform/os.h"
#include "runtime/display/window.h"
#include "runtime/frame/frame.h"
#include "runtime/screen/fonts.h"
#include "runtime/screen/screen.h"

namespace {

int32_t quiet_box(const char*, const char*, uint32_t, unsigned long) { return BoxAnswerOk; }

// The benchmark's page: 80 x 25 cells in font 16, random characters and colours.
struct BenchPage {
  ScreenImage image{};
  std::vector<uint8_t> cells = std::vector<uint8_t>(80 * 25 * 2);
  uint32_t palette[256];

  BenchPage() {
    fonts_init();
    std::memcpy(palette, DefaultPalette, sizeof palette);
    std::mt19937 random(7);
    for (size_t i = 0; i < cells.size(); i += 2) {
      cells[i] = uint8_t(33 + random() % 223);
      cells[i + 1] = uint8_t(1 + random() % 15);
    }
    image.valid = 1;
    image.is_text = 1;
    image.width = 80;
    image.height = 25;
    image.bits_per_pixel = 16;
    image.bytes_per_pixel = 2;
    image.font = 16;
    image.print_column = 1;
    image.print_row = 1;
    image.buffer = cells.data();
    image.palette = palette;
  }
};

void prepare(BenchPage& page) {
  frame_init();
  display_init();
  MessageBoxHook = quiet_box;
  ScreenChangeState.store(0);
  DisplayImage.image.store(&page.image);
  RefreshCount = 0;
  display_refresh();  // the first, full frame
}

void RefreshUnchanged(benchmark::State& state) {
  BenchPage page;
  prepare(page);
  for (auto _ : state) {
    display_refresh();
    benchmark::ClobberMemory();
  }
  DisplayImage.image.store(nullptr);
}
BENCHMARK(RefreshUnchanged);

// state.range(0) cells change before each refresh; 2,000 is every cell of the page.
void RefreshChangedCells(benchmark::State& state) {
  BenchPage page;
  prepare(page);
  const int changed = int(state.range(0));
  uint8_t flip = 0;
  for (auto _ : state) {
    flip ^= 1;
    for (int i = 0; i < changed; ++i) {
      const size_t cell = (size_t(i) * 997) % 2000;  // spread over the page
      page.cells[cell * 2 + 1] = uint8_t((page.cells[cell * 2 + 1] & 0x0F) ^ (flip ? 0x10 : 0));
    }
    display_refresh();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * changed);
  DisplayImage.image.store(nullptr);
}
BENCHMARK(RefreshChangedCells)->Arg(5)->Arg(2000);

void RefreshFull(benchmark::State& state) {
  BenchPage page;
  prepare(page);
  for (auto _ : state) {
    PreviousFrameValid.store(0);
    display_refresh();
    benchmark::ClobberMemory();
  }
  DisplayImage.image.store(nullptr);
}
BENCHMARK(RefreshFull);

void no_display() {}

// One new 640 x 400 frame per iteration: take it, upload it, draw it, swap. state.range(0) cells
// change before each frame (1 or the whole page); with state.range(1) set the window is full
// screen, the frame stretched to it. The times are the whole process's processor time, so the
// GL driver's own threads count too.
void RenderNewFrame(benchmark::State& state) {
  Display* probe = XOpenDisplay(nullptr);
  if (probe == nullptr) {
    state.SkipWithError("no X display (set DISPLAY, e.g. to a private Xvfb)");
    return;
  }
  XCloseDisplay(probe);
  static bool created = false;
  if (!created) {
    int argc = 1;
    char name[] = "bench_display";
    char* argv[] = {name, nullptr};
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE);
    glutInitWindowSize(640, 400);
    glutCreateWindow("bench display");
    glutDisplayFunc(no_display);
    glutReshapeFunc(window_reshaped);
    glewInit();
    FramebufferObjectsAvailable.store(glewIsSupported("GL_EXT_framebuffer_object") ? 1 : 0);
    created = true;
  }
  BenchPage page;
  prepare(page);
  window_init();
  renderer_init();
  MessageBoxHook = quiet_box;
  RefreshCount = 0;
  // The window's shape, settled before the clock runs.
  const bool full_screen = state.range(1) != 0;
  const int32_t want_width = full_screen ? glutGet(GLUT_SCREEN_WIDTH) : 640;
  const int32_t want_height = full_screen ? glutGet(GLUT_SCREEN_HEIGHT) : 400;
  glutPositionWindow(0, 0);
  glutReshapeWindow(want_width, want_height);
  for (int i = 0; i < 400 && glutGet(GLUT_WINDOW_WIDTH) != want_width; ++i) {
    glutMainLoopEvent();
    sleep_ms(5);
  }
  window_reshaped(glutGet(GLUT_WINDOW_WIDTH), glutGet(GLUT_WINDOW_HEIGHT));
  FullScreenMode.store(full_screen ? FullScreenStretched : FullScreenOff);
  const int changed = int(state.range(0));
  int64_t frames = 0, presented = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < changed; ++i) {  // changed cells: a new frame to present
      const size_t cell = (size_t(i) * 997) % 2000;
      page.cells[cell * 2 + 1] ^= 0x10;
    }
    // Every iteration presents: the pace would hold nearly all of them back (its spacing is a
    // hundred times a presentation's cost), and its early return is not what is measured here.
    Pace = PresentationPace{};
    NextPresentationUs.store(0);
    display_refresh();
    const int64_t shown_before = ShownFrameOrder.load();
    state.ResumeTiming();
    render_window();
    glFinish();
    ++frames;
    presented += ShownFrameOrder.load() != shown_before ? 1 : 0;
  }
  state.counters["frames"] = double(frames);
  state.counters["presented"] = double(presented);
  state.counters["window_width"] = double(WindowWidth.load());
  state.counters["rows_sent"] = double(ScreenRowsUploaded);
  DisplayImage.image.store(nullptr);
}
BENCHMARK(RenderNewFrame)
    ->ArgsProduct({{1, 2000}, {0, 1}})
    ->ArgNames({"cells", "full_screen"})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// Callbacks with nothing new: the early return.
void RenderIdle(benchmark::State& state) {
  Display* probe = XOpenDisplay(nullptr);
  if (probe == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  XCloseDisplay(probe);
  if (!glutGet(GLUT_INIT_STATE)) {
    state.SkipWithError("run together with RenderNewFrame, which creates the window");
    return;
  }
  BenchPage page;
  prepare(page);
  render_window();
  for (auto _ : state) render_window();
  DisplayImage.image.store(nullptr);
}
BENCHMARK(RenderIdle);

}  // namespace

BENCHMARK_MAIN();
