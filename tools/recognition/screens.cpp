#include "tools/recognition/screens.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>

#include "runtime/screen/fonts.h"

namespace {

constexpr int32_t CellWidth = 8;
constexpr int32_t CellHeight = 16;
constexpr int32_t Columns = 80;
constexpr int32_t Rows = 25;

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

constexpr uint8_t Unjudged = 0xFF;  // a frame pixel that may be anything (the cursor's row)

// Scaled, the renderer's quad samples from this far inside the frame's outer pixels (in frame
// pixels), so that no texel beyond the edge bleeds in.
constexpr double TexelInset = 0.01;
// A window pixel whose sample falls this near a texel's edge may show the texel on the other side:
// a GPU resolves texture coordinates to 1/256 of a texel or finer, and interpolates in floats.
constexpr double TexelEdgeSlack = 1.0 / 64;

// Where a frame pixel is in the picture read, along one axis.
constexpr int32_t NotRead = -1;   // the window pixel that shows it was not read, or is beyond the window
constexpr int32_t NotShown = -2;  // scaled down, no window pixel shows it

// ---- The screens as frames of expected colours ----------------------------------------------------

struct TextSpan {
  int32_t row, column, length;
};

struct Expectation {
  std::vector<uint8_t> colour = std::vector<uint8_t>(static_cast<size_t>(ScreenWidth) * ScreenHeight, Unjudged);
  std::vector<TextSpan> texts;  // judged first, and each must show its first characters
  bool possible = true;         // false for a text that cannot stand where it should (too long)

  void black_rows(int32_t first, int32_t last) {
    std::fill(colour.begin() + static_cast<std::ptrdiff_t>(first - 1) * CellHeight * ScreenWidth,
              colour.begin() + static_cast<std::ptrdiff_t>(last) * CellHeight * ScreenWidth, uint8_t{0});
  }
  void text(int32_t row, int32_t column, std::string_view text, int32_t ink) {
    if (text.empty() || column - 1 + static_cast<int32_t>(text.size()) > Columns) {
      possible = false;
      return;
    }
    texts.push_back({row, column, static_cast<int32_t>(text.size())});
    for (size_t i = 0; i < text.size(); ++i) {
      const uint8_t* glyph = &PackedGlyphs8x16[static_cast<uint8_t>(text[i]) * CellHeight];
      const int32_t left = (column - 1 + static_cast<int32_t>(i)) * CellWidth;
      for (int32_t y = 0; y < CellHeight; ++y)
        for (int32_t x = 0; x < CellWidth; ++x)
          colour[static_cast<size_t>((row - 1) * CellHeight + y) * ScreenWidth + left + x] =
              (glyph[y] & (0x80 >> x)) != 0 ? static_cast<uint8_t>(ink) : uint8_t{0};
    }
  }
};

// Rows 1 to 8: blank but for the three lines. The cursor may stand below.
const Expectation& title_screen() {
  static const Expectation title = [] {
    Expectation e;
    e.black_rows(1, TitleRow + 2);
    for (int32_t i = 0; i < 3; ++i) e.text(TitleRow + i, TextColumn, TitleLines[i], TitleColours[i]);
    return e;
  }();
  return title;
}

// Rows 1 to 7: blank but for the result line. The cursor may stand on row 8.
Expectation result_screen(std::string_view line, bool prompt) {
  Expectation e;
  e.black_rows(1, ResultRow);
  e.text(ResultRow, TextColumn, line, ResultColour);
  if (!prompt) {
    e.black_rows(ResultRow + 2, Rows);
  } else {
    // The cursor may stand after the prompt.
    e.black_rows(ResultRow + 2, PromptRow - 1);
    e.text(PromptRow, 1, PromptText, ResultColour);
  }
  return e;
}

// ---- Pixels ---------------------------------------------------------------------------------------

struct Channel {
  uint32_t mask = 0;
  int32_t shift = 0;
  uint32_t max = 0;  // the channel's largest value, shifted down
};

Channel channel_of(uint32_t mask) {
  Channel c;
  c.mask = mask;
  c.shift = mask == 0 ? 0 : std::countr_zero(mask);
  c.max = mask >> c.shift;
  return c;
}

bool one_run(uint32_t mask) {
  if (mask == 0) return false;
  const uint32_t shifted = mask >> std::countr_zero(mask);
  return (shifted & (shifted + 1)) == 0 && std::popcount(shifted) <= 16;
}

// Where frame pixel i falls in the window under a placement: the window pixel whose centre lies
// nearest the frame pixel's centre (the one least mixed with its neighbours under smoothing).
int64_t window_at(int32_t start, int32_t size, int32_t frame_size, int32_t i) {
  return start + (int64_t{2} * i + 1) * size / (int64_t{2} * frame_size);
}

// Scaled down along an axis, where the renderer samples the frame for window pixel w of the
// placement (counted from its start): the quad spans the placement's pixels with texture
// coordinates from TexelInset to frame_size - TexelInset, and a window pixel shows the texel its
// centre's coordinate falls in.
double sample_at(int32_t w, int32_t size, int32_t frame_size) {
  return TexelInset + (w + 0.5) * ((frame_size - 2 * TexelInset) / size);
}
int32_t texel_at(double sample, int32_t frame_size) {
  return std::clamp(static_cast<int32_t>(sample), 0, frame_size - 1);
}

// One axis of a placement: for each frame pixel, the window pixel (counted from the part read)
// that shows it, NotRead or NotShown, and the frame pixel that window pixel may show instead
// (-1 for none).
struct Axis {
  std::array<int32_t, ScreenWidth> window{};
  std::array<int32_t, ScreenWidth> neighbour{};
};

// At the frame's size or larger, each frame pixel is judged at the window pixel nearest its centre
// (every one of them is shown there). Smaller, the window cannot show every frame pixel: each
// window pixel is judged as the frame pixel the renderer's nearest sampling puts there.
Axis axis_of(int32_t start, int32_t size, int32_t frame_size, int32_t read_first, int32_t read_count,
             int32_t window_size) {
  Axis axis;
  axis.neighbour.fill(-1);
  const auto read_at = [&](int64_t w) {
    return w >= read_first && w < int64_t{read_first} + read_count && w < window_size
               ? static_cast<int32_t>(w - read_first)
               : NotRead;
  };
  if (size >= frame_size) {
    for (int32_t i = 0; i < frame_size; ++i) axis.window[i] = read_at(window_at(start, size, frame_size, i));
    return axis;
  }
  axis.window.fill(NotShown);
  for (int32_t w = 0; w < size; ++w) {
    const double u = sample_at(w, size, frame_size);
    const int32_t i = texel_at(u, frame_size);
    axis.window[i] = read_at(int64_t{start} + w);
    const double edge = u - i;
    const int32_t other = edge < TexelEdgeSlack ? i - 1 : edge > 1 - TexelEdgeSlack ? i + 1 : -1;
    if (other >= 0 && other < frame_size) axis.neighbour[i] = other;
  }
  return axis;
}

// For the picture of the frame: the window pixel each frame pixel is taken from. At the frame's
// size or larger, the one nearest its centre; scaled down, the one that shows it, and for a frame
// pixel no window pixel shows, the one that shows the frame pixel before it (the window's own
// pixels, each standing for the frame pixels it covers).
std::vector<int64_t> picture_axis(int32_t start, int32_t size, int32_t frame_size) {
  std::vector<int64_t> at(static_cast<size_t>(frame_size), -1);
  if (size >= frame_size) {
    for (int32_t i = 0; i < frame_size; ++i) at[i] = window_at(start, size, frame_size, i);
    return at;
  }
  for (int32_t w = 0; w < size; ++w) at[texel_at(sample_at(w, size, frame_size), frame_size)] = int64_t{start} + w;
  int64_t last = start;
  for (int64_t& w : at) {
    if (w < 0) w = last;
    last = w;
  }
  return at;
}

// One picture under one placement: where each frame pixel is sampled, and how it is judged.
class FrameView {
 public:
  FrameView(const WindowPicture& picture, const FramePlacement& placement)
      : picture_(picture), placement_(placement) {
    valid_ = readable_format(picture.format) && picture.width >= 0 && picture.height >= 0 &&
             picture.pixels.size() == static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) &&
             placement.width > 0 && placement.height > 0;
    if (!valid_) return;
    channels_ = {channel_of(picture.format.red_mask), channel_of(picture.format.green_mask),
                 channel_of(picture.format.blue_mask)};
    columns_ = axis_of(placement.x, placement.width, ScreenWidth, picture.left, picture.width,
                       picture.window_width);
    rows_ = axis_of(placement.y, placement.height, ScreenHeight, picture.top, picture.height,
                    picture.window_height);
    for (int32_t colour = 0; colour < 16; ++colour) {
      const uint32_t rgb = default_palette_entry(colour);
      for (int c = 0; c < 3; ++c) {
        const uint32_t level = (rgb >> (16 - 8 * c)) & 0xFF;
        level_[colour][c] = static_cast<float>(level);
        value_[colour][c] = (level * channels_[c].max + 127) / 255;
      }
    }
  }

  bool valid() const { return valid_; }
  // A window pixel that was read shows the frame pixel.
  bool seen(int32_t x, int32_t y) const { return columns_.window[x] >= 0 && rows_.window[y] >= 0; }
  // The window shows the frame pixel, but that part of it was not read.
  bool missed(int32_t x, int32_t y) const {
    const int32_t column = columns_.window[x], row = rows_.window[y];
    return (column == NotRead && row != NotShown) || (row == NotRead && column != NotShown);
  }

  // Scaled down, a window pixel whose sample lies at a texel's edge may show the frame pixel on
  // the other side: true when the pixel that judges (x, y) passes as one of those.
  template <typename Judge>
  bool neighbour_passes(const Expectation& expected, int32_t x, int32_t y, Judge judge) const {
    const int32_t nx = columns_.neighbour[x], ny = rows_.neighbour[y];
    const int32_t others[3][2] = {{nx, y}, {x, ny}, {nx, ny}};
    for (const auto& other : others) {
      if (other[0] < 0 || other[1] < 0) continue;
      const uint8_t colour = expected.colour[static_cast<size_t>(other[1]) * ScreenWidth + other[0]];
      if (colour == Unjudged || judge(x, y, colour)) return true;
    }
    return false;
  }

  // The frame pixel's sample is the palette's colour (each frame pixel drawn whole: 1:1, or
  // scaled to the nearest).
  bool is(int32_t x, int32_t y, int32_t colour) const {
    const uint32_t pixel = sample(x, y);
    for (int c = 0; c < 3; ++c) {
      const Channel& channel = channels_[c];
      const uint32_t value = (pixel & channel.mask) >> channel.shift;
      const uint32_t step = channel.max == 0xFF ? 0 : 1;
      const uint32_t want = value_[colour][c];
      if (value + step < want || value > want + step) return false;
    }
    return true;
  }

  // The frame pixel's sample is what bilinear filtering makes of the four frame pixels around it;
  // true too when one of them is not judged, or the sample lies beyond the frame's edge.
  bool is_smoothed(int32_t x, int32_t y, const Expectation& expected) const {
    const int64_t wx = columns_.window[x] + picture_.left, wy = rows_.window[y] + picture_.top;
    const float u = (static_cast<float>(wx - placement_.x) + 0.5f) * ScreenWidth / placement_.width - 0.5f;
    const float v = (static_cast<float>(wy - placement_.y) + 0.5f) * ScreenHeight / placement_.height - 0.5f;
    const int32_t x0 = static_cast<int32_t>(std::floor(u)), y0 = static_cast<int32_t>(std::floor(v));
    const float a = u - static_cast<float>(x0), b = v - static_cast<float>(y0);
    const auto colour_at = [&](int32_t fx, int32_t fy) {
      fx = std::clamp(fx, 0, ScreenWidth - 1);
      fy = std::clamp(fy, 0, ScreenHeight - 1);
      return expected.colour[static_cast<size_t>(fy) * ScreenWidth + fx];
    };
    const uint8_t around[4] = {colour_at(x0, y0), colour_at(x0 + 1, y0), colour_at(x0, y0 + 1),
                               colour_at(x0 + 1, y0 + 1)};
    for (uint8_t colour : around)
      if (colour == Unjudged) return true;
    const float weight[4] = {(1 - a) * (1 - b), a * (1 - b), (1 - a) * b, a * b};
    const uint32_t pixel = sample(x, y);
    for (int c = 0; c < 3; ++c) {
      const Channel& channel = channels_[c];
      float level = 0;
      for (int i = 0; i < 4; ++i) level += weight[i] * level_[around[i]][c];
      const float want = level * static_cast<float>(channel.max) / 255.0f;
      const float slack = 1.0f + SmoothingSlack * static_cast<float>(channel.max) / 255.0f;
      const float value = static_cast<float>((pixel & channel.mask) >> channel.shift);
      if (std::fabs(value - want) > slack) return false;
    }
    return true;
  }

 private:
  uint32_t sample(int32_t x, int32_t y) const {
    return picture_.pixels[static_cast<size_t>(rows_.window[y]) * picture_.width + columns_.window[x]];
  }

  const WindowPicture& picture_;
  FramePlacement placement_;
  bool valid_ = false;
  std::array<Channel, 3> channels_{};
  Axis columns_, rows_;
  float level_[16][3] = {};
  uint32_t value_[16][3] = {};
};

// Every judged frame pixel of the rows that was read passes `judge`.
template <typename Judge>
bool rows_pass(const FrameView& frame, const Expectation& expected, int32_t first_row, int32_t last_row,
               Judge judge) {
  for (int32_t y = (first_row - 1) * CellHeight; y < last_row * CellHeight; ++y)
    for (int32_t x = 0; x < ScreenWidth; ++x) {
      const uint8_t colour = expected.colour[static_cast<size_t>(y) * ScreenWidth + x];
      if (colour == Unjudged || !frame.seen(x, y) || judge(x, y, colour)) continue;
      if (!frame.neighbour_passes(expected, x, y, judge)) return false;
    }
  return true;
}

template <typename Judge>
bool screen_passes(const FrameView& frame, const Expectation& expected, Judge judge) {
  // The texts' rows first: a screen that is not this one fails there at once.
  for (const TextSpan& text : expected.texts)
    if (!rows_pass(frame, expected, text.row, text.row, judge)) return false;
  return rows_pass(frame, expected, 1, Rows, judge);
}

bool shows(const WindowPicture& picture, const FramePlacement& placement, const Expectation& expected) {
  if (!expected.possible) return false;
  const FrameView frame(picture, placement);
  if (!frame.valid()) return false;
  // Each text's first characters read whole, and some of their ink shown (a window scaled down to
  // a few pixels shows none, and black alone would pass).
  for (const TextSpan& text : expected.texts) {
    const int32_t shown = std::min(text.length, MinimumShownCharacters);
    bool ink = false;
    for (int32_t y = (text.row - 1) * CellHeight; y < text.row * CellHeight; ++y)
      for (int32_t x = (text.column - 1) * CellWidth; x < (text.column - 1 + shown) * CellWidth; ++x) {
        if (frame.missed(x, y)) return false;
        ink |= frame.seen(x, y) && expected.colour[static_cast<size_t>(y) * ScreenWidth + x] != 0;
      }
    if (!ink) return false;
  }
  if (screen_passes(frame, expected, [&](int32_t x, int32_t y, uint8_t colour) { return frame.is(x, y, colour); }))
    return true;
  return placement.scaled() && screen_passes(frame, expected, [&](int32_t x, int32_t y, uint8_t) {
           return frame.is_smoothed(x, y, expected);
         });
}

WindowPicture window_picture_of(const Picture& picture) {
  WindowPicture window;
  window.window_width = std::max(ScreenWidth, picture.width);
  window.window_height = std::max(ScreenHeight, picture.height);
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgb.size() != static_cast<size_t>(picture.width) * picture.height * 3)
    return window;
  window.width = picture.width;
  window.height = picture.height;
  window.pixels.resize(static_cast<size_t>(picture.width) * picture.height);
  for (size_t i = 0; i < window.pixels.size(); ++i) {
    const uint8_t* p = &picture.rgb[i * 3];
    window.pixels[i] = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
  return window;
}

}  // namespace

bool readable_format(const PixelFormat& format) {
  return one_run(format.red_mask) && one_run(format.green_mask) && one_run(format.blue_mask) &&
         (format.red_mask & format.green_mask) == 0 && (format.red_mask & format.blue_mask) == 0 &&
         (format.green_mask & format.blue_mask) == 0;
}

// As the renderer places the frame (runtime/display/renderer_placement.cpp), in the same float
// arithmetic, so that the rounding agrees to the pixel.
std::vector<FramePlacement> frame_placements(int32_t window_width, int32_t window_height) {
  std::vector<FramePlacement> placements;
  const auto add = [&](const FramePlacement& p) {
    if (std::find(placements.begin(), placements.end(), p) == placements.end()) placements.push_back(p);
  };
  const bool sized = window_width > 0 && window_height > 0;
  const FramePlacement stretched{0, 0, window_width, window_height};
  FramePlacement kept = stretched;
  if (sized) {
    const float a = static_cast<float>(window_width) / static_cast<float>(window_height);
    const float f = static_cast<float>(ScreenWidth) / static_cast<float>(ScreenHeight);
    if (a > f) {
      const int32_t w = static_cast<int32_t>(static_cast<float>(window_height) * f);
      kept = FramePlacement{window_width / 2 - w / 2, 0, w, window_height};
    } else if (a < f) {
      const int32_t h = static_cast<int32_t>(static_cast<float>(window_width) / f);
      kept = FramePlacement{0, window_height / 2 - h / 2, window_width, h};
    }
  }
  // The window's own drawing first: scaled down with its aspect when smaller than the frame on
  // either side, else 1:1. The 1:1 placement stays a candidate in a smaller window: a picture
  // drawn before the window shrank shows there until the next presentation.
  if (sized && (window_width < ScreenWidth || window_height < ScreenHeight)) add(kept);
  add(FramePlacement{});
  if (!sized || (window_width == ScreenWidth && window_height == ScreenHeight)) return placements;
  add(stretched);
  add(kept);
  return placements;
}

int32_t window_rows_for(const FramePlacement& placement, int32_t rows, int32_t window_height) {
  const int32_t frame_rows = std::clamp(rows, 0, Rows) * CellHeight;
  if (frame_rows == 0) return 0;
  // Down to the row sampled for the last frame pixel row, and the one below it that smoothing mixes in.
  const int64_t last = window_at(placement.y, placement.height, ScreenHeight, frame_rows - 1) +
                       (placement.scaled() ? 1 : 0);
  return static_cast<int32_t>(std::clamp<int64_t>(last + 1, 0, window_height));
}

bool shows_title(const WindowPicture& picture, const FramePlacement& placement) {
  return shows(picture, placement, title_screen());
}

bool shows_result(const WindowPicture& picture, const FramePlacement& placement, std::string_view line) {
  return shows(picture, placement, result_screen(line, false));
}

bool shows_prompt(const WindowPicture& picture, const FramePlacement& placement, std::string_view line) {
  return shows(picture, placement, result_screen(line, true));
}

Picture frame_picture(const WindowPicture& picture, const FramePlacement& placement) {
  Picture out;
  const FrameView frame(picture, placement);
  if (!frame.valid()) return out;
  const std::vector<int64_t> columns = picture_axis(placement.x, placement.width, ScreenWidth);
  const std::vector<int64_t> rows = picture_axis(placement.y, placement.height, ScreenHeight);
  // The frame's columns and rows that fall inside the window (all of them unless it crops them).
  int32_t width = 0, height = 0;
  while (width < ScreenWidth && columns[width] < picture.window_width) ++width;
  while (height < ScreenHeight && rows[height] < picture.window_height) ++height;
  bool any = false;
  for (int32_t y = 0; y < height && !any; ++y)
    for (int32_t x = 0; x < width && !any; ++x) any = frame.seen(x, y);
  if (!any) return out;
  out.width = width;
  out.height = height;
  out.rgb.assign(static_cast<size_t>(width) * height * 3, 0);
  const Channel channels[3] = {channel_of(picture.format.red_mask), channel_of(picture.format.green_mask),
                               channel_of(picture.format.blue_mask)};
  for (int32_t y = 0; y < height; ++y) {
    const int64_t wy = rows[y] - picture.top;
    if (wy < 0 || wy >= picture.height) continue;
    for (int32_t x = 0; x < width; ++x) {
      const int64_t wx = columns[x] - picture.left;
      if (wx < 0 || wx >= picture.width) continue;
      const uint32_t pixel = picture.pixels[static_cast<size_t>(wy) * picture.width + static_cast<size_t>(wx)];
      uint8_t* rgb = &out.rgb[(static_cast<size_t>(y) * width + x) * 3];
      for (int c = 0; c < 3; ++c) {
        const uint32_t value = (pixel & channels[c].mask) >> channels[c].shift;
        rgb[c] = static_cast<uint8_t>((value * 255 + channels[c].max / 2) / channels[c].max);
      }
    }
  }
  return out;
}

bool shows_title(const Picture& picture) { return shows_title(window_picture_of(picture), FramePlacement{}); }

bool shows_result(const Picture& picture, std::string_view line) {
  return shows_result(window_picture_of(picture), FramePlacement{}, line);
}

bool shows_prompt(const Picture& picture, std::string_view line) {
  return shows_prompt(window_picture_of(picture), FramePlacement{}, line);
}
