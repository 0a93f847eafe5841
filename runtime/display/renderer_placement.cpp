// Where the frame goes in the window: the destination rectangle, the scales, the smoothing and the
// bars of an aspect-kept full screen. Pure arithmetic on sizes, no GL; the results are the
// placement globals (renderer_placement.h) and the copy published for the mouse readers.
#include "runtime/display/renderer_placement.h"

#include <cmath>
#include <cstdlib>

#include "runtime/display/window.h"
#include "runtime/input/mouse.h"

// ================================================================================================
// Global state of the placement
// ================================================================================================

int32_t RenderFrameWidth = 0, RenderFrameHeight = 0;
int32_t RenderWindowWidth = 640, RenderWindowHeight = 400;
WindowRect DestinationRect = {0, 0, 0, 0};
float FrameScaleX = 1.0f, FrameScaleY = 1.0f;
bool SmoothScaling = false;
int32_t BarMode = BarsNone;

// ================================================================================================
// Geometry
// ================================================================================================

static void place_frame(int32_t fw, int32_t fh, int32_t ww, int32_t wh, int32_t full_screen_mode,
                        int32_t full_screen_smooth) {
  bool stretch = false, keep_aspect = false;
  SmoothScaling = false;
  BarMode = BarsNone;
  if (full_screen_mode != FullScreenOff) {
    stretch = true;
    keep_aspect = full_screen_mode == FullScreenAspect;
    SmoothScaling = full_screen_smooth != 0;
  } else if (ww > 0 && wh > 0 && (ww < fw || wh < fh)) {
    // A window the manager holds smaller than the frame (a tile, a small screen): drawn 1:1 its
    // last rows and columns were cut off. The whole frame is scaled down to fit, its aspect kept,
    // centred between black bars; a window is never smoothed.
    stretch = true;
    keep_aspect = true;
  }
  if (fw == ww && fh == wh) {
    DestinationRect = WindowRect{0, 0, fw - 1, fh - 1};
    FrameScaleX = FrameScaleY = 1.0f;
    SmoothScaling = false;
    return;
  }
  // A degenerate size (no frame yet, a minimised window) draws 1:1 rather than dividing by zero.
  if (fw <= 0 || fh <= 0 || ww <= 0 || wh <= 0) stretch = false;
  if (!stretch) {
    DestinationRect = WindowRect{0, 0, fw - 1, fh - 1};
  } else {
    const float a = static_cast<float>(ww) / static_cast<float>(wh);
    const float f = static_cast<float>(fw) / static_cast<float>(fh);
    if (!keep_aspect || a == f) {
      DestinationRect = WindowRect{0, 0, ww - 1, wh - 1};
    } else if (a > f) {
      const int32_t w = static_cast<int32_t>(static_cast<float>(wh) * f);
      const int32_t x0 = ww / 2 - w / 2;
      DestinationRect = WindowRect{x0, 0, x0 + w - 1, wh - 1};
      BarMode = BarsLeftRight;
    } else {
      const int32_t h = static_cast<int32_t>(static_cast<float>(ww) / f);
      const int32_t y0 = wh / 2 - h / 2;
      DestinationRect = WindowRect{0, y0, ww - 1, y0 + h - 1};
      BarMode = BarsAboveBelow;
    }
  }
  const int32_t dw = DestinationRect.x1 - DestinationRect.x0 + 1;
  const int32_t dh = DestinationRect.y1 - DestinationRect.y0 + 1;
  FrameScaleX = fw > 0 ? static_cast<float>(dw) / static_cast<float>(fw) : 1.0f;
  FrameScaleY = fh > 0 ? static_cast<float>(dh) / static_cast<float>(fh) : 1.0f;
}

void compute_destination_for(int32_t fw, int32_t fh, int32_t ww, int32_t wh, int32_t full_screen_mode,
                             int32_t smooth) {
  place_frame(fw, fh, ww, wh, full_screen_mode, smooth);
  MousePlacement.origin_x.store(DestinationRect.x0, std::memory_order_relaxed);
  MousePlacement.origin_y.store(DestinationRect.y0, std::memory_order_relaxed);
  MousePlacement.scale_x.store(FrameScaleX, std::memory_order_relaxed);
  MousePlacement.scale_y.store(FrameScaleY, std::memory_order_relaxed);
  MousePlacement.frame_width.store(fw, std::memory_order_relaxed);
  MousePlacement.frame_height.store(fh, std::memory_order_relaxed);
}

void compute_destination() {
  compute_destination_for(RenderFrameWidth, RenderFrameHeight, RenderWindowWidth, RenderWindowHeight,
                          FullScreenMode.load(std::memory_order_relaxed),
                          FullScreenSmooth.load(std::memory_order_relaxed));
}

WindowRect map_to_window(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  WindowRect r;
  r.x0 = static_cast<int32_t>(std::nearbyintf(static_cast<float>(x1) * FrameScaleX)) + DestinationRect.x0;
  r.y0 = static_cast<int32_t>(std::nearbyintf(static_cast<float>(y1) * FrameScaleY)) + DestinationRect.y0;
  const int32_t w = static_cast<int32_t>(static_cast<float>(std::abs(x2 - x1) + 1) * FrameScaleX + 0.99f);
  const int32_t h = static_cast<int32_t>(static_cast<float>(std::abs(y2 - y1) + 1) * FrameScaleY + 0.99f);
  r.x1 = r.x0 + w - 1;
  r.y1 = r.y0 + h - 1;
  return r;
}

void bar_rectangles(WindowRect* first, WindowRect* second) {
  const int32_t fw = RenderFrameWidth, fh = RenderFrameHeight;
  const int32_t ww = RenderWindowWidth, wh = RenderWindowHeight;
  const float x0 = static_cast<float>(DestinationRect.x0), y0 = static_cast<float>(DestinationRect.y0);
  if (BarMode == BarsLeftRight) {
    *first = WindowRect{static_cast<int32_t>(-x0 / FrameScaleX - 1.0f), 0, -1, fh - 1};
    *second = WindowRect{fw, 0, static_cast<int32_t>((static_cast<float>(ww - 1) - x0) / FrameScaleX + 1.0f),
                         fh - 1};
  } else {
    *first = WindowRect{0, static_cast<int32_t>(-y0 / FrameScaleY - 1.0f), fw - 1, -1};
    *second = WindowRect{0, fh, fw - 1,
                         static_cast<int32_t>((static_cast<float>(wh - 1) - y0) / FrameScaleY + 1.0f)};
  }
}

void bar_window_rectangles(WindowRect* first, WindowRect* second) {
  WindowRect a, b;
  bar_rectangles(&a, &b);
  *first = map_to_window(a.x0, a.y0, a.x1, a.y1);
  *second = map_to_window(b.x0, b.y0, b.x1, b.y1);
  // The mapped bar before the picture can reach one pixel into it (its width is rounded up), which
  // would blacken the picture's first column: the bars stop at the picture's edge.
  if (BarMode == BarsLeftRight) {
    if (first->x1 >= DestinationRect.x0) first->x1 = DestinationRect.x0 - 1;
    if (second->x0 <= DestinationRect.x1) second->x0 = DestinationRect.x1 + 1;
  } else {
    if (first->y1 >= DestinationRect.y0) first->y1 = DestinationRect.y0 - 1;
    if (second->y0 <= DestinationRect.y1) second->y0 = DestinationRect.y1 + 1;
  }
}
