// Presentation: render_window, the window's display callback, and the renderer's reset.
//
// render_window takes the newest Ready frame of the FrameRing (the slot becomes Shown), brings the
// texture software_screen_hardware_frame up to it (only the rows that changed since the frame the
// texture holds; the whole frame when its size changed or GL refused the rows) and draws the
// layers: clear (only where nothing else covers the window), software screen, the two
// hardware-command layers, and the black bars of an aspect-kept full screen. When nothing new
// exists it returns before touching OpenGL, so the 60-a-second redisplay timer costs nothing while
// the page stands still; a repaint the window system asks for (RepaintRequested) redraws the
// existing texture once. A new frame waits for its turn when presenting is costly (the pace,
// renderer.h): the frame stays in the ring until then.
//
// It decides what to draw and draws it through the GL toolkit (renderer_gl.cpp), which holds every
// OpenGL call; this file calls only glutSwapBuffers. The placement is renderer_placement.cpp, the
// walk of the hardware-command queue renderer_commands.cpp. Only the main thread runs this file.

#include <GL/freeglut.h>

#include "runtime/display/frame_ring.h"
#include "runtime/display/renderer.h"
#include "runtime/display/renderer_commands.h"
#include "runtime/display/renderer_placement.h"
#include "runtime/display/window.h"
#include "runtime/frame/frame.h"
#include "runtime/services/record_list.h"

// ================================================================================================
// Global state of the presentation
// ================================================================================================

int32_t software_screen_hardware_frame = 0;
int64_t ScreenTextureOrder = 0;
int32_t ScreenRowsUploaded = 0;
int64_t PresentedFrameOrder = 0;
bool RendererBusy = false;
bool SwapPending = false;
int32_t BarImage = 0;
PresentationPace Pace{};

void renderer_init() {
  GlState = GlStateCache{0, -1, -1, -1, -1, -1, -1};
  software_screen_hardware_frame = 0;
  ScreenTextureOrder = 0;
  ScreenRowsUploaded = 0;
  PresentedFrameOrder = 0;
  RendererBusy = false;
  SwapPending = false;
  RenderFrameWidth = RenderFrameHeight = 0;
  RenderWindowWidth = 640;
  RenderWindowHeight = 400;
  DestinationRect = WindowRect{0, 0, 0, 0};
  FrameScaleX = FrameScaleY = 1.0f;
  SmoothScaling = false;
  BarMode = BarsNone;
  BarImage = 0;
  Pace = PresentationPace{};
  NextPresentationUs.store(0, std::memory_order_relaxed);  // the turn the pace published goes with it
  BatchVertexCount = 0;
  BatchDimensions = 2;
  // Lists live for the process; a reset starts fresh ones (the old records are simply dropped).
  HardwareImageList = list_new_locked(sizeof(HardwareImage));
  HgcList = list_new(sizeof(HGC));
  HgcFirst = HgcLast = HgcLastDone = HgcFirstDone = 0;
}

// The walk's decisions carried out with the toolkit.
static void execute_with_gl(HGC* command, int32_t, int32_t action) {
  if (action == HgcRelease) {
    free_hardware_img(command->source);
    return;
  }
  switch (command->command) {
    case HgcPutImage:
      draw_hardware_img(static_cast<int32_t>(command->destination_rect[0]),
                        static_cast<int32_t>(command->destination_rect[1]),
                        static_cast<int32_t>(command->destination_rect[2]),
                        static_cast<int32_t>(command->destination_rect[3]), command->source,
                        command->destination, static_cast<int32_t>(command->source_rect[0]),
                        static_cast<int32_t>(command->source_rect[1]),
                        static_cast<int32_t>(command->source_rect[2]),
                        static_cast<int32_t>(command->source_rect[3]), command->blend,
                        command->smooth);
      break;
    case HgcMapTriangle2D:
    case HgcMapTriangle3D:
      draw_hardware_triangle(command->source, command->destination, command->source_corners,
                             command->destination_corners, command->blend, command->smooth,
                             command->command == HgcMapTriangle3D);
      break;
    case HgcClearDepth: clear_hardware_depth(command->destination); break;
    default: break;
  }
}

// ================================================================================================
// Presentation pace
// ================================================================================================

static bool same_shape(const PaceShape& a, const PaceShape& b) {
  return a.window_width == b.window_width && a.window_height == b.window_height &&
         a.frame_width == b.frame_width && a.frame_height == b.frame_height &&
         a.full_screen_mode == b.full_screen_mode;
}

int64_t pace_interval_us(int64_t cost_us) {
  if (cost_us <= 0) return 0;
  // Past the floor's spacing the budget no longer counts; the cap also keeps the product in range.
  if (cost_us >= PaceFloorIntervalUs * PresentBudgetPerMille / 1000) return PaceFloorIntervalUs;
  return cost_us * 1000 / PresentBudgetPerMille;
}

bool presentation_due(const PresentationPace& pace, const PaceShape& shape, int64_t now_us,
                      bool urgent, const PhaseSchedule& phases) {
  if (urgent || !pace.started || !pace.measured || !same_shape(pace.shape, shape)) return true;
  const int64_t elapsed = now_us - pace.last_start_us;
  // A clock that seems to run backwards (a test's, or a reset) must not hold frames for ever.
  if (elapsed < 0) return true;
  const int64_t interval = pace_interval_us(pace.cost_us);
  if (interval > PhaseTimedIntervalUs) {
    if (phases.phase_waiting) return true;
    if (elapsed >= interval && phases.next_phase_us != 0) {
      // Shown now, this frame would be followed within one spacing by the next phase, which must
      // not wait (the phase before it would stay longer) and could not come sooner than a spacing
      // without a presentation more: the next phase takes this turn.
      const int64_t until_phase = phases.next_phase_us - now_us;
      if (until_phase < interval && until_phase > -PhaseLateUs) return false;
    }
  }
  return elapsed >= interval;
}

void record_presentation(PresentationPace* pace, const PaceShape& shape, int64_t start_us,
                         int64_t end_us) {
  const int64_t took = end_us > start_us ? end_us - start_us : 0;
  pace->started = true;
  pace->last_start_us = start_us;
  if (!pace->measured || !same_shape(pace->shape, shape) || took <= pace->cost_us) {
    pace->cost_us = took;
  } else {
    pace->cost_us += (took - pace->cost_us + PaceRiseDivisor - 1) / PaceRiseDivisor;
  }
  pace->measured = true;
  pace->shape = shape;
}

// The shape of the window the next presentation would draw.
static PaceShape current_shape() {
  return PaceShape{WindowWidth.load(std::memory_order_relaxed),
                   WindowHeight.load(std::memory_order_relaxed), RenderFrameWidth, RenderFrameHeight,
                   FullScreenMode.load(std::memory_order_relaxed)};
}

bool presentation_turn(int64_t now_us, bool urgent) {
  const PhaseSchedule phases{phase_frame_waiting(), NextPhaseUs.load(std::memory_order_relaxed)};
  return presentation_due(Pace, current_shape(), now_us, urgent, phases);
}

void presentation_reached_screen(int64_t start_us, int64_t end_us, int64_t order) {
  record_presentation(&Pace, current_shape(), start_us, end_us);
  ShownFrameOrder.store(order, std::memory_order_relaxed);
  NextPresentationUs.store(Pace.last_start_us + pace_interval_us(Pace.cost_us),
                           std::memory_order_release);
}

// ================================================================================================
// render_window
// ================================================================================================

// Brings software_screen_hardware_frame up to the slot's picture. When the texture holds an older
// frame of the same size, only the rows that changed since that frame are sent, each run of
// neighbouring rows in one upload; anything else (a first frame, a new size, a frame that cannot
// say which rows changed, an update GL refused) frees the texture and uploads the frame whole, so
// a failure never leaves a picture that is part old, part new.
static void upload_software_screen(const SoftwareFrame& slot) {
  const int64_t order = slot.order.load(std::memory_order_relaxed);
  const HardwareImage* image =
      software_screen_hardware_frame != 0 ? hardware_image(software_screen_hardware_frame) : nullptr;
  // Orders only grow while the frame ring lives; one that did not (the ring was reset under us)
  // cannot be compared with the texture's, so the frame goes whole.
  if (image != nullptr && ScreenTextureOrder != 0 && order > ScreenTextureOrder &&
      slot.row_orders != nullptr && image->width == slot.width && image->height == slot.height &&
      image->texture_kind == TextureExact) {
    bool updated = true;
    int32_t rows = 0;
    for (int32_t y = 0; y < slot.height && updated;) {
      if (slot.row_orders[y] <= ScreenTextureOrder) {
        ++y;
        continue;
      }
      int32_t end = y + 1;
      while (end < slot.height && slot.row_orders[end] > ScreenTextureOrder) ++end;
      updated = update_hardware_img_rows(software_screen_hardware_frame, slot.pixels, y, end - y);
      rows += end - y;
      y = end;
    }
    if (updated) {
      ScreenTextureOrder = order;
      ScreenRowsUploaded = rows;
      return;
    }
  }
  if (software_screen_hardware_frame != 0) free_hardware_img(software_screen_hardware_frame);
  software_screen_hardware_frame = create_hardware_img(slot.width, slot.height, slot.pixels, 0);
  ScreenTextureOrder = software_screen_hardware_frame != 0 ? order : 0;
  ScreenRowsUploaded = slot.height;
}

// True when the picture and the bars together cover every pixel of the window, so clearing its
// colour first would only be drawn over.
static bool picture_covers_window() {
  if (BarMode != BarsNone) return hardware_image(BarImage) != nullptr;
  return DestinationRect.x0 <= 0 && DestinationRect.y0 <= 0 &&
         DestinationRect.x1 >= RenderWindowWidth - 1 && DestinationRect.y1 >= RenderWindowHeight - 1;
}

bool presentation_waiting() {
  for (const SoftwareFrame& slot : FrameRing)
    if (slot.state.load(std::memory_order_acquire) == FrameReady) return true;
  return RepaintRequested.load(std::memory_order_relaxed) != 0 ||
         FullScreenRequest.load(std::memory_order_relaxed) != FullScreenNone ||
         WindowReshaped.load(std::memory_order_relaxed) != 0 ||
         ResizePending.load(std::memory_order_relaxed) != 0 ||
         TitleChanged.load(std::memory_order_relaxed) != 0 || SwapPending ||
         software_screen_hardware_frame == 0 || hgc_commands_waiting();
}

void render_window() {
  if (RendererBusy) return;
  // The pace first: a frame held back must stay Ready in the ring, untaken, until its turn.
  const int64_t start_us = WindowCalls.now_us();
  const bool urgent = RepaintRequested.load(std::memory_order_relaxed) != 0 ||
                      FullScreenRequest.load(std::memory_order_relaxed) != FullScreenNone ||
                      WindowReshaped.load(std::memory_order_relaxed) != 0 ||
                      software_screen_hardware_frame == 0;
  if (!presentation_turn(start_us, urgent)) return;
  RendererBusy = true;
  bool is_new = false;
  const int32_t slot_index = take_frame_for_presentation(&is_new);
  if (slot_index < 0) {
    RendererBusy = false;
    return;
  }
  SoftwareFrame& slot = FrameRing[slot_index];
  const int64_t latest = LatestFrameOrder.load(std::memory_order_acquire);
  // The window system's repaint requests (uncovered, mapped, restored) are always served: what it
  // shows of the window is no longer the picture, even when no frame is new.
  const bool repaint = RepaintRequested.exchange(0, std::memory_order_relaxed) != 0;
  const bool nothing_else = !is_new && !repaint &&
                            FullScreenRequest.load(std::memory_order_relaxed) == FullScreenNone &&
                            WindowReshaped.load(std::memory_order_relaxed) == 0;
  if (latest == PresentedFrameOrder && nothing_else) {
    RendererBusy = false;
    return;
  }
  // A refresh that found nothing changed still moves LatestFrameOrder, as the clock of the command
  // queue. With no command waiting, the window already shows this frame's picture; redrawing the
  // same texture and swapping 30 times a second would keep the rasteriser busy for nothing.
  if (nothing_else && !SwapPending && software_screen_hardware_frame != 0 && !hgc_commands_waiting()) {
    PresentedFrameOrder = latest;
    RendererBusy = false;
    return;
  }
  RenderFrameWidth = slot.width;
  RenderFrameHeight = slot.height;
  if (WindowReshaped.load(std::memory_order_relaxed) != 0) WindowReshaped.fetch_sub(1, std::memory_order_relaxed);
  size_window_to_frame(RenderFrameWidth, RenderFrameHeight);
  RenderWindowWidth = WindowWidth.load(std::memory_order_relaxed);
  RenderWindowHeight = WindowHeight.load(std::memory_order_relaxed);
  compute_destination();

  // The software screen's texture first: uploading draws nothing, and whether the picture exists
  // decides what the clear must cover.
  if (is_new || software_screen_hardware_frame == 0) upload_software_screen(slot);
  if (BarMode != BarsNone && hardware_image(BarImage) == nullptr) {
    uint32_t black = 0;
    BarImage = create_hardware_img(1, 1, &black, 0);
  }

  // Layer 0: the window, cleared where nothing else will be drawn. The picture and the bars are
  // opaque and drawn without blending, so under them a clear would only cost a pass over the
  // whole window; the depth buffer matters only to commands, and only they need it cleared.
  const bool screen_exists =
      software_screen_hardware_frame != 0 && hardware_image(software_screen_hardware_frame) != nullptr;
  clear_window(!screen_exists || !picture_covers_window(), hgc_commands_waiting());

  // Layer 1: the software screen.
  bool screen_ok = true;
  if (software_screen_hardware_frame == 0) {
    show_alert("Invalid software_screen_hardware_frame!!");
    screen_ok = false;
  } else if (hardware_image(software_screen_hardware_frame) == nullptr) {
    show_alert("Invalid software_screen_hardware_frame!");
    software_screen_hardware_frame = 0;
    ScreenTextureOrder = 0;
    screen_ok = false;
  }
  if (screen_ok) {
    draw_hardware_img(0, 0, RenderFrameWidth - 1, RenderFrameHeight - 1,
                      software_screen_hardware_frame, 0, 0, 0, slot.width - 1, slot.height - 1, 0,
                      SmoothScaling ? 1 : 0);
    flush_batch();
  }

  // Layers 2 and 4: hardware commands; layer 3 is empty. Each layer's triangles are drawn before
  // the next layer starts.
  HgcWalkState walk{false, 0};
  hgc_walk(0, latest, &walk, execute_with_gl);
  flush_batch();
  hgc_walk(-1, latest, &walk, execute_with_gl);
  flush_batch();

  // Layer 5: black bars over the window outside the picture.
  if (BarMode != BarsNone) {
    if (hardware_image(BarImage) != nullptr) {
      WindowRect bars[2];
      bar_window_rectangles(&bars[0], &bars[1]);
      set_render_target(0);
      set_projection_mode(Projection2D);
      for (const WindowRect& r : bars) {
        if (r.x1 < r.x0 || r.y1 < r.y0) continue;
        fill_window_rect(BarImage, r);
      }
      flush_batch();
    }
  }

  PresentedFrameOrder = latest;
  // A paused window keeps its picture, unless the window system lost it: then it gets the page
  // as it stands, which the pause holds still from here on.
  if (PauseState.load(std::memory_order_relaxed) == 0 || repaint) {
    glutSwapBuffers();
    SwapPending = false;
    // Only a presentation that reached the screen counts: one drawn under a pause skipped the swap.
    presentation_reached_screen(start_us, WindowCalls.now_us(),
                                slot.order.load(std::memory_order_relaxed));
  } else {
    SwapPending = true;  // the window still shows an older picture than the one drawn
  }
  gl_check("render_window");
  RendererBusy = false;
}
