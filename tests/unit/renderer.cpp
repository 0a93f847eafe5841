// The renderer: where a frame lands in the window (destination, mapping, bars), the hardware
// command walk, the pace of costly presentations, and, in a real GLX window under Xvfb, that a
// presented frame reads back pixel for pixel, that sending only the changed rows gives the same
// picture as sending the whole frame, that idle callbacks draw nothing, that a frame the pace
// holds back is shown (the newest one) when its turn comes, and that textures survive their
// fallbacks.
#include "tests/support/xvfb.h"

#include <GL/glew.h>
#include <GL/freeglut.h>
#include <GL/glx.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "runtime/display/display.h"
#include "runtime/display/frame_ring.h"
#include "runtime/display/renderer.h"
#include "runtime/display/renderer_commands.h"
#include "runtime/display/renderer_placement.h"
#include "runtime/display/window.h"
#include "runtime/frame/frame.h"
#include "runtime/screen/fonts.h"
#include "runtime/screen/screen.h"
#include "runtime/services/record_list.h"

namespace {

std::vector<std::string> Alerts;
int32_t record_box(const char* text, const char*, uint32_t, unsigned long) {
  Alerts.emplace_back(text);
  return BoxAnswerOk;
}

// ---- Destination rectangle --------------------------------------------------------------------

TEST(RendererGeometry, DestinationForWindowAndFullScreenModes) {
  struct Case {
    const char* what;
    int32_t fw, fh, ww, wh, mode, smooth;
    WindowRect want;
    int32_t bars;
    bool smoothing;
  };
  const Case cases[] = {
      {"1:1 ignores smoothing", 640, 400, 640, 400, 2, 1, {0, 0, 639, 399}, 0, false},
      {"larger window: unscaled, top-left", 640, 400, 800, 600, 0, 1, {0, 0, 639, 399}, 0, false},
      {"stretched", 640, 400, 1920, 1080, 1, 0, {0, 0, 1919, 1079}, 0, false},
      {"stretched and smoothed", 640, 400, 1920, 1080, 1, 1, {0, 0, 1919, 1079}, 0, true},
      {"aspect kept, wider screen", 640, 400, 1920, 1080, 2, 0, {96, 0, 1823, 1079}, 1, false},
      {"aspect kept, taller screen", 640, 400, 1280, 1024, 2, 1, {0, 112, 1279, 911}, 2, true},
      {"aspect kept, same shape", 640, 400, 1280, 800, 2, 0, {0, 0, 1279, 799}, 0, false},
      {"no window size yet", 640, 400, 0, 0, 2, 0, {0, 0, 639, 399}, 0, false},
      // A window held smaller than the frame shows all of it, scaled down with its aspect.
      {"smaller tile, wide", 640, 400, 1916, 333, 0, 1, {692, 0, 1223, 332}, 1, false},
      {"smaller, same shape", 640, 400, 320, 200, 0, 0, {0, 0, 319, 199}, 0, false},
      {"narrower only", 640, 400, 500, 600, 0, 0, {0, 144, 499, 455}, 2, false},
      {"shorter only", 640, 400, 800, 300, 0, 0, {160, 0, 639, 299}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    compute_destination_for(c.fw, c.fh, c.ww, c.wh, c.mode, c.smooth);
    EXPECT_EQ(DestinationRect.x0, c.want.x0);
    EXPECT_EQ(DestinationRect.y0, c.want.y0);
    EXPECT_EQ(DestinationRect.x1, c.want.x1);
    EXPECT_EQ(DestinationRect.y1, c.want.y1);
    EXPECT_EQ(BarMode, c.bars);
    EXPECT_EQ(SmoothScaling, c.smoothing);
    EXPECT_FLOAT_EQ(FrameScaleX, float(c.want.x1 - c.want.x0 + 1) / float(c.fw));
    EXPECT_FLOAT_EQ(FrameScaleY, float(c.want.y1 - c.want.y0 + 1) / float(c.fh));
  }
}

TEST(RendererGeometry, MapToWindowRoundsHalvesToEvenAndCoversWholePixels) {
  struct Case {
    int32_t ww, wh, mode;
    int32_t x1, y1, x2, y2;
    WindowRect want;
  };
  const Case cases[] = {
      {640, 400, 0, 5, 7, 9, 8, {5, 7, 9, 8}},                 // 1:1
      {960, 600, 1, 1, 1, 1, 1, {2, 2, 3, 3}},                 // 1.5: round(1.5) = 2
      {960, 600, 1, 3, 3, 3, 3, {4, 4, 5, 5}},                 // round(4.5) = 4, ties to even
      {960, 600, 1, 9, 0, 5, 0, {14, 0, 21, 1}},               // reversed: width from |x2 - x1|
      {1920, 1080, 2, 0, 0, 639, 399, {96, 0, 1823, 1079}},    // the whole frame fills the picture
  };
  for (const Case& c : cases) {
    compute_destination_for(640, 400, c.ww, c.wh, c.mode, 0);
    const WindowRect r = map_to_window(c.x1, c.y1, c.x2, c.y2);
    EXPECT_EQ(r.x0, c.want.x0) << c.ww << "x" << c.wh << " " << c.x1;
    EXPECT_EQ(r.y0, c.want.y0);
    EXPECT_EQ(r.x1, c.want.x1);
    EXPECT_EQ(r.y1, c.want.y1);
  }
}

TEST(RendererGeometry, BarsCoverExactlyTheWindowOutsideThePicture) {
  struct Case {
    int32_t ww, wh;
  };
  for (const Case c : {Case{1920, 1080}, Case{1280, 1024}, Case{1366, 768}, Case{700, 1200}, Case{1024, 768}}) {
    RenderFrameWidth = 640;
    RenderFrameHeight = 400;
    RenderWindowWidth = c.ww;
    RenderWindowHeight = c.wh;
    compute_destination_for(640, 400, c.ww, c.wh, 2, 0);
    ASSERT_NE(BarMode, 0) << c.ww << "x" << c.wh;
    WindowRect first, second;
    bar_window_rectangles(&first, &second);
    const WindowRect d = DestinationRect;
    if (BarMode == 1) {
      EXPECT_LE(first.x0, 0) << c.ww << "x" << c.wh;
      EXPECT_EQ(first.x1, d.x0 - 1);
      EXPECT_EQ(second.x0, d.x1 + 1);
      EXPECT_GE(second.x1, c.ww - 1);
      EXPECT_LE(first.y0, 0);
      EXPECT_GE(first.y1, c.wh - 1);
    } else {
      EXPECT_LE(first.y0, 0) << c.ww << "x" << c.wh;
      EXPECT_EQ(first.y1, d.y0 - 1);
      EXPECT_EQ(second.y0, d.y1 + 1);
      EXPECT_GE(second.y1, c.wh - 1);
      EXPECT_LE(first.x0, 0);
      EXPECT_GE(first.x1, c.ww - 1);
    }
  }
}

TEST(RendererTextures, PaddingRepeatsTheLastColumnAndRowOnce) {
  const uint32_t pixels[3 * 2] = {1, 2, 3, 4, 5, 6};
  uint32_t padded[4 * 4];
  std::fill(std::begin(padded), std::end(padded), 0xEEu);
  pad_pixels(pixels, 3, 2, padded, 4, 4);
  const uint32_t want[4 * 4] = {1, 2, 3, 3,  4, 5, 6, 6,  4, 5, 6, 6,  0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_TRUE(std::equal(std::begin(want), std::end(want), std::begin(padded)));
  uint32_t exact[3 * 2];
  pad_pixels(pixels, 3, 2, exact, 3, 2);  // already fits: a plain copy, nothing written beyond
  EXPECT_TRUE(std::equal(std::begin(pixels), std::end(pixels), std::begin(exact)));
}

// ---- Hardware command walk ---------------------------------------------------------------------

struct Executed {
  int32_t index;
  int32_t action;
  bool operator==(const Executed&) const = default;
};
std::vector<Executed> Log;
void record_command(HGC*, int32_t index, int32_t action) { Log.push_back({index, action}); }

class HgcWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_init();
    Log.clear();
    Alerts.clear();
    MessageBoxHook = record_box;
  }
  void TearDown() override { MessageBoxHook = nullptr; }
  static int32_t queue(int64_t order, int64_t command, int32_t destination, int32_t source = 7) {
    const int32_t index = list_add(HgcList);
    HGC* c = static_cast<HGC*>(list_get(HgcList, index));
    c->order = order;
    c->command = command;
    c->destination = destination;
    c->source = source;
    if (HgcLast != 0) static_cast<HGC*>(list_get(HgcList, HgcLast))->next = index;
    if (HgcFirst == 0) HgcFirst = index;
    HgcLast = index;
    return index;
  }
  static void present(int64_t latest) {
    HgcWalkState walk{false, 0};
    hgc_walk(0, latest, &walk, record_command);
    Log.push_back({0, -1});  // layer boundary
    hgc_walk(-1, latest, &walk, record_command);
  }
  static bool done(int32_t index) { return static_cast<HGC*>(list_get(HgcList, index))->done != 0; }
};

TEST_F(HgcWalk, ActionsByCommandAgeAndLayer) {
  struct Case {
    int64_t command;
    int32_t destination;
    bool older;
    int32_t layer2, layer4;  // action in the first and in the second hardware layer
  };
  const Case cases[] = {
      {HgcPutImage, 0, false, HgcRun, HgcSkip},
      {HgcPutImage, -1, false, HgcSkip, HgcRun},
      {HgcPutImage, 5, false, HgcRun, HgcSkip},     // image targets: first layer only
      {HgcClearDepth, -1, false, HgcSkip, HgcRun},
      {HgcMapTriangle2D, 0, false, HgcRun, HgcSkip},
      {HgcFreeImage, 0, false, HgcRelease, HgcSkip},
      {HgcReleaseRequest, 0, false, HgcSkip, HgcSkip},
      {HgcPutImage, 0, true, HgcSkip, HgcSkip},     // never presented: no lasting effect
      {HgcPutImage, 5, true, HgcRun, HgcRun},       // drawing into an image lasts
      {HgcFreeImage, -1, true, HgcRelease, HgcRelease},
      {HgcReleaseRequest, 3, true, HgcSkip, HgcSkip},
  };
  for (const Case& c : cases) {
    HGC h{};
    h.command = c.command;
    h.destination = c.destination;
    EXPECT_EQ(hgc_action(h, c.older, 0, true), c.layer2) << c.command << " to " << c.destination;
    EXPECT_EQ(hgc_action(h, c.older, -1, false), c.layer4) << c.command << " to " << c.destination;
  }
}

TEST_F(HgcWalk, CatchUpThenCurrentCommandsInQueueOrderEachProcessedOnce) {
  const int32_t old_free = queue(3, HgcFreeImage, 0);
  const int32_t old_put = queue(4, HgcPutImage, 0);
  const int32_t old_into_image = queue(4, HgcPutImage, 9);
  const int32_t now_layer4 = queue(5, HgcPutImage, -1);
  const int32_t now_layer2 = queue(5, HgcPutImage, 0);
  const int32_t now_release = queue(5, HgcReleaseRequest, 0);
  const int32_t future = queue(6, HgcPutImage, 0);
  present(5);
  const std::vector<Executed> want = {
      {old_free, HgcRelease}, {old_into_image, HgcRun},  // catch-up: lasting effects only
      {now_layer2, HgcRun}, {0, -1},                     // layer 2
      {now_layer4, HgcRun},                              // layer 4 walks the same commands again
  };
  EXPECT_EQ(Log, want);
  for (int32_t i : {old_free, old_put, old_into_image, now_layer4, now_layer2, now_release}) EXPECT_TRUE(done(i)) << i;
  EXPECT_FALSE(done(future));
  EXPECT_EQ(HgcLastDone, now_release);
  EXPECT_EQ(HgcFirstDone, old_free);

  Log.clear();
  present(6);  // the next presentation starts after the last processed command
  const std::vector<Executed> next = {{future, HgcRun}, {0, -1}};
  EXPECT_EQ(Log, next);
  EXPECT_TRUE(Alerts.empty());
}

TEST_F(HgcWalk, EmptyQueueDoesNothing) {
  present(1);
  const std::vector<Executed> want = {{0, -1}};
  EXPECT_EQ(Log, want);
  EXPECT_EQ(HgcLastDone, 0);
}

TEST_F(HgcWalk, MissingRecordsAlertAndStopTheWalk) {
  const int32_t a = queue(2, HgcPutImage, 0);
  static_cast<HGC*>(list_get(HgcList, a))->next = 42;  // a link to nothing
  present(2);
  ASSERT_EQ(Alerts.size(), 8u) << "three numbers and the text, in both layers";
  EXPECT_EQ(Alerts[0], "2");
  EXPECT_EQ(Alerts[1], "2") << "order of the first processed command";
  EXPECT_EQ(Alerts[2], "42");
  EXPECT_EQ(Alerts[3], "Renderer: Command does not exist.");

  Alerts.clear();
  Log.clear();
  HgcLastDone = 77;  // names no record
  present(3);
  ASSERT_FALSE(Alerts.empty());
  EXPECT_EQ(Alerts[0], "Rendering: Last HGC is NULL!");
  const std::vector<Executed> want = {{0, -1}};
  EXPECT_EQ(Log, want);
}

// ---- Presentation pace ----------------------------------------------------------------------------

TEST(PresentationPace, IntervalKeepsTheBudgetUpToTheFloor) {
  struct Case {
    const char* what;
    int64_t cost_us, want_us;
  };
  const Case cases[] = {
      {"nothing measured", 0, 0},
      {"a clock that ran backwards", -5, 0},
      {"a small window on a software rasteriser", 600, 66'666},
      {"a full screen on a software rasteriser", 1'500, 166'666},
      {"exactly at the floor", 1'800, 200'000},
      {"past the floor", 1'801, 200'000},
      {"a stalled presentation", 2'000'000, 200'000},
      {"far past anything real", INT64_MAX / 2, 200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pace_interval_us(c.cost_us), c.want_us);
  }
}

TEST(PresentationPace, WhenAPresentationMayStart) {
  const PaceShape full{1920, 1080, 640, 400, FullScreenAspect};
  const PaceShape window{640, 400, 640, 400, FullScreenOff};
  struct Case {
    const char* what;
    int64_t cost_us;           // the estimate, measured at `full`, last presentation at 1 s
    bool started;
    PaceShape shape;
    int64_t now_us;
    bool urgent;
    bool want;
  };
  const Case cases[] = {
      {"cheap: the next timer pass", 100, true, full, 1'016'667, false, true},
      {"cheap: exactly its spacing", 100, true, full, 1'011'111, false, true},
      {"costly: inside the budget's spacing", 1'500, true, full, 1'050'000, false, false},
      {"costly: a microsecond before its turn", 1'500, true, full, 1'166'665, false, false},
      {"costly: its turn", 1'500, true, full, 1'166'666, false, true},
      {"costly: held past its turn, no newer frame", 1'500, true, full, 1'250'000, false, true},
      {"very costly: held only to the floor", 20'000, true, full, 1'199'999, false, false},
      {"very costly: the floor's turn", 20'000, true, full, 1'200'000, false, true},
      {"a repaint is answered at once", 20'000, true, full, 1'000'001, true, true},
      {"nothing presented yet", 20'000, false, full, 1'000'001, false, true},
      {"another window size", 20'000, true, window, 1'000'001, false, true},
      {"another frame size", 20'000, true, PaceShape{1920, 1080, 640, 350, FullScreenAspect},
       1'000'001, false, true},
      {"stretched instead of aspect kept", 20'000, true,
       PaceShape{1920, 1080, 640, 400, FullScreenStretched}, 1'000'001, false, true},
      {"a clock before the last presentation", 20'000, true, full, 999'000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PresentationPace pace{};
    pace.measured = true;
    pace.cost_us = c.cost_us;
    pace.shape = full;
    pace.started = c.started;
    pace.last_start_us = 1'000'000;
    EXPECT_EQ(presentation_due(pace, c.shape, c.now_us, c.urgent), c.want);
  }
  // With no estimate at all nothing is held, whatever the spacing.
  const PresentationPace unmeasured{false, 0, full, true, 1'000'000};
  EXPECT_TRUE(presentation_due(unmeasured, full, 1'000'001, false));
}

// Spaced more than a refresh apart, presentations are timed by the phases: a phase's first frame
// at once, a turn that the next phase follows within a spacing left to it, unless the phase is
// later than expected by PhaseLateUs. Spaced closer, the phases change nothing.
TEST(PresentationPace, PhasesTimeTheTurnsOnlyWhenPaced) {
  const PaceShape full{1920, 1080, 640, 400, FullScreenAspect};
  struct Case {
    const char* what;
    int64_t cost_us;  // the estimate; the last presentation began at 1 s
    int64_t now_us;
    bool urgent;
    PhaseSchedule phases;
    bool want;
  };
  const Case cases[] = {
      {"floor: a phase's first frame before the turn", 5'000, 1'050'000, false, {true, 0}, true},
      {"floor: the turn, no phase on show", 5'000, 1'200'000, false, {false, 0}, true},
      {"floor: the turn, the phase 60 ms later", 5'000, 1'200'000, false, {false, 1'260'000}, false},
      {"floor: the turn, the phase a spacing later", 5'000, 1'200'000, false, {false, 1'400'000}, true},
      {"floor: the turn, the phase a microsecond less", 5'000, 1'200'000, false, {false, 1'399'999}, false},
      {"floor: the phase late, still waited for", 5'000, 1'300'000, false, {false, 1'260'001}, false},
      {"floor: the phase later than that, the turn taken", 5'000, 1'300'000, false, {false, 1'260'000}, true},
      {"floor: before the turn, no phase frame", 5'000, 1'100'000, false, {false, 1'150'000}, false},
      {"floor: a repaint does not wait for a phase", 5'000, 1'200'000, true, {false, 1'260'000}, true},
      {"111 ms: the turn, the phase 50 ms later", 1'000, 1'111'111, false, {false, 1'161'111}, false},
      {"111 ms: the turn, the phase 120 ms later", 1'000, 1'111'111, false, {false, 1'231'111}, true},
      {"unpaced: the phase does not hold the turn", 100, 1'016'667, false, {false, 1'020'000}, true},
      {"unpaced: a phase frame waits for the turn", 100, 1'005'000, false, {true, 1'020'000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PresentationPace pace{true, c.cost_us, full, true, 1'000'000};
    EXPECT_EQ(presentation_due(pace, full, c.now_us, c.urgent, c.phases), c.want);
  }
}

TEST(PresentationPace, EstimateFallsAtOnceRisesByAQuarterAndStartsAgainOnANewShape) {
  const PaceShape full{1920, 1080, 640, 400, FullScreenStretched};
  const PaceShape window{640, 400, 640, 400, FullScreenOff};
  struct Step {
    const char* what;
    PaceShape shape;
    int64_t took_us;
    int64_t want_cost_us;
  };
  const Step steps[] = {
      {"first measurement", full, 2'000, 2'000},
      {"cheaper: taken at once", full, 1'000, 1'000},
      {"dearer: a quarter of the way up", full, 5'000, 2'000},
      {"the same again", full, 2'000, 2'000},
      {"a quarter rounds up", full, 2'001, 2'001},
      {"one stall barely moves it", full, 40'001, 11'501},
      {"then the real cost at once", full, 2'400, 2'400},
      {"new shape: a higher cost counts whole", window, 9'000, 9'000},
      {"new shape: a lower cost counts whole", full, 300, 300},
      {"a clock that ran backwards measures nothing", full, -50, 0},
  };
  PresentationPace pace{};
  int64_t start = 5'000'000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    record_presentation(&pace, step.shape, start, start + step.took_us);
    EXPECT_TRUE(pace.measured);
    EXPECT_TRUE(pace.started);
    EXPECT_EQ(pace.last_start_us, start);
    EXPECT_EQ(pace.cost_us, step.want_cost_us);
    EXPECT_EQ(pace.shape.window_width, step.shape.window_width);
    start += 100'000;
  }
}

// ---- In a real window ----------------------------------------------------------------------------

// The pace's clock in the window cases: it reads PaceClockUs, then moves it on by PaceReadCostUs,
// so a presentation (one read at its start, one at its end) seems to take that long.
int64_t PaceClockUs = 0;
int64_t PaceReadCostUs = 0;
int64_t paced_clock() {
  const int64_t now = PaceClockUs;
  PaceClockUs += PaceReadCostUs;
  return now;
}

class RendererWindow : public XvfbTest {
 protected:
  static inline bool Created = false;
  void SetUp() override {
    XvfbTest::SetUp();
    if (!Created) {
      int argc = 1;
      char name[] = "unit_renderer";
      char* argv[] = {name, nullptr};
      glutInit(&argc, argv);
      // The shipped window's visual, without a depth buffer: a software rasteriser takes its
      // cheaper paths only without one, and the pixels are checked on the paths that ship.
      glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE);
      glutInitWindowSize(640, 400);
      glutInitWindowPosition(0, 0);
      glutCreateWindow("qv renderer test");
      glutDisplayFunc(draw_nothing);
      const GLenum e = glewInit();
      ASSERT_TRUE(e == GLEW_OK || e == GLEW_ERROR_NO_GLX_DISPLAY);
      FramebufferObjectsAvailable.store(glewIsSupported("GL_EXT_framebuffer_object") ? 1 : 0);
      for (int i = 0; i < 20; ++i) glutMainLoopEvent();
      Created = true;
    }
    window_init();
    renderer_init();
    display_init();
    frame_init();
    // The pace's clock stands still: every presentation measures as free and none is held back,
    // so the cases below see each frame they finish (the pace's own cases move it themselves).
    PaceClockUs = 0;
    PaceReadCostUs = 0;
    WindowCalls.now_us = paced_clock;
    Alerts.clear();
    MessageBoxHook = record_box;
  }
  void TearDown() override { MessageBoxHook = nullptr; }

  // Puts a finished frame into the ring as display_refresh would.
  static void finish_frame(int slot, const std::vector<uint32_t>& pixels, int width, int height) {
    SoftwareFrame& f = FrameRing[slot];
    std::free(f.pixels);
    f.pixels = static_cast<uint32_t*>(std::malloc(pixels.size() * 4));
    std::memcpy(f.pixels, pixels.data(), pixels.size() * 4);
    f.width = width;
    f.height = height;
    f.capacity = int32_t(pixels.size() * 4);
    const int64_t order = NextFrameOrder.fetch_add(1);
    f.order.store(order);
    f.state.store(FrameReady);
    LatestFrameOrder.store(order);
  }
  // The visible window as 0xRRGGBB values, rows from the top, as the X server holds it (reading
  // the GL front buffer is not supported by every software rasteriser).
  static std::vector<uint32_t> front_buffer() {
    glFinish();
    RgbImage image;
    std::vector<uint32_t> out;
    if (!read_window_pixels(glXGetCurrentDrawable(), &image) || image.width != 640 || image.height != 400) {
      ADD_FAILURE() << "cannot read the window";
      return out;
    }
    out.resize(640 * 400);
    for (int y = 0; y < 400; ++y)
      for (int x = 0; x < 640; ++x) out[y * 640 + x] = image.pixel(x, y);
    return out;
  }
  static std::vector<uint32_t> pattern(uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> p(640 * 400);
    for (uint32_t& v : p) v = 0xFF000000u | (random() & 0xFFFFFF);
    return p;
  }
  static std::vector<uint32_t> rgb(const std::vector<uint32_t>& p) {
    std::vector<uint32_t> out(p.size());
    for (size_t i = 0; i < p.size(); ++i) out[i] = p[i] & 0xFFFFFF;
    return out;
  }
};

TEST_F(RendererWindow, FrameDrawnAtOneToOneReadsBackIdentical) {
  const std::vector<uint32_t> frame = pattern(1);
  finish_frame(0, frame, 640, 400);
  render_window();
  EXPECT_EQ(FrameRing[0].state.load(), FrameShown);
  EXPECT_EQ(PresentedFrameOrder, LatestFrameOrder.load());
  const std::vector<uint32_t> shown = front_buffer();
  ASSERT_EQ(shown.size(), frame.size());
  size_t differing = 0;
  for (size_t i = 0; i < shown.size(); ++i) differing += shown[i] != (frame[i] & 0xFFFFFF);
  EXPECT_EQ(differing, 0u) << "first pixel " << std::hex << shown[0] << " want " << frame[0];
  EXPECT_TRUE(Alerts.empty());
}

TEST_F(RendererWindow, IdleCallbacksDrawNothingAndOnlyWaitingWorkRedraws) {
  finish_frame(1, pattern(2), 640, 400);
  render_window();
  const int32_t texture = software_screen_hardware_frame;
  ASSERT_NE(texture, 0);
  const int64_t presented = PresentedFrameOrder;

  GlState.render_target = -1;  // any drawing would set it again
  render_window();
  EXPECT_EQ(GlState.render_target, -1) << "nothing new: returned before drawing";
  EXPECT_EQ(PresentedFrameOrder, presented);

  // A refresh that found nothing changed moves the clock; with no command waiting the picture on
  // screen is already right.
  LatestFrameOrder.store(LatestFrameOrder.load() + 1);
  render_window();
  EXPECT_EQ(GlState.render_target, -1) << "same picture, no command: not redrawn";
  EXPECT_EQ(PresentedFrameOrder, LatestFrameOrder.load());

  // A command queued for the next frame makes the moved clock a reason to present.
  uint32_t white = 0xFFFFFFFF;
  const int32_t image = create_hardware_img(1, 1, &white, 0);
  const int32_t index = list_add(HgcList);
  HGC* command = static_cast<HGC*>(list_get(HgcList, index));
  command->order = LatestFrameOrder.load() + 1;
  command->command = HgcPutImage;
  command->source = image;
  command->destination = -1;
  HgcFirst = HgcLast = index;
  LatestFrameOrder.store(LatestFrameOrder.load() + 1);
  GlState.render_target = -1;
  render_window();
  EXPECT_EQ(GlState.render_target, 0) << "a waiting command: redrawn";
  EXPECT_EQ(command->done, 1);
  EXPECT_EQ(software_screen_hardware_frame, texture) << "same frame: texture reused";
  std::vector<uint32_t> want = rgb(pattern(2));
  want[0] = 0xFFFFFF;  // the command's one pixel
  EXPECT_EQ(want, front_buffer());

  GlState.render_target = -1;
  WindowReshaped.store(1);
  render_window();
  EXPECT_EQ(GlState.render_target, 0) << "a reshape forces a presentation";
  EXPECT_EQ(WindowReshaped.load(), 0u);
}

TEST_F(RendererWindow, RepaintRequestRedrawsTheShownTextureOnceEvenWhilePaused) {
  finish_frame(0, pattern(8), 640, 400);
  render_window();
  PauseState.store(1);
  finish_frame(1, pattern(9), 640, 400);
  render_window();  // drawn, not shown: the pause keeps the picture
  ASSERT_EQ(rgb(pattern(8)), front_buffer());
  const int32_t paused_texture = software_screen_hardware_frame;

  // The window system lost the picture: it gets the page as it stands, from the texture there is.
  RepaintRequested.store(1);
  GlState.render_target = -1;
  render_window();
  EXPECT_EQ(GlState.render_target, 0) << "a repaint request draws";
  EXPECT_EQ(RepaintRequested.load(), 0u);
  EXPECT_EQ(software_screen_hardware_frame, paused_texture) << "no new frame: texture reused";
  EXPECT_EQ(rgb(pattern(9)), front_buffer());

  GlState.render_target = -1;
  render_window();
  EXPECT_EQ(GlState.render_target, -1) << "served once, then idle again";
  PauseState.store(0);
}

TEST_F(RendererWindow, PictureDrawnWhilePausedIsShownOnceThePauseEnds) {
  finish_frame(0, pattern(6), 640, 400);
  render_window();
  PauseState.store(1);
  finish_frame(1, pattern(7), 640, 400);
  render_window();
  EXPECT_EQ(rgb(pattern(6)), front_buffer());
  PauseState.store(0);
  LatestFrameOrder.store(LatestFrameOrder.load() + 1);  // only the clock moves
  render_window();
  EXPECT_EQ(rgb(pattern(7)), front_buffer());
}

TEST_F(RendererWindow, NewerFrameReplacesTheTextureAndPauseKeepsTheOldPicture) {
  finish_frame(0, pattern(3), 640, 400);
  render_window();
  PauseState.store(1);
  finish_frame(1, pattern(4), 640, 400);
  render_window();
  EXPECT_EQ(rgb(pattern(3)), front_buffer()) << "paused: drawn but not swapped";
  EXPECT_EQ(FrameRing[0].state.load(), FrameFree);
  EXPECT_EQ(FrameRing[1].state.load(), FrameShown);
  PauseState.store(0);
  finish_frame(2, pattern(5), 640, 400);
  render_window();
  EXPECT_EQ(rgb(pattern(5)), front_buffer());
  EXPECT_EQ(HardwareImageList->highest_index.load(), 1) << "each new frame freed the old texture first";
  EXPECT_TRUE(Alerts.empty());
}

TEST_F(RendererWindow, CostlyPresentationsShowTheNewestFrameWhenItsTurnComes) {
  // Every presentation seems to take 5 ms: 0.9 % of the main thread allows one every 556 ms, the
  // floor one every 200 ms.
  PaceClockUs = 1'000'000;
  PaceReadCostUs = 5'000;
  finish_frame(0, pattern(20), 640, 400);
  render_window();
  ASSERT_EQ(rgb(pattern(20)), front_buffer());
  EXPECT_EQ(Pace.cost_us, 5'000);
  const int64_t first = Pace.last_start_us;

  // Two frames come before the turn: neither is taken, nothing is drawn.
  finish_frame(1, pattern(21), 640, 400);
  PaceClockUs = first + 33'000;
  GlState.render_target = -1;
  render_window();
  finish_frame(2, pattern(22), 640, 400);
  PaceClockUs = first + 66'000;
  render_window();
  EXPECT_EQ(GlState.render_target, -1) << "held back: no GL call";
  EXPECT_EQ(FrameRing[1].state.load(), FrameReady);
  EXPECT_EQ(FrameRing[2].state.load(), FrameReady);
  EXPECT_EQ(rgb(pattern(20)), front_buffer());

  // Its turn, with no newer frame: the newest of the two is shown, the other never.
  PaceClockUs = first + 199'999;
  render_window();
  EXPECT_EQ(FrameRing[2].state.load(), FrameReady) << "a microsecond early";
  PaceClockUs = first + 200'000;
  render_window();
  EXPECT_EQ(FrameRing[2].state.load(), FrameShown);
  EXPECT_EQ(FrameRing[1].state.load(), FrameFree);
  EXPECT_EQ(PresentedFrameOrder, LatestFrameOrder.load());
  EXPECT_EQ(rgb(pattern(22)), front_buffer());
  const int64_t second = Pace.last_start_us;

  // The window system asks for the picture: answered at once, with the newest frame there is.
  finish_frame(0, pattern(23), 640, 400);
  PaceClockUs = second + 1'000;
  RepaintRequested.store(1);
  render_window();
  EXPECT_EQ(RepaintRequested.load(), 0u);
  EXPECT_EQ(rgb(pattern(23)), front_buffer());

  // Cheap presentations: once one measured so, every frame is shown at the next timer pass.
  PaceReadCostUs = 150;
  finish_frame(1, pattern(24), 640, 400);
  PaceClockUs += 200'000;
  render_window();
  ASSERT_EQ(Pace.cost_us, 150);
  for (uint32_t seed = 25; seed < 28; ++seed) {
    SCOPED_TRACE(seed);
    finish_frame(int((seed + 1) % 3), pattern(seed), 640, 400);  // never the Shown slot
    PaceClockUs += 16'667;
    render_window();
    EXPECT_EQ(rgb(pattern(seed)), front_buffer());
  }
  EXPECT_TRUE(Alerts.empty());
}

TEST_F(RendererWindow, HardwareCommandDrawsOverTheScreenInItsFrame) {
  std::vector<uint32_t> frame(640 * 400, 0xFF000080);
  finish_frame(0, frame, 640, 400);
  uint32_t red = 0xFFFF0000;
  const int32_t image = create_hardware_img(1, 1, &red, 1 | 2);  // deferred, private copy
  HardwareImage* record = static_cast<HardwareImage*>(list_get(HardwareImageList, image));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->texture, 0u);
  ASSERT_NE(record->pending_pixels, nullptr);
  const int32_t index = list_add(HgcList);
  HGC* command = static_cast<HGC*>(list_get(HgcList, index));
  *command = HGC{};
  command->order = LatestFrameOrder.load();
  command->command = HgcPutImage;
  command->source = image;
  command->destination = 0;
  const float dest[4] = {10, 20, 19, 29}, src[4] = {0, 0, 0, 0};
  std::memcpy(command->destination_rect, dest, sizeof dest);
  std::memcpy(command->source_rect, src, sizeof src);
  HgcFirst = HgcLast = index;
  render_window();
  EXPECT_NE(record->texture, 0u) << "uploaded when first drawn";
  EXPECT_EQ(record->pending_pixels, nullptr);
  EXPECT_EQ(command->done, 1);
  const std::vector<uint32_t> shown = front_buffer();
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 640; ++x) {
      const bool inside = x >= 10 && x <= 19 && y >= 20 && y <= 29;
      ASSERT_EQ(shown[y * 640 + x], inside ? 0xFF0000u : 0x000080u) << x << "," << y;
    }
}

TEST_F(RendererWindow, FullScreenPlacementStretchesOrKeepsTheAspectWithBlackBars) {
  // The 640 x 400 window stands in for a screen: frames of other sizes are placed in it as in
  // full screen. Each placement is drawn with the copy program and again with the fixed-function
  // stage, the fallback for a context without shaders: both must give exactly these pixels.
  struct Case {
    const char* what;
    int32_t mode, fw, fh;
    bool fixed_function;
  };
  for (const Case c : {Case{"stretched to twice the size", 1, 320, 200, false},
                       Case{"aspect kept, bars left and right", 2, 400, 400, false},
                       Case{"aspect kept, bars above and below", 2, 640, 200, false},
                       Case{"fixed function, stretched", 1, 320, 200, true},
                       Case{"fixed function, bars left and right", 2, 400, 400, true},
                       Case{"fixed function, bars above and below", 2, 640, 200, true}}) {
    SCOPED_TRACE(c.what);
    renderer_init();
    display_init();
    window_init();
    // The program, once made, belongs to the context; only its use is switched off here.
    const int32_t status = CopyProgramStatus;
    if (c.fixed_function) CopyProgramStatus = CopyProgramUnavailable;
    FullScreenMode.store(c.mode);
    std::vector<uint32_t> frame(size_t(c.fw) * c.fh);
    for (int y = 0; y < c.fh; ++y)
      for (int x = 0; x < c.fw; ++x) frame[size_t(y) * c.fw + x] = 0xFF000000u | uint32_t(x * 2) << 8 | uint32_t(y) | 0x800000;
    finish_frame(0, frame, c.fw, c.fh);
    render_window();
    const std::vector<uint32_t> shown = front_buffer();
    ASSERT_EQ(shown.size(), 640u * 400u);
    const WindowRect d = DestinationRect;
    size_t wrong = 0;
    for (int y = 0; y < 400; ++y) {
      for (int x = 0; x < 640; ++x) {
        uint32_t want = 0;  // the bars
        if (x >= d.x0 && x <= d.x1 && y >= d.y0 && y <= d.y1) {
          const int fx = int((x - d.x0) / FrameScaleX), fy = int((y - d.y0) / FrameScaleY);
          want = frame[size_t(fy) * c.fw + fx] & 0xFFFFFF;
        }
        wrong += shown[size_t(y) * 640 + x] != want;
      }
    }
    EXPECT_EQ(wrong, 0u) << "destination " << d.x0 << "," << d.y0 << "-" << d.x1 << "," << d.y1;
    EXPECT_EQ(GlState.texturing, c.fixed_function ? TexturingFixed : TexturingCopyProgram);
    CopyProgramStatus = status;
  }
  FullScreenMode.store(0);
}

TEST_F(RendererWindow, ImagesDrawIntoOtherImagesTheRightWayUp) {
  if (!FramebufferObjectsAvailable.load()) GTEST_SKIP() << "no framebuffer objects";
  std::vector<uint32_t> black(4 * 4, 0xFF000000);
  const int32_t canvas = create_hardware_img(4, 4, black.data(), 0);
  uint32_t red = 0xFFFF0000;
  const int32_t dot = create_hardware_img(1, 1, &red, 0);
  draw_hardware_img(1, 2, 1, 2, dot, canvas, 0, 0, 0, 0, 0, 0);  // into the canvas at (1, 2)
  flush_batch();
  // Show the canvas at the window's top-left corner, one window pixel per canvas pixel.
  std::vector<uint32_t> frame(640 * 400, 0xFF0000FF);
  finish_frame(0, frame, 640, 400);
  render_window();  // sets up the window's projection for this frame's placement
  draw_hardware_img(0, 0, 3, 3, canvas, 0, 0, 0, 3, 3, 0, 0);
  flush_batch();
  glutSwapBuffers();
  const std::vector<uint32_t> shown = front_buffer();
  ASSERT_EQ(shown.size(), 640u * 400u);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(shown[size_t(y) * 640 + x], (x == 1 && y == 2) ? 0xFF0000u : 0u) << x << "," << y;
  EXPECT_TRUE(Alerts.empty());
}

// ---- Changed rows only ---------------------------------------------------------------------------
// Frames made by the real refresh from a text page, presented one by one: after each presentation
// the texture must hold exactly the shown frame, as a whole upload of it would, and the window
// must show it.

class PartialUpload : public RendererWindow {
 protected:
  ScreenImage page{};
  std::vector<uint8_t> cells;
  uint32_t palette[256] = {};
  std::mt19937 random{21};

  void SetUp() override {
    RendererWindow::SetUp();
    fonts_init();
    ScreenChangeState.store(0);
    // The test window keeps its size: a frame of another size is placed in it as it stands.
    WindowCalls.reshape_window = [](int32_t, int32_t) {};
    WindowCalls.post_redisplay = [] {};
    text_page(80, 25, 16);
  }
  void TearDown() override {
    DisplayImage.image.store(nullptr);
    FullScreenMode.store(FullScreenOff);
    RendererWindow::TearDown();
  }
  // A new text page of random cells, as a mode change makes it.
  void text_page(int columns, int rows, int font) {
    cells.resize(size_t(columns) * rows * 2);
    for (size_t i = 0; i < cells.size(); i += 2) {
      cells[i] = uint8_t(random());
      cells[i + 1] = uint8_t(random() & 0x7F);
    }
    page = ScreenImage{};
    page.valid = 1;
    page.is_text = 1;
    page.width = uint16_t(columns);
    page.height = uint16_t(rows);
    page.bytes_per_pixel = 2;
    page.bits_per_pixel = 16;
    page.font = font;
    page.print_column = 1;
    page.print_row = 1;
    page.cursor_start = 6;
    page.cursor_stop = 7;
    page.buffer = cells.data();
    std::memcpy(palette, DefaultPalette, sizeof palette);
    page.palette = palette;
    DisplayImage.image.store(&page);
    PageChanges.fetch_add(1);
  }
  void put(int column, int row, uint8_t c, uint8_t a) {
    cells[(size_t(row) * page.width + column) * 2] = c;
    cells[(size_t(row) * page.width + column) * 2 + 1] = a;
  }
  // The refresh at a given blink phase (bit 3 of its counter).
  static void refresh(int phase) {
    RefreshCount = phase ? 8 : 0;
    display_refresh();
  }
  static int shown_slot() {
    for (int i = 0; i < FrameSlotCount; ++i)
      if (FrameRing[i].state.load() == FrameShown) return i;
    return -1;
  }
  // The screen texture's level 0, read back in the frame's own pixel layout.
  static std::vector<uint32_t> texture_pixels() {
    const HardwareImage* image = hardware_image(software_screen_hardware_frame);
    if (image == nullptr) return {};
    std::vector<uint32_t> out(size_t(image->width) * image->height);
    glBindTexture(GL_TEXTURE_2D, image->texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, out.data());
    GlState.bound_texture = -1;
    return out;
  }
  // Presents and checks: the texture equals the shown frame, and so does the window (where the
  // frame does not cover the window, it is black). Returns the rows the upload sent.
  int32_t present_and_check(const char* step) {
    SCOPED_TRACE(step);
    render_window();
    const int slot = shown_slot();
    if (slot < 0) {
      ADD_FAILURE() << "no frame shown";
      return -1;
    }
    const SoftwareFrame& frame = FrameRing[slot];
    EXPECT_EQ(ScreenTextureOrder, frame.order.load());
    const std::vector<uint32_t> want(frame.pixels, frame.pixels + size_t(frame.width) * frame.height);
    const std::vector<uint32_t> texture = texture_pixels();
    size_t wrong = texture.size() == want.size() ? 0 : want.size();
    for (size_t i = 0; i < want.size() && i < texture.size(); ++i) wrong += texture[i] != want[i];
    EXPECT_EQ(wrong, 0u) << "texture texels differing from the frame";
    if (FullScreenMode.load() != FullScreenOff) return ScreenRowsUploaded;
    const std::vector<uint32_t> window = front_buffer();
    size_t wrong_pixels = 0;
    for (int y = 0; y < 400 && !window.empty(); ++y)
      for (int x = 0; x < 640; ++x) {
        const bool inside = x < frame.width && y < frame.height;
        const uint32_t expected = inside ? want[size_t(y) * frame.width + x] & 0xFFFFFF : 0;
        wrong_pixels += window[size_t(y) * 640 + x] != expected;
      }
    EXPECT_EQ(wrong_pixels, 0u) << "window pixels differing from the frame";
    return ScreenRowsUploaded;
  }
};

TEST_F(PartialUpload, EveryFrameOfASequenceEqualsAWholeUpload) {
  refresh(0);
  EXPECT_EQ(present_and_check("first frame"), 400) << "a first frame is sent whole";

  put(5, 3, 'A', 0x1E);
  refresh(0);
  EXPECT_EQ(present_and_check("one cell"), 16) << "one changed cell sends its 16 rows";

  // Blinking cells on two rows, then the phase flips: those rows change, and the cursor's cell
  // (top-left, hidden) is redrawn at every flip.
  put(0, 10, 'B', 0x8C);
  put(79, 20, 'C', 0xF1);
  refresh(0);
  present_and_check("blinking cells written");
  refresh(1);
  EXPECT_EQ(present_and_check("blink phase one"), 48);
  refresh(0);
  EXPECT_EQ(present_and_check("blink phase zero"), 48);

  // The cursor appears, then moves to another row: it is erased from its old row at once and
  // drawn on the new one at the next phase change.
  page.cursor_visible = 1;
  page.print_column = 10;
  page.print_row = 5;
  refresh(1);
  present_and_check("cursor shown");
  page.print_row = 12;
  refresh(1);
  EXPECT_EQ(present_and_check("cursor moved"), 16);
  refresh(0);
  present_and_check("next phase");
  refresh(1);
  EXPECT_EQ(present_and_check("cursor drawn on its new row"), 48);

  // Two frames made between two presentations: the first is dropped unseen, and its rows must
  // still reach the texture with the second.
  put(1, 2, 'D', 0x2F);
  refresh(1);
  put(3, 22, 'E', 0x4A);
  refresh(1);
  EXPECT_EQ(present_and_check("frame dropped unseen"), 32);

  // A palette change redraws every cell.
  palette[1] = 0x00123456;
  refresh(1);
  EXPECT_EQ(present_and_check("palette changed"), 400);
  put(40, 0, 'F', 0x31);
  refresh(1);
  EXPECT_EQ(present_and_check("after the palette"), 16);

  // A mode of the same frame size (80 x 50 cells of 8 x 8) redraws it whole into the same texture.
  text_page(80, 50, 8);
  refresh(1);
  EXPECT_EQ(present_and_check("80 x 50 mode"), 400);
  put(7, 49, 'G', 0x5E);
  refresh(1);
  EXPECT_EQ(present_and_check("80 x 50, one cell"), 8);

  // A smaller frame (80 x 25 cells of 8 x 14) in the unchanged window: a new texture, the rest of
  // the window black rather than the old picture.
  text_page(80, 25, 14);
  refresh(0);
  EXPECT_EQ(present_and_check("640 x 350 frame"), 350);
  put(79, 24, 'H', 0x0F);
  refresh(0);
  EXPECT_EQ(present_and_check("640 x 350, one cell"), 14);

  text_page(80, 25, 16);
  refresh(0);
  EXPECT_EQ(present_and_check("back to 80 x 25"), 400);
  EXPECT_TRUE(Alerts.empty()) << Alerts.front();
}

TEST_F(PartialUpload, RefusedRowUpdateFallsBackToAWholeUpload) {
  refresh(0);
  present_and_check("first frame");
  // The texture vanishes behind the renderer's back: the next row update is refused by GL.
  HardwareImage* image = hardware_image(software_screen_hardware_frame);
  ASSERT_NE(image, nullptr);
  GLuint name = image->texture;
  glDeleteTextures(1, &name);
  put(2, 2, 'X', 0x1F);
  refresh(0);
  EXPECT_EQ(present_and_check("after the refused update"), 400) << "sent whole instead";
  put(3, 3, 'Y', 0x2E);
  refresh(0);
  EXPECT_EQ(present_and_check("partial again"), 16);
  EXPECT_TRUE(Alerts.empty()) << Alerts.front();
}

TEST_F(PartialUpload, RingResetUnderTheRendererSendsTheNextFrameWhole) {
  refresh(0);
  put(1, 1, 'R', 0x1F);
  refresh(0);
  present_and_check("before the reset");
  // The frame ring starts its orders again while the texture still holds a later frame.
  display_init();
  put(2, 24, 'S', 0x2E);
  refresh(0);
  EXPECT_EQ(present_and_check("after the reset"), 400);
}

TEST_F(PartialUpload, WindowModeChangedBetweenUploadsShowsTheWholeNewPicture) {
  // A 320 x 200 frame (40 x 25 cells of 8 x 8) in the 640 x 400 window: windowed it sits in the
  // top-left corner; then full screen stretches it to twice its size, with a partial upload.
  text_page(40, 25, 8);
  refresh(0);
  present_and_check("windowed");
  FullScreenMode.store(FullScreenStretched);
  WindowReshaped.store(1);
  put(39, 24, 'Z', 0x3C);
  refresh(0);
  EXPECT_EQ(present_and_check("stretched"), 8);
  const int slot = shown_slot();
  ASSERT_GE(slot, 0);
  const SoftwareFrame& frame = FrameRing[slot];
  const std::vector<uint32_t> window = front_buffer();
  size_t wrong = 0;
  for (int y = 0; y < 400 && !window.empty(); ++y)
    for (int x = 0; x < 640; ++x)
      wrong += window[size_t(y) * 640 + x] != (frame.pixels[size_t(y / 2) * 320 + x / 2] & 0xFFFFFF);
  EXPECT_EQ(wrong, 0u) << "stretched picture differs from the frame";
}

TEST_F(RendererWindow, TextureTooLargeFallsBackToMipmapsAndFreeingTwiceAlerts) {
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  const int32_t width = max_size + 1;  // no exact texture, and its padded size is twice the limit
  std::vector<uint32_t> row(size_t(width), 0xFF00FF00);
  const int32_t index = create_hardware_img(width, 1, row.data(), 0);
  HardwareImage* image = static_cast<HardwareImage*>(list_get(HardwareImageList, index));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->texture_kind, 2);
  EXPECT_EQ(image->texture_width, width);
  EXPECT_NE(image->texture, 0u);
  EXPECT_TRUE(Alerts.empty()) << Alerts.front();
  free_hardware_img(index);
  EXPECT_EQ(list_get(HardwareImageList, index), nullptr);
  free_hardware_img(index);
  ASSERT_EQ(Alerts.size(), 1u);
  EXPECT_EQ(Alerts[0], "free_hardware_img: image does not exist");
}

}  // namespace
