// End-to-end harness: runs the real quorvane binary on the test's private Xvfb, captures its
// standard output, finds its window and watches its picture.
//
// Every wait polls a condition with a timeout; timeouts allow for a loaded two-core machine.
#pragma once

// gtest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/xvfb.h"

namespace e2e {

constexpr const char* WindowName = "Quorvane";
constexpr int StartupMs = 15000;       // window up
constexpr int LoopStartMs = 3000;      // from a key at the title screen to ink in the top rows
constexpr int CloseMs = 10000;         // from a close asked of the manager to the process's end
constexpr int BenchmarkMs = 600000;    // the whole loop, on a slow, shared machine
constexpr int CellHeight = 16;

struct Program {
  pid_t pid = -1;
  int out = -1;             // read end of the program's standard output
  std::string output;       // everything read from it so far
  bool exited = false;
  int status = 0;
};

inline void drain(Program* p) {
  if (p->out < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(p->out, buffer, sizeof buffer);
    if (got <= 0) break;
    p->output.append(buffer, static_cast<size_t>(got));
  }
}

// Starts binary (the shipped program unless told otherwise) with arguments; environment holds
// extra NAME=VALUE settings for it alone. Standard error goes to errors_path when one is given,
// else to the test's own.
inline bool launch(Program* p, const std::vector<std::string>& arguments = {},
                   const char* binary = QV_BINARY, const std::vector<std::string>& environment = {},
                   const std::string& errors_path = "") {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!errors_path.empty()) {
      const int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (errors < 0) _exit(126);
      dup2(errors, STDERR_FILENO);
      close(errors);
    }
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary, argv.data());
    _exit(127);
  }
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  p->pid = pid;
  p->out = fds[0];
  return true;
}

inline bool has_exited(Program* p) {
  drain(p);
  if (p->exited) return true;
  int status = 0;
  if (waitpid(p->pid, &status, WNOHANG) == p->pid) {
    p->exited = true;
    p->status = status;
    drain(p);
  }
  return p->exited;
}

inline bool wait_exit(Program* p, int timeout_ms) {
  return wait_until([p] { return has_exited(p); }, timeout_ms);
}

// The exit code, or -1 when it ended by a signal or has not ended.
inline int exit_code(const Program& p) {
  return p.exited && WIFEXITED(p.status) ? WEXITSTATUS(p.status) : -1;
}

inline void stop(Program* p) {
  if (p->pid > 0 && !has_exited(p)) {
    kill(p->pid, SIGKILL);
    waitpid(p->pid, nullptr, 0);
    p->exited = true;
  }
  if (p->out >= 0) close(p->out);
  p->out = -1;
}

inline Window wait_window(int timeout_ms = StartupMs) {
  Window w = 0;
  wait_until([&] { return (w = find_window_by_name(WindowName)) != 0; }, timeout_ms);
  return w;
}

// The window is mapped, and so are all its ancestors.
inline bool viewable(Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(test_display(), w, &a) && a.map_state == IsViewable;
}

// Where a window's inside is on the screen, and its size; -1s when the window is gone.
struct Place {
  int x, y, width, height;
  bool operator==(const Place&) const = default;
};

inline Place place_of(Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(test_display(), w, &a)) return Place{-1, -1, -1, -1};
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(test_display(), w, DefaultRootWindow(test_display()), 0, 0, &x, &y, &child);
  return Place{x, y, a.width, a.height};
}

// Lit pixels in text rows first..last (1-based) of a 640 x 400 picture.
inline int ink_in_rows(const RgbImage& image, int first, int last) {
  int lit = 0;
  for (int y = (first - 1) * CellHeight; y < last * CellHeight && y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) lit += image.pixel(x, y) != 0;
  return lit;
}

inline bool rows_lit(Window w, int first, int last) {
  RgbImage image;
  return read_window_pixels(w, &image) && ink_in_rows(image, first, last) > 0;
}

inline void tap(Window w, unsigned long keysym) {
  focus_window(w);
  key_tap_keysym(keysym);
}

// Alt+Enter, the program's key for the next full-screen state (and back to a window).
inline void alt_enter(Window w) {
  focus_window(w);
  key_press_keysym(XK_Alt_L);
  key_tap_keysym(XK_Return);
  key_release_keysym(XK_Alt_L);
}

// Waits until the title's last line, the prompt for a key, shows in its colour (5) anywhere in the
// window, at whatever size the window has: the program waits for its key from then on. The window
// is up before the program reaches that wait, and a key pressed before the wait has begun is not
// counted: tapped at once, the first key was often lost, and the retry after it cost seconds.
// False after LoopStartMs without it; the callers press and retry as before.
inline bool title_prompt_shown(Window w);

// From the title screen into the loop: a key, and the top rows (blank on the title screen) fill.
// A key that comes before the title's wait has begun is not counted, so one more is tried.
inline bool start_benchmark(Window w) {
  title_prompt_shown(w);
  for (int attempt = 0; attempt < 3; ++attempt) {
    tap(w, XK_space);
    if (wait_until([&] { return rows_lit(w, 1, 5); }, LoopStartMs)) return true;
  }
  return false;
}

// The standard output's lines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace e2e

// ---- What the font and the palette say the window shows --------------------------------------
#include <string_view>

#include "program/program.h"
#include "runtime/screen/fonts.h"

namespace e2e {

constexpr int CellWidth = 8;

inline uint32_t palette_rgb(int index) { return default_palette_entry(index) & 0xFFFFFF; }

// "" when text stands at (row, column) (1-based) as the 8 x 16 font draws it: every glyph pixel in
// ink (or, with ink 0xFFFFFFFF, in any non-black colour) and every other pixel of those cells black.
inline std::string text_mismatch(const RgbImage& image, int row, int column, std::string_view text,
                                 uint32_t ink = 0xFFFFFFFFu) {
  for (size_t i = 0; i < text.size(); ++i) {
    const int code = static_cast<uint8_t>(text[i]);
    for (int y = 0; y < CellHeight; ++y) {
      for (int x = 0; x < CellWidth; ++x) {
        const int px = (column - 1 + static_cast<int>(i)) * CellWidth + x;
        const int py = (row - 1) * CellHeight + y;
        if (px >= image.width || py >= image.height) return "outside the picture";
        const bool lit = (PackedGlyphs8x16[code * 16 + y] & (0x80 >> x)) != 0;
        const uint32_t got = image.pixel(px, py);
        const bool ok = lit ? (ink == 0xFFFFFFFFu ? got != 0 : got == ink) : got == 0;
        if (!ok) {
          char where[160];
          std::snprintf(where, sizeof where, "'%c' at row %d column %d, pixel %d,%d: got %06X", text[i],
                        row, column + static_cast<int>(i), x, y, got);
          return where;
        }
      }
    }
  }
  return "";
}

// "" when every 8 x 16 cell of the picture is one glyph of the font in palette colours, as some
// page would draw it; otherwise where it is not.
inline std::string cells_mismatch(const RgbImage& image) {
  auto in_palette = [](uint32_t rgb) {
    for (int i = 0; i < 16; ++i)
      if (palette_rgb(i) == rgb) return true;
    return false;
  };
  for (int row = 0; row * CellHeight < image.height; ++row) {
    for (int column = 0; column * CellWidth < image.width; ++column) {
      // The cell's rows as ink masks against the colour of its top-left pixel.
      const uint32_t first = image.pixel(column * CellWidth, row * CellHeight);
      uint8_t mask[CellHeight] = {};
      bool two_colours = true;
      uint32_t second = first;
      for (int y = 0; y < CellHeight && two_colours; ++y)
        for (int x = 0; x < CellWidth; ++x) {
          const int px = column * CellWidth + x, py = row * CellHeight + y;
          const uint32_t got = px < image.width && py < image.height ? image.pixel(px, py) : first;
          if (got == first) continue;
          if (second == first) second = got;
          if (got != second) {
            two_colours = false;
            break;
          }
          mask[y] = static_cast<uint8_t>(mask[y] | (0x80 >> x));
        }
      bool glyph = two_colours && in_palette(first) && in_palette(second);
      if (glyph && second != first) {
        glyph = false;
        for (int code = 0; code < 256 && !glyph; ++code) {
          bool same = true, inverse = true;
          for (int y = 0; y < CellHeight; ++y) {
            same = same && PackedGlyphs8x16[code * 16 + y] == mask[y];
            inverse = inverse && static_cast<uint8_t>(~PackedGlyphs8x16[code * 16 + y]) == mask[y];
          }
          glyph = same || inverse;
        }
      }
      if (!glyph) {
        char where[96];
        std::snprintf(where, sizeof where, "row %d column %d is no glyph in palette colours", row + 1,
                      column + 1);
        return where;
      }
    }
  }
  return "";
}

// Lit pixels in a rectangle of cells (1-based, inclusive).
inline int ink_in_cells(const RgbImage& image, int first_row, int last_row, int first_column,
                        int last_column) {
  int lit = 0;
  for (int y = (first_row - 1) * CellHeight; y < last_row * CellHeight && y < image.height; ++y)
    for (int x = (first_column - 1) * CellWidth; x < last_column * CellWidth && x < image.width; ++x)
      lit += image.pixel(x, y) != 0;
  return lit;
}

// ---- Still screens and the window's size -----------------------------------------------------

// The window's picture; empty while it cannot be read (not mapped yet), so checks fail and polls
// go on.
inline RgbImage picture(Window w) {
  RgbImage image;
  if (!read_window_pixels(w, &image)) image = RgbImage{};
  return image;
}

inline bool title_prompt_shown(Window w) {
  const uint32_t prompt = palette_rgb(5);
  return wait_until([&] {
    const RgbImage image = picture(w);
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x)
        if (image.pixel(x, y) == prompt) return true;
    return false;
  }, LoopStartMs);
}

// "" when the title screen stands in the picture exactly as the font and palette draw it.
inline std::string title_mismatch(const RgbImage& image) {
  struct Line {
    int row;
    const char* text;
    int colour;
  };
  const Line lines[] = {{6, TitleLine1, 2}, {7, TitleLine2, 3}, {8, TitleLine3, 5}};
  for (const Line& l : lines) {
    std::string mismatch = text_mismatch(image, l.row, 23, l.text, palette_rgb(l.colour));
    if (!mismatch.empty()) return mismatch;
    const int end = 23 + static_cast<int>(std::strlen(l.text));
    if (ink_in_cells(image, l.row, l.row, 1, 22) + ink_in_cells(image, l.row, l.row, end, 80) != 0)
      return "ink beside the title on row " + std::to_string(l.row);
  }
  return ink_in_cells(image, 1, 5, 1, 80) == 0 ? "" : "ink above the title";
}

// A check of a picture: "" when it is right, else what is wrong.
using PictureCheck = std::function<std::string(const RgbImage&)>;

// For a still screen: every pixel as in want.
inline PictureCheck same_as(const RgbImage& want) {
  return [want](const RgbImage& image) -> std::string {
    if (image.width != want.width || image.height != want.height) return "another size";
    size_t differing = 0;
    for (size_t i = 0; i < want.rgb.size(); i += 3)
      differing += std::memcmp(&want.rgb[i], &image.rgb[i], 3) != 0;
    return differing == 0 ? "" : std::to_string(differing) + " pixels differ";
  };
}

// Polls until check holds on the window's picture, at most timeout_ms.
inline ::testing::AssertionResult picture_becomes(Window w, const PictureCheck& check, int timeout_ms) {
  std::string wrong;
  if (wait_until([&] { return (wrong = check(picture(w))).empty(); }, timeout_ms))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not right after " << timeout_ms << " ms: " << wrong;
}

// Lays a window of a colour no page draws over the whole window, checks that the screen shows
// it there, takes it away and gives the picture 0.5 s to be right again. The server keeps no
// covered pixels: until the program repaints, the uncovered window shows the cover's colour.
inline ::testing::AssertionResult comes_back_after_cover(Window w, const PictureCheck& back) {
  constexpr uint32_t CoverColour = 0xFF00FF;
  const Window cover = cover_window(w, CoverColour);
  if (cover == 0) return ::testing::AssertionFailure() << "no covering window";
  const bool covered = wait_until([&] {
    XWindowAttributes a;
    return XGetWindowAttributes(test_display(), w, &a) &&
           screen_pixel(w, a.width / 2, a.height / 2) == CoverColour;
  }, 2000);
  uncover(cover);
  if (!covered) return ::testing::AssertionFailure() << "the cover never showed in the window";
  return picture_becomes(w, back, 500);
}

// Waits until the picture stops changing (alike over 300 ms, several refreshes: two grabs a few
// milliseconds apart can match while the loop still runs); still receives it.
inline bool picture_holds_still(Window w, RgbImage* still, int timeout_ms) {
  return wait_until([&] {
    *still = picture(w);
    return !still->rgb.empty() && !wait_until([&] { return picture(w).rgb != still->rgb; }, 300);
  }, timeout_ms);
}

// quorvane_short with a short loop, from the title screen to its result: the line on standard
// output and the same text on row 7 of the window. The loop can be over before its ink could be
// seen, so the result line is the sign that the key started it.
inline ::testing::AssertionResult run_short_to_result(Program* p, Window* window, RgbImage* result) {
  if (!launch(p, {}, QV_SHORT_BINARY, {"QV_LOOP_LIMIT=2000"}))
    return ::testing::AssertionFailure() << "cannot start";
  const Window w = *window = wait_window();
  if (w == 0) return ::testing::AssertionFailure() << "no window";
  title_prompt_shown(w);
  bool result_out = false;
  for (int attempt = 0; attempt < 3 && !result_out; ++attempt) {
    tap(w, XK_space);
    result_out = wait_until([&] { return has_exited(p) || p->output.find('\n') != std::string::npos; },
                            LoopStartMs);
  }
  if (!result_out || p->exited) return ::testing::AssertionFailure() << "no result line";
  const std::string line = lines_of(p->output).front();
  if (!wait_until([&] {
        *result = picture(w);
        return text_mismatch(*result, 7, 23, line, palette_rgb(2)).empty();
      }, 2000))
    return ::testing::AssertionFailure() << "no result on row 7";
  return ::testing::AssertionSuccess();
}

inline bool window_size(Window w, int* width, int* height) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(test_display(), w, &a)) return false;
  *width = a.width;
  *height = a.height;
  return true;
}

inline bool window_is(Window w, int width, int height) {
  int ww = 0, wh = 0;
  return window_size(w, &ww, &wh) && ww == width && wh == height;
}

// From the result screen, a key until the final prompt lights row 25: a key that comes before the
// result's wait has begun is not counted, so up to three are pressed.
inline bool key_to_final_prompt(Window w) {
  bool prompt = false;
  for (int attempt = 0; attempt < 3 && !prompt; ++attempt) {
    tap(w, XK_space);
    prompt = wait_until([&] { return rows_lit(w, 25, 25); }, 3000);
  }
  return prompt;
}

// "" when the window carries the names that managers' rules and tools match: the class
// ("quorvane", "Quorvane") and _NET_WM_NAME in UTF-8 equal to `title`.
inline std::string window_names_mismatch(Window w, const std::string& title) {
  Display* d = test_display();
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return "no WM_CLASS";
  const std::string instance = hint.res_name ? hint.res_name : "", class_name = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  if (instance != "quorvane" || class_name != "Quorvane")
    return "WM_CLASS is (" + instance + ", " + class_name + ")";
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success || data == nullptr)
    return "no _NET_WM_NAME";
  const std::string name(reinterpret_cast<char*>(data), count);
  XFree(data);
  if (type != XInternAtom(d, "UTF8_STRING", False) || format != 8) return "_NET_WM_NAME is not UTF-8 text";
  return name == title ? "" : "_NET_WM_NAME is \"" + name + "\"";
}

// awesome with its packaged configuration (floating windows, a bar at the top) as the shared
// server's manager, once it names its check window: a manager that keeps a maximised window so
// whatever the window asks through the manager's state. It loads its configuration first, which
// takes seconds on a loaded machine.
inline bool start_awesome() {
  if (!screen_is_managed() &&
      !window_manager_start_command({"awesome", "-c", "/etc/xdg/awesome/rc.lua"}, 30000))
    return false;
  Display* d = test_display();
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  return wait_until([&] {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool named = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &count, &after, &data) == Success &&
                       data != nullptr && count == 1;
    if (data) XFree(data);
    return named;
  }, 10000);
}

class AwesomeXvfbTest : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    ASSERT_TRUE(start_awesome()) << "awesome did not start";
  }
};

// The size holds over a few presentations (a request still pending would change it).
inline bool has_settled(Window w) {
  int width = 0, height = 0;
  if (!window_size(w, &width, &height)) return false;
  return !wait_until([&] { return !window_is(w, width, height); }, 200);
}

}  // namespace e2e
