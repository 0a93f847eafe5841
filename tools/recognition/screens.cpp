#include "tools/recognition/screens.h"

#include "runtime/screen/fonts.h"

namespace {

constexpr int32_t CellWidth = 8;
constexpr int32_t CellHeight = 16;
constexpr int32_t Columns = 80;

// The program's own texts, as it prints them (a unit test holds them to the program's constants).
constexpr std::string_view TitleLines[] = {"Quorvane 3.0", "    Video text benchmark",
                                           "Press any key to start timing"};
constexpr int32_t TitleColours[] = {2, 3, 5};
constexpr int32_t TitleRow = 6;
constexpr int32_t TextColumn = 23;
constexpr int32_t ResultRow = 7;
constexpr int32_t ResultColour = 2;
constexpr std::string_view PromptText = "Press any key to continue";
constexpr int32_t PromptRow = 25;

uint32_t rgb_at(const Picture& picture, int32_t x, int32_t y) {
  const uint8_t* p = &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3];
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

bool holds_rows(const Picture& picture, int32_t last_row) {
  return picture.width >= ScreenWidth && picture.height >= last_row * CellHeight &&
         picture.rgb.size() == static_cast<size_t>(picture.width) * picture.height * 3;
}

// Every pixel of the cells from (row, column) on (1-based) as the 8 x 16 font draws `text` in the
// palette's `colour` on black.
bool text_at(const Picture& picture, int32_t row, int32_t column, std::string_view text,
             int32_t colour) {
  if (column - 1 + static_cast<int32_t>(text.size()) > Columns || !holds_rows(picture, row)) return false;
  const uint32_t ink = default_palette_entry(colour) & 0xFFFFFF;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t* glyph = &PackedGlyphs8x16[static_cast<uint8_t>(text[i]) * CellHeight];
    const int32_t left = (column - 1 + static_cast<int32_t>(i)) * CellWidth;
    for (int32_t y = 0; y < CellHeight; ++y)
      for (int32_t x = 0; x < CellWidth; ++x) {
        const bool lit = (glyph[y] & (0x80 >> x)) != 0;
        if (rgb_at(picture, left + x, (row - 1) * CellHeight + y) != (lit ? ink : 0)) return false;
      }
  }
  return true;
}

// Every pixel of a rectangle of cells (1-based, inclusive) black; an empty rectangle is blank.
bool blank(const Picture& picture, int32_t first_row, int32_t last_row, int32_t first_column,
           int32_t last_column) {
  if (first_row > last_row || first_column > last_column) return true;
  if (!holds_rows(picture, last_row)) return false;
  for (int32_t y = (first_row - 1) * CellHeight; y < last_row * CellHeight; ++y)
    for (int32_t x = (first_column - 1) * CellWidth; x < last_column * CellWidth; ++x)
      if (rgb_at(picture, x, y) != 0) return false;
  return true;
}

// A line of text and nothing else on its row.
bool only_text_on_row(const Picture& picture, int32_t row, int32_t column, std::string_view text,
                      int32_t colour) {
  const int32_t end = column + static_cast<int32_t>(text.size());
  return text_at(picture, row, column, text, colour) && blank(picture, row, row, 1, column - 1) &&
         blank(picture, row, row, end, Columns);
}

bool result_above(const Picture& picture, std::string_view line) {
  return !line.empty() && blank(picture, 1, ResultRow - 1, 1, Columns) &&
         only_text_on_row(picture, ResultRow, TextColumn, line, ResultColour);
}

}  // namespace

bool shows_title(const Picture& picture) {
  if (!blank(picture, 1, TitleRow - 1, 1, Columns)) return false;
  for (int32_t i = 0; i < 3; ++i)
    if (!only_text_on_row(picture, TitleRow + i, TextColumn, TitleLines[i], TitleColours[i])) return false;
  return true;
}

bool shows_result(const Picture& picture, std::string_view line) {
  return result_above(picture, line) && blank(picture, ResultRow + 2, 25, 1, Columns);
}

bool shows_prompt(const Picture& picture, std::string_view line) {
  return result_above(picture, line) && blank(picture, ResultRow + 2, PromptRow - 1, 1, Columns) &&
         text_at(picture, PromptRow, 1, PromptText, ResultColour);
}
