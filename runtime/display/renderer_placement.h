// Renderer placement: where the frame goes in the window.
//
// Layer 6 of 8 (runtime/display/): includes runtime/input/ and the layers below.
//
// From the shown frame's size (FW x FH), the window's size (WW x WH) and the full-screen mode,
// compute_destination fixes DestinationRect (the window pixels the frame covers), the two scales,
// whether the picture is smoothed, and on which sides black bars go (an aspect-kept full screen, or
// a window held smaller than the frame, which shows the whole frame scaled down, never smoothed).
// map_to_window carries any frame rectangle into window pixels with those results. Pure arithmetic
// on sizes, no GL (renderer_placement.cpp); the GL toolkit and render_window (renderer.h) draw with
// the results.
//
// Threads: the main thread only (render_window sets the sizes, then computes), except the copy of
// the placement that compute_destination publishes in MousePlacement (mouse.h) for the program
// thread's mouse readers, field by field through atomics.
//
// Invariants:
// - DestinationRect, FrameScaleX/Y, SmoothScaling and BarMode always come from one computation:
//   FrameScaleX = (x1 - x0 + 1) / FW, FrameScaleY likewise (1 for a degenerate size).
// - A frame of exactly the window's size is drawn 1:1, unsmoothed, without bars.
// - The bars, mapped to window pixels, never cover a pixel of DestinationRect.
#pragma once

#include <cstdint>

struct WindowRect {
  int32_t x0, y0, x1, y1;       // inclusive corners
};

// Where the black bars of an aspect-kept full screen go.
enum BarPlacement : int32_t {
  BarsNone = 0,
  BarsLeftRight = 1,   // the window is wider than the frame's aspect
  BarsAboveBelow = 2,  // the window is taller
};

// ================================================================================================
// Global state of the placement (main thread; reset by renderer_init)
// ================================================================================================

extern int32_t RenderFrameWidth, RenderFrameHeight;    // FW x FH of the shown frame
extern int32_t RenderWindowWidth, RenderWindowHeight;  // WW x WH from the last reshape
extern WindowRect DestinationRect;
extern float FrameScaleX, FrameScaleY;
extern bool SmoothScaling;
extern int32_t BarMode;                          // a BarPlacement

// The placement for RenderFrameWidth/Height, RenderWindowWidth/Height and the window's full-screen
// mode and smoothing; publishes it for the mouse.
void compute_destination();

// The pure core of compute_destination: fills DestinationRect, the scales, SmoothScaling and
// BarMode from a frame size, a window size and the full-screen mode (0, 1, 2) and smoothing flag.
void compute_destination_for(int32_t fw, int32_t fh, int32_t ww, int32_t wh, int32_t full_screen_mode,
                             int32_t full_screen_smooth);

// A rectangle of frame pixels (inclusive corners) in window pixels.
WindowRect map_to_window(int32_t x1, int32_t y1, int32_t x2, int32_t y2);

// Bars for BarMode, as two frame-coordinate rectangles (valid only when BarMode != 0).
void bar_rectangles(WindowRect* first, WindowRect* second);
// The same bars in window pixels as they are drawn: mapped, and stopped at the picture's edge.
void bar_window_rectangles(WindowRect* first, WindowRect* second);
