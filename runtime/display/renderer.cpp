// Presentation: render_window, the window's display callback, and the renderer's reset.
//
// render_window takes the newest Ready frame of the FrameRing (the slot becomes Shown), uploads it
// as the texture software_screen_hardware_frame and draws the layers: clear, software screen, the
// two hardware-command layers, and the black bars of an aspect-kept full screen. When nothing new
// exists it returns before touching OpenGL, so the 60-a-second redisplay timer costs nothing while
// the page stands still; a repaint the window system asks for (RepaintRequested) redraws the
// existing texture once.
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
int64_t PresentedFrameOrder = 0;
bool RendererBusy = false;
bool SwapPending = false;
int32_t BarImage = 0;

void renderer_init() {
  GlState = GlStateCache{0, -1, -1, -1, -1, -1};
  software_screen_hardware_frame = 0;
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
// render_window
// ================================================================================================

void render_window() {
  if (RendererBusy) return;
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

  // Layer 0: the window, cleared.
  clear_window();

  // Layer 1: the software screen.
  bool screen_ok = true;
  if (software_screen_hardware_frame != 0 && is_new) {
    free_hardware_img(software_screen_hardware_frame);
    software_screen_hardware_frame = 0;
  }
  if (software_screen_hardware_frame == 0) {
    software_screen_hardware_frame = create_hardware_img(slot.width, slot.height, slot.pixels, 0);
  }
  if (software_screen_hardware_frame == 0) {
    show_alert("Invalid software_screen_hardware_frame!!");
    screen_ok = false;
  } else if (hardware_image(software_screen_hardware_frame) == nullptr) {
    show_alert("Invalid software_screen_hardware_frame!");
    software_screen_hardware_frame = 0;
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
    if (hardware_image(BarImage) == nullptr) {
      uint32_t black = 0;
      BarImage = create_hardware_img(1, 1, &black, 0);
    }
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
  } else {
    SwapPending = true;  // the window still shows an older picture than the one drawn
  }
  gl_check("render_window");
  RendererBusy = false;
}
