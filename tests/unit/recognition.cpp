// The program's screens recognised in its window at every depth and every place and scale the
// renderer draws its frame at: pictures drawn here from the font and the palette, placed and
// scaled as the renderer does (nearest or smoothed), converted into a visual's pixel format, then
// read back; and the same pictures spoiled, which must not pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "program/program.h"
#include "runtime/display/renderer_placement.h"
#include "runtime/display/window.h"
#include "runtime/screen/fonts.h"
#include "tools/recognition/screens.h"

namespace {

constexpr std::string_view ResultText = "Result:  5.493164E-02";
constexpr std::string_view PromptLine = "Press any key to continue";

// A frame of palette colours, 640 x 400.
struct Frame {
  std::vector<uint8_t> colour = std::vector<uint8_t>(static_cast<size_t>(ScreenWidth) * ScreenHeight, 0);
  Frame& text(int row, int column, std::string_view text, int ink) {
    for (size_t i = 0; i < text.size(); ++i)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x)
          if (PackedGlyphs8x16[static_cast<uint8_t>(text[i]) * 16 + y] & (0x80 >> x))
            set((column - 1 + static_cast<int>(i)) * 8 + x, (row - 1) * 16 + y, ink);
    return *this;
  }
  Frame& set(int x, int y, int ink) {
    colour[static_cast<size_t>(y) * ScreenWidth + x] = static_cast<uint8_t>(ink);
    return *this;
  }
  Frame& title() { return text(6, 23, TitleLine1, 2).text(7, 23, TitleLine2, 3).text(8, 23, TitleLine3, 5); }
  Frame& result() { return text(7, 23, ResultText, 2); }
  Frame& prompt() { return result().text(25, 1, PromptLine, 2); }
  // One lit pixel of the first glyph of a row's text turned off.
  Frame& spoil(int row, int column, char first) {
    int lit = 0;
    while (!(PackedGlyphs8x16[static_cast<uint8_t>(first) * 16 + lit / 8] & (0x80 >> lit % 8))) ++lit;
    return set((column - 1) * 8 + lit % 8, (row - 1) * 16 + lit / 8, 0);
  }
};

// A visual: each channel's width in bits and where it starts.
struct Format {
  const char* name;
  int bits[3];
  int shift[3];
  PixelFormat masks() const {
    PixelFormat f;
    f.red_mask = ((1u << bits[0]) - 1) << shift[0];
    f.green_mask = ((1u << bits[1]) - 1) << shift[1];
    f.blue_mask = ((1u << bits[2]) - 1) << shift[2];
    return f;
  }
};
constexpr Format Depth24{"24-bit", {8, 8, 8}, {16, 8, 0}};
constexpr Format Depth24Bgr{"24-bit, blue high", {8, 8, 8}, {0, 8, 16}};
constexpr Format Depth16{"16-bit", {5, 6, 5}, {11, 5, 0}};
constexpr Format Depth15{"15-bit", {5, 5, 5}, {10, 5, 0}};
constexpr Format Depth30{"30-bit", {10, 10, 10}, {20, 10, 0}};

// How a driver turns 8-bit colours into narrower channels: rounded (Mesa's) or cut.
enum class Rounding { nearest, truncate };

// Where and how the frame is drawn in the window.
struct Drawing {
  int32_t window_width, window_height;
  FramePlacement placement;
  bool smooth;
  double texel_error = 0;  // what a GPU's rounding adds to each sample's texture coordinate, in texels
};

// The frame drawn into a window as the renderer's textured quad does it: each window pixel's centre
// mapped into the frame, nearest texel or the four around it mixed (clamped at the edge); black
// outside the frame. Scaled, the quad's texture coordinates stop 0.01 texel inside the frame's
// outer pixels. Then each 8-bit channel converted into the format.
WindowPicture draw(const Frame& frame, const Drawing& d, const Format& format, Rounding rounding) {
  WindowPicture picture;
  picture.window_width = picture.width = d.window_width;
  picture.window_height = picture.height = d.window_height;
  picture.format = format.masks();
  picture.pixels.assign(static_cast<size_t>(d.window_width) * d.window_height, 0);
  double palette[16][3];
  for (int colour = 0; colour < 16; ++colour)
    for (int c = 0; c < 3; ++c) palette[colour][c] = (default_palette_entry(colour) >> (16 - 8 * c)) & 0xFF;
  // Along each axis, the frame pixel a window pixel's centre falls in and, smoothed, the two it
  // lies between with the second one's weight.
  struct Tap {
    int first, second;
    double weight;
  };
  const auto taps = [&](int start, int size, int frame_size, int window_size) {
    std::vector<Tap> t(static_cast<size_t>(window_size), Tap{-1, -1, 0});
    const double inset = d.placement.scaled() ? 0.01 : 0.0;
    for (int w = std::max(start, 0); w < std::min(start + size, window_size); ++w) {
      const double u = inset + (w + 0.5 - start) * (frame_size - 2 * inset) / size + d.texel_error;
      if (!d.smooth) {
        const int texel = std::clamp(static_cast<int>(std::floor(u)), 0, frame_size - 1);
        t[w] = Tap{texel, texel, 0};
        continue;
      }
      const int low = static_cast<int>(std::floor(u - 0.5));
      t[w] = Tap{std::clamp(low, 0, frame_size - 1), std::clamp(low + 1, 0, frame_size - 1), u - 0.5 - low};
    }
    return t;
  };
  const FramePlacement& p = d.placement;
  const std::vector<Tap> xs = taps(p.x, p.width, ScreenWidth, d.window_width);
  const std::vector<Tap> ys = taps(p.y, p.height, ScreenHeight, d.window_height);
  const auto colour_at = [&](int x, int y) { return frame.colour[static_cast<size_t>(y) * ScreenWidth + x]; };
  for (int wy = 0; wy < d.window_height; ++wy) {
    const Tap& ty = ys[wy];
    if (ty.first < 0) continue;
    for (int wx = 0; wx < d.window_width; ++wx) {
      const Tap& tx = xs[wx];
      if (tx.first < 0) continue;
      const double* c00 = palette[colour_at(tx.first, ty.first)];
      const double* c10 = palette[colour_at(tx.second, ty.first)];
      const double* c01 = palette[colour_at(tx.first, ty.second)];
      const double* c11 = palette[colour_at(tx.second, ty.second)];
      const double a = tx.weight, b = ty.weight;
      uint32_t pixel = 0;
      for (int c = 0; c < 3; ++c) {
        const double level = (1 - a) * (1 - b) * c00[c] + a * (1 - b) * c10[c] + (1 - a) * b * c01[c] + a * b * c11[c];
        const double scaled = level * ((1u << format.bits[c]) - 1) / 255.0;
        const uint32_t value = static_cast<uint32_t>(rounding == Rounding::nearest ? std::lround(scaled)
                                                                                    : std::floor(scaled + 1e-9));
        pixel |= value << format.shift[c];
      }
      picture.pixels[static_cast<size_t>(wy) * d.window_width + wx] = pixel;
    }
  }
  return picture;
}

// Which screens some placement the recogniser knows for the window's size finds.
struct Found {
  bool title = false, result = false, prompt = false;
};
Found recognise(const WindowPicture& picture) {
  Found found;
  for (const FramePlacement& p : frame_placements(picture.window_width, picture.window_height)) {
    found.title |= shows_title(picture, p);
    found.result |= shows_result(picture, p, ResultText);
    found.prompt |= shows_prompt(picture, p, ResultText);
  }
  return found;
}

// The renderer's own placement for a window size and full-screen mode.
FramePlacement renderer_placement(int32_t ww, int32_t wh, int32_t mode) {
  compute_destination_for(ScreenWidth, ScreenHeight, ww, wh, mode, 0);
  const WindowRect quad = map_to_window(0, 0, ScreenWidth - 1, ScreenHeight - 1);
  return FramePlacement{quad.x0, quad.y0, quad.x1 - quad.x0 + 1, quad.y1 - quad.y0 + 1};
}

// The ways the renderer draws: a window (of the frame's size, bigger, or cropping it) and each
// full-screen mode on common screens, nearest and smoothed.
std::vector<std::pair<std::string, Drawing>> drawings() {
  struct Mode {
    const char* name;
    int32_t ww, wh, mode;
    bool smooth;
  };
  const Mode modes[] = {
      {"window", 640, 400, FullScreenOff, false},
      {"maximised window", 1280, 1004, FullScreenOff, false},
      {"a tile narrower than the frame", 341, 748, FullScreenOff, false},
      {"a tile lower than the frame", 1280, 380, FullScreenOff, false},
      {"stretched on 640 x 480", 640, 480, FullScreenStretched, false},
      {"stretched on 1280 x 1024", 1280, 1024, FullScreenStretched, false},
      {"stretched and smoothed on 1280 x 1024", 1280, 1024, FullScreenStretched, true},
      {"stretched and smoothed on 800 x 600", 800, 600, FullScreenStretched, true},
      {"aspect kept on 1600 x 900", 1600, 900, FullScreenAspect, false},
      {"aspect kept and smoothed on 1024 x 768", 1024, 768, FullScreenAspect, true},
      {"aspect kept and smoothed on 1366 x 768", 1366, 768, FullScreenAspect, true},
      {"aspect kept on 640 x 480 (1:1 between bars)", 640, 480, FullScreenAspect, false},
      // Windows held smaller than the frame: scaled down whole, at odd scales.
      {"a wide low tile (1916 x 333)", 1916, 333, FullScreenOff, false},
      {"a 320 x 200 screen", 320, 200, FullScreenOff, false},
      {"a window a pixel narrower than the frame", 639, 400, FullScreenOff, false},
      {"a window a pixel lower than the frame", 700, 399, FullScreenOff, false},
      {"a tall narrow tile (503 x 901)", 503, 901, FullScreenOff, false},
      {"full screen on a screen smaller than the frame", 400, 300, FullScreenAspect, false},
  };
  std::vector<std::pair<std::string, Drawing>> all;
  for (const Mode& m : modes)
    all.push_back({m.name, Drawing{m.ww, m.wh, renderer_placement(m.ww, m.wh, m.mode), m.smooth}});
  return all;
}

TEST(WindowScreens, PlacementsAreTheRenderersOwn) {
  const int32_t sizes[][2] = {{640, 400}, {640, 480}, {800, 600}, {1024, 768}, {1280, 1024},
                              {1366, 768}, {1920, 1080}, {1920, 1200}, {2560, 1080}, {341, 748},
                              {1280, 380}, {3840, 2160}, {641, 401}, {1000, 1000}, {1916, 333},
                              {320, 200}, {639, 400}, {640, 399}, {500, 600}, {800, 300}, {503, 901},
                              {3, 2}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]));
    const std::vector<FramePlacement> placements = frame_placements(size[0], size[1]);
    ASSERT_FALSE(placements.empty());
    EXPECT_EQ(placements[0], renderer_placement(size[0], size[1], FullScreenOff)) << "the window's own first";
    EXPECT_NE(std::find(placements.begin(), placements.end(), FramePlacement{}), placements.end())
        << "1:1 is always a candidate";
    for (int32_t mode : {FullScreenStretched, FullScreenAspect}) {
      const FramePlacement drawn = renderer_placement(size[0], size[1], mode);
      EXPECT_NE(std::find(placements.begin(), placements.end(), drawn), placements.end())
          << "full-screen mode " << mode << " draws at " << drawn.x << "," << drawn.y << " "
          << drawn.width << " x " << drawn.height;
    }
  }
  EXPECT_EQ(frame_placements(640, 400).size(), 1u) << "a window of the frame's size is 1:1 in every mode";
  EXPECT_EQ(frame_placements(0, 0).size(), 1u);
}

// Every screen at each depth and drawing: found as what it is and as nothing else. Every drawing at
// the common depths; every depth, and narrow channels cut instead of rounded, on a few drawings.
TEST(WindowScreens, EachScreenAtEveryDepthAndScale) {
  struct Screen {
    const char* name;
    Frame frame;
    Found expected;
  };
  const Screen screens[] = {
      {"title", Frame().title(), {true, false, false}},
      {"result", Frame().result(), {false, true, false}},
      {"prompt", Frame().prompt(), {false, false, true}},
  };
  struct Depth {
    Format format;
    Rounding rounding;
  };
  const std::vector<std::pair<std::string, Drawing>> all = drawings();
  std::vector<std::tuple<std::string, Drawing, Depth>> cases;
  for (const auto& [how, drawing] : all)
    for (const Format& format : {Depth24, Depth16}) cases.push_back({how, drawing, Depth{format, Rounding::nearest}});
  for (size_t i : {0u, 2u, 7u, 10u, 12u})
    for (const Depth& depth : {Depth{Depth24Bgr, Rounding::nearest}, Depth{Depth15, Rounding::nearest},
                               Depth{Depth30, Rounding::nearest}, Depth{Depth16, Rounding::truncate},
                               Depth{Depth30, Rounding::truncate}})
      cases.push_back({all[i].first, all[i].second, depth});
  for (const auto& [how, drawing, depth] : cases)
    for (const Screen& screen : screens) {
      SCOPED_TRACE(std::string(screen.name) + ", " + how + ", " + depth.format.name +
                   (depth.rounding == Rounding::nearest ? ", rounded" : ", cut"));
      const Found found = recognise(draw(screen.frame, drawing, depth.format, depth.rounding));
      // Where the bottom row is cropped, the final prompt cannot be told from the result.
      if (drawing.placement.y + drawing.placement.height > drawing.window_height && screen.expected.prompt) {
        EXPECT_TRUE(found.result);
        EXPECT_FALSE(found.prompt);
        continue;
      }
      EXPECT_EQ(found.title, screen.expected.title);
      EXPECT_EQ(found.result, screen.expected.result);
      EXPECT_EQ(found.prompt, screen.expected.prompt);
    }
}

// The faults recognition exists to catch, at each depth and drawing: none passes for a screen.
TEST(WindowScreens, SpoiledScreensAreNoneOfThem) {
  struct Spoiled {
    const char* name;
    Frame frame;
  };
  const Spoiled spoiled[] = {
      {"nothing drawn yet", Frame()},
      {"a glyph pixel missing from the title", Frame().title().spoil(6, 23, 'Q')},
      {"a glyph pixel missing from the result", Frame().result().spoil(7, 23, 'R')},
      {"the title's first line in another colour",
       Frame().text(6, 23, TitleLine1, 3).text(7, 23, TitleLine2, 3).text(8, 23, TitleLine3, 5)},
      {"the title one column over",
       Frame().text(6, 24, TitleLine1, 2).text(7, 24, TitleLine2, 3).text(8, 24, TitleLine3, 5)},
      {"the result in another colour", Frame().text(7, 23, ResultText, 3)},
      {"another result", Frame().text(7, 23, "Result:  6.493164E-02", 2)},
      {"the loop's characters over the title", Frame().title().text(2, 10, "#", 4)},
      {"the loop's characters beside the result", Frame().result().text(3, 70, "x", 1)},
  };
  const std::vector<std::pair<std::string, Drawing>> all = drawings();
  int judged_scaled_down = 0;
  for (size_t i : {0u, 2u, 6u, 7u, 10u, 12u, 13u, 16u})
    for (const Format& format : {Depth24, Depth16}) {
      const auto& [how, drawing] = all[i];
      std::vector<WindowPicture> screens;
      for (const Frame& screen : {Frame().title(), Frame().result(), Frame().prompt()})
        screens.push_back(draw(screen, drawing, format, Rounding::nearest));
      for (const Spoiled& s : spoiled) {
        SCOPED_TRACE(std::string(s.name) + ", " + how + ", " + format.name);
        // A change the window crops away, or a pixel a scaled-down window does not show, cannot be
        // seen: the window shows one of the screens exactly.
        const WindowPicture picture = draw(s.frame, drawing, format, Rounding::nearest);
        if (std::any_of(screens.begin(), screens.end(),
                        [&](const WindowPicture& screen) { return screen.pixels == picture.pixels; }))
          continue;
        if (drawing.placement.width < ScreenWidth) ++judged_scaled_down;
        const Found found = recognise(picture);
        EXPECT_FALSE(found.title);
        EXPECT_FALSE(found.result);
        EXPECT_FALSE(found.prompt);
      }
    }
  // Most spoils still show when scaled down: the skip above must not have emptied the test.
  EXPECT_GE(judged_scaled_down, 3 * 2 * 6);
}

// Scaled down, a GPU may resolve a sample that falls at a texel's edge to the texel on the other
// side: a quarter of a 1/64 texel either way still shows each screen, and a title line one column
// over is no title.
TEST(WindowScreens, ScaledDownSamplesAtTexelEdges) {
  const std::vector<std::pair<std::string, Drawing>> all = drawings();
  for (size_t i : {2u, 12u, 13u, 15u})
    for (double error : {-1.0 / 256, 1.0 / 256}) {
      Drawing drawing = all[i].second;
      drawing.texel_error = error;
      SCOPED_TRACE(all[i].first + ", texel error " + std::to_string(error));
      EXPECT_TRUE(recognise(draw(Frame().title(), drawing, Depth24, Rounding::nearest)).title);
      EXPECT_TRUE(recognise(draw(Frame().prompt(), drawing, Depth16, Rounding::nearest)).prompt);
      const Frame shifted = Frame().text(6, 23, TitleLine1, 2).text(7, 23, TitleLine2, 3).text(8, 24, TitleLine3, 5);
      EXPECT_FALSE(recognise(draw(shifted, drawing, Depth24, Rounding::nearest)).title);
    }
}

// A uniform colour (a compositor's grey, a covering window) and a picture of another format are
// none of the screens; a format that is no visual's is refused.
TEST(WindowScreens, UniformColoursAndBadFormats) {
  const Drawing window{640, 400, FramePlacement{}, false};
  for (uint32_t grey : {0xBEBEBEu, 0x303030u, 0xFFFFFFu}) {
    WindowPicture picture = draw(Frame(), window, Depth24, Rounding::nearest);
    std::fill(picture.pixels.begin(), picture.pixels.end(), grey);
    const Found found = recognise(picture);
    EXPECT_FALSE(found.title || found.result || found.prompt) << std::hex << grey;
  }
  WindowPicture title = draw(Frame().title(), window, Depth16, Rounding::nearest);
  EXPECT_TRUE(recognise(title).title);
  title.format = Depth24.masks();  // 16-bit values read as 24-bit ones
  EXPECT_FALSE(recognise(title).title);

  EXPECT_TRUE(readable_format(Depth16.masks()));
  EXPECT_TRUE(readable_format(Depth30.masks()));
  EXPECT_FALSE(readable_format(PixelFormat{0, 0, 0})) << "a pseudo-colour visual has no masks";
  EXPECT_FALSE(readable_format(PixelFormat{0xF0F000, 0xFF00, 0xFF})) << "a mask in two pieces";
  EXPECT_FALSE(readable_format(PixelFormat{0xFFFF00, 0xFF00, 0xFF})) << "overlapping masks";
  title.format = PixelFormat{0, 0, 0};
  EXPECT_FALSE(recognise(title).title);
  title = draw(Frame().title(), window, Depth24, Rounding::nearest);
  title.pixels.pop_back();
  EXPECT_FALSE(recognise(title).title) << "size and pixels disagree";
}

// From the part of the window that was read: enough of each text must be there.
TEST(WindowScreens, ThePartRead) {
  const Drawing window{1280, 1004, FramePlacement{}, false};
  const WindowPicture whole = draw(Frame().title(), window, Depth24, Rounding::nearest);
  // The window's top-left part, as the driver reads it for the title.
  const auto part = [&](int32_t left, int32_t top, int32_t width, int32_t height) {
    WindowPicture p = whole;
    p.left = left;
    p.top = top;
    p.width = width;
    p.height = height;
    p.pixels.clear();
    for (int32_t y = top; y < top + height; ++y)
      for (int32_t x = left; x < left + width; ++x)
        p.pixels.push_back(whole.pixels[static_cast<size_t>(y) * whole.width + x]);
    return p;
  };
  const struct {
    const char* name;
    int32_t left, top, width, height;
    bool title;
  } cases[] = {
      {"the top eight rows", 0, 0, 640, 128, true},
      {"the first 8 characters of each line and more", 0, 0, 23 * 8 + 64, 128, true},
      {"only 7 characters of each line", 0, 0, 22 * 8 + 56, 128, false},
      {"the title's last row cut", 0, 0, 640, 127, false},
      {"the top rows missing", 0, 16, 640, 112, true},
      {"the title's first row missing", 0, 81, 640, 47, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shows_title(part(c.left, c.top, c.width, c.height), FramePlacement{}), c.title);
  }
}

// The picture written for --screenshot: the frame's pixels in 8-bit channels, from any depth and
// placement; as much of the frame as the window shows (all of it when scaled down).
TEST(WindowScreens, FramePictureAtEachDepthAndPlacement) {
  const Frame frame = Frame().result();
  const uint32_t green = default_palette_entry(2) & 0xFFFFFF;
  // A lit pixel of the result line's 'R', and a black one beside the text.
  int lit = 0;
  while (!(PackedGlyphs8x16['R' * 16 + lit / 8] & (0x80 >> lit % 8))) ++lit;
  const int lit_x = 22 * 8 + lit % 8, lit_y = 6 * 16 + lit / 8;
  for (const auto& [how, drawing] : drawings())
    for (const Format& format : {Depth24, Depth16}) {
      SCOPED_TRACE(how + ", " + format.name);
      const WindowPicture window = draw(frame, drawing, format, Rounding::nearest);
      const Picture picture = frame_picture(window, drawing.placement);
      const bool scaled_down = drawing.placement.width < ScreenWidth;
      ASSERT_EQ(picture.width, scaled_down ? ScreenWidth : std::min(ScreenWidth, drawing.window_width));
      ASSERT_EQ(picture.height, scaled_down ? ScreenHeight : std::min(ScreenHeight, drawing.window_height));
      ASSERT_EQ(picture.rgb.size(), static_cast<size_t>(picture.width) * picture.height * 3);
      const auto at = [&](int x, int y) {
        const uint8_t* p = &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3];
        return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      };
      // Back to 8 bits from 5 or 6, a channel may miss by what one step of it spans.
      const auto near = [](uint32_t a, uint32_t b) {
        for (int shift : {0, 8, 16})
          if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 8) return false;
        return true;
      };
      EXPECT_EQ(at(10, 10), 0u);
      if (drawing.smooth) continue;  // mixed with its neighbours: recognition judges that, not this
      if (scaled_down) {
        // Each window pixel stands for the frame pixels it covers: the result line's cells hold
        // its green, and nothing else but black, while the rows above stay black.
        bool green_seen = false, other = false;
        for (int y = 6 * 16; y < 7 * 16; ++y)
          for (int x = 22 * 8; x < 30 * 8; ++x) {
            green_seen |= near(at(x, y), green);
            other |= at(x, y) != 0 && !near(at(x, y), green);
          }
        EXPECT_TRUE(green_seen);
        EXPECT_FALSE(other);
        for (int y = 0; y < 6 * 16; ++y)
          for (int x = 0; x < ScreenWidth; x += 7) ASSERT_EQ(at(x, y), 0u) << x << "," << y;
        continue;
      }
      EXPECT_TRUE(near(at(lit_x, lit_y), green)) << std::hex << at(lit_x, lit_y);
      if (format.bits[0] == 8) {
        EXPECT_EQ(at(lit_x, lit_y), green);
      }
    }
  EXPECT_EQ(frame_picture(WindowPicture{}, FramePlacement{}).width, 0) << "nothing read, no picture";
}

}  // namespace
