// What the program's window shows, read from the window as the X server holds it: in the window's
// own pixel format (any TrueColor depth: 15, 16, 24, 30 bits), wherever and at whatever scale the
// program put its 640 x 400 frame, and from the part of the window that could be read.
//
// The driver learns where a run stands from the program's own screens, each recognised from the
// font and the palette: a window not drawn yet (a compositor's uniform grey), the loop's characters
// or another program's window is none of them.
//
// Where the frame is: the renderer draws it 1:1 at the window's top-left corner while it is a
// window of at least the frame's size (maximised, tiled), scaled down whole with its aspect kept,
// centred between black bars and never smoothed in a window smaller than the frame on either side,
// and in full screen either stretched over the whole window or with its aspect kept, centred
// between black bars, both optionally smoothed. frame_placements lists those places for a window's
// size, with the renderer's own arithmetic (a unit test holds the two equal), and each check tries
// one of them.
//
// How a pixel is judged: each screen is a frame of expected colours (black, or the palette's ink
// of a glyph's lit pixel), converted into the visual's channels; the parts of a screen that may
// change (the cursor's row) are not judged. Along an axis where the placement is at least the
// frame's size, each frame pixel is sampled at the window pixel whose centre lies nearest its own.
// Along an axis where it is smaller, the window cannot show every frame pixel: each window pixel
// is judged as the frame pixel that the renderer's nearest sampling puts there (its textured
// quad's coordinates, each pixel's centre), or as the frame pixel beside it where the sample falls
// within TexelEdgeSlack of the texels' edge (how finely a GPU resolves that is its own choice).
// 1:1, or scaled without smoothing, that pixel must be the frame pixel's colour, to within one
// step of a channel narrower or wider than 8 bits (how a driver rounds 8-bit colours into 5 or 10
// bits is its own choice) and exactly in an 8-bit channel. Scaled and smoothed, it must be the mix
// of the four frame pixels around it that bilinear filtering makes, to within SmoothingSlack of 255
// and a channel's step.
//
// What must be seen: every pixel that was read must match; the part not read (a 1:1 picture is
// cropped by the window, or part of it could not be read) is not judged, but each text must show
// at least its first MinimumShownCharacters characters whole, some of their ink among them. So a
// 1:1 picture cropped to 341 pixels still shows the title; where the bottom row is cut off, the
// final prompt cannot be told from the result screen and reads as the result screen.
//
// Threads: single-threaded; plain functions over plain records.
//
// Invariants:
// - A WindowPicture's pixels hold width * height values; a picture whose size and pixels disagree,
//   or whose format is not readable_format, shows nothing.
// - The first of frame_placements is always the window's own drawing: 1:1 in a window at least the
//   frame's size, scaled down with its aspect kept in a smaller one.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

constexpr int32_t ScreenWidth = 640;   // the frame the program draws, in pixels
constexpr int32_t ScreenHeight = 400;
constexpr int32_t MinimumShownCharacters = 8;
constexpr int32_t SmoothingSlack = 6;  // what a filter's rounding of its weights may add, of 255

// A TrueColor visual's channels: each mask one run of set bits.
struct PixelFormat {
  uint32_t red_mask = 0xFF0000;
  uint32_t green_mask = 0x00FF00;
  uint32_t blue_mask = 0x0000FF;
};

// Each mask one run of 1 to 16 set bits, no two overlapping.
bool readable_format(const PixelFormat& format);

// A rectangle of the window as read from the server.
struct WindowPicture {
  int32_t window_width = 0;  // the whole window
  int32_t window_height = 0;
  int32_t left = 0;          // the part read, in window pixels
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  PixelFormat format;
  std::vector<uint32_t> pixels;  // width * height values as the visual holds them, rows top to bottom
};

// The window pixels the frame covers.
struct FramePlacement {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = ScreenWidth;
  int32_t height = ScreenHeight;
  bool operator==(const FramePlacement&) const = default;
  bool scaled() const { return width != ScreenWidth || height != ScreenHeight; }
};

// Where the frame may be in a window of this size: the window's own drawing first (1:1 at the
// top-left corner, or scaled down with its aspect kept in a window smaller than the frame), then
// 1:1 if that was not first, and, when the window is not the frame's size, stretched over it and
// aspect-kept (no place twice).
std::vector<FramePlacement> frame_placements(int32_t window_width, int32_t window_height);

// How many of the window's rows, from its top, hold the frame's text rows 1 to `rows` under a
// placement (at most the window's height).
int32_t window_rows_for(const FramePlacement& placement, int32_t rows, int32_t window_height);

// The title screen: its three lines on rows 6 to 8 from column 23, in colours 2, 3 and 5, and
// nothing else on rows 1 to 8 (the cursor may stand below). Needs the top 8 rows.
bool shows_title(const WindowPicture& picture, const FramePlacement& placement);
// The result screen: `line` (the result line as the program wrote it) on row 7 from column 23 in
// colour 2, rows 1 to 6 and 9 to 25 blank (the cursor may stand on row 8).
bool shows_result(const WindowPicture& picture, const FramePlacement& placement, std::string_view line);
// The final prompt under the result: the result as above, "Press any key to continue" in colour 2
// from column 1 of row 25, and rows 9 to 24 blank (the cursor may stand after the prompt).
bool shows_prompt(const WindowPicture& picture, const FramePlacement& placement, std::string_view line);

// The frame as the picture shows it under a placement, 8 bits a channel: one pixel for each frame
// pixel, ScreenWidth x ScreenHeight, or less where the window crops the frame on the right or
// below. Scaled down, each window pixel stands for the frame pixels it covers (the one it shows
// and those no window pixel shows after it). A frame pixel that was not read is black. Empty
// (0 x 0) when nothing of it was read.
struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes, rows top to bottom
};
Picture frame_picture(const WindowPicture& picture, const FramePlacement& placement);

// The same checks on an 8-bit RGB picture of a window of the frame's size, read from its top-left
// corner (its rows from the top: a picture of 8 rows is enough for the title).
bool shows_title(const Picture& picture);
bool shows_result(const Picture& picture, std::string_view line);
bool shows_prompt(const Picture& picture, std::string_view line);
