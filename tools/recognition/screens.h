// What the program's window shows: the title, the result and the final prompt.
//
// Threads: any; plain functions over plain records.
//
// Invariants: a picture too small for what a check looks at shows none of the screens.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The driver learns where a run stands from the program's own screens, each recognised to the
// pixel from the font and the palette: a window not drawn yet (a compositor's uniform grey), a
// covered one or another program's window is none of them. The picture is the window's top-left
// corner, 640 pixels wide, cells of 8 x 16.
constexpr int32_t ScreenWidth = 640;
constexpr int32_t ScreenHeight = 400;

struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes, rows top to bottom
};

// The title screen: its three lines on rows 6 to 8 from column 23, in colours 2, 3 and 5, and
// nothing else on rows 1 to 8 (the cursor may stand below). Needs the top 128 rows.
bool shows_title(const Picture& picture);
// The result screen: `line` (the result line as the program wrote it to standard output) on row 7
// from column 23 in colour 2, rows 1 to 6 and 9 to 25 blank (the cursor may stand on row 8).
bool shows_result(const Picture& picture, std::string_view line);
// The final prompt under the result: the result as above, "Press any key to continue" in colour 2
// from column 1 of row 25, and rows 9 to 24 blank (the cursor may stand after the prompt).
bool shows_prompt(const Picture& picture, std::string_view line);
