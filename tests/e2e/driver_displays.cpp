// The driver whole on displays unlike the usual test server and with its window where other
// windows or the screen's edge would hide it: 16 and 30 bits deep, a 640 x 480 screen where the
// manager puts the window one pixel past the edge, a tile narrower than the frame beside two
// others and one lower than the frame below two others (both show the whole frame scaled down), covered by an override-redirect window, under a maximised window kept above it that
// takes the focus every 50 ms; in every full-screen state the renderer draws. Each run ends with its result and the picture of its result screen.
// On a server without Composite, a result screen covered from the loop on cannot be seen: the run
// still ends, by blind keys, and only the picture is missing.
// A window that is never shown and a display of 8-bit pseudo-colour are each said in one line at
// once. And the record finds a manager that announces nothing.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/png_file.h"
#include "tests/support/run_output.h"
#include "tests/support/xvfb.h"
#include "tools/drive/screen_details.h"
#include "tools/drive/window_capture.h"
#include "tools/recognition/result_line.h"

namespace display_cases {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int DisplayDriveMs = 120000;  // one short run with its start-up, on a loaded machine

// Whether some client holds the root's substructure redirection: a manager took the screen.
bool managed(Display* d) {
  XWindowAttributes root;
  return XGetWindowAttributes(d, DefaultRootWindow(d), &root) &&
         (root.all_event_masks & SubstructureRedirectMask) != 0;
}

// The first window below w named exactly `name`.
Window named_window(Display* d, Window w, const char* name) {
  char* text = nullptr;
  if (XFetchName(d, w, &text) && text != nullptr) {
    const bool match = std::strcmp(text, name) == 0;
    XFree(text);
    if (match) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = named_window(d, children[i], name);
  if (children != nullptr) XFree(children);
  return found;
}

int ignore_display_errors(Display*, XErrorEvent*) { return 0; }

// A program on the private display, its output thrown away; its pid.
pid_t start_quietly(const std::vector<const char*>& command) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const char* a : command) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

enum class Manager { none, openbox, i3, i3_stacked, never_maps };  // i3_stacked: tiles one above another
enum class Obstacle { none, override_cover, cover_once_the_loop_runs, kept_above_focus_thief, two_tiles };
enum class Expect { runs, not_viewable, unreadable, no_picture };

struct DisplayCase {
  const char* name;
  const char* screen;  // Xvfb's -screen 0 value
  bool composite;      // the server offers the Composite extension
  Manager manager;
  Obstacle obstacle;
  Expect expect;
  bool scaled_down = false;  // the window is smaller than the frame: the frame is drawn scaled down
};

// Other clients on the display, on a connection and thread of their own while the driver runs:
// over the program's window, or beside it; what they saw of it is kept.
class Others {
 public:
  Others(const std::string& display, Obstacle obstacle) : display_(display), obstacle_(obstacle) {
    if (obstacle_ != Obstacle::none) thread_ = std::thread([this] { run(); });
  }
  ~Others() { stop(); }
  // Until the others are up (the tiles viewable, the kept-above window mapped); false if not in time.
  bool wait_ready() { return obstacle_ == Obstacle::none || wait_until([&] { return ready_.load(); }, 20000); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int program_width() const { return program_width_.load(); }
  int program_height() const { return program_height_.load(); }
  bool covered() const { return covered_.load(); }
  int focus_taken() const { return focus_taken_.load(); }

 private:
  Window plain_window(Display* d, const char* name, uint32_t rgb, bool above) {
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, rgb);
    XStoreName(d, w, name);
    if (above) {
      // Asked before the map, as a terminal kept above and maximised asks.
      const Atom states[] = {XInternAtom(d, "_NET_WM_STATE_ABOVE", False),
                             XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                             XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)};
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(states), 3);
    }
    XMapRaised(d, w);
    return w;
  }

  void run() {
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return;
    XSetErrorHandler(ignore_display_errors);
    const Window root = DefaultRootWindow(d);
    std::vector<Window> mine;
    if (obstacle_ == Obstacle::two_tiles) {
      mine = {plain_window(d, "tile one", 0x203040, false), plain_window(d, "tile two", 0x402030, false)};
    } else if (obstacle_ == Obstacle::kept_above_focus_thief) {
      mine = {plain_window(d, "kept above", 0x305070, true)};
    }
    XSync(d, False);
    Window cover = 0;
    int rounds = 0;
    while (!stopping_) {
      bool all_viewable = true;
      ++rounds;
      for (Window w : mine) {
        XWindowAttributes a{};
        const bool viewable = XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
        // A manager still starting up may drop the request to map: ask again.
        if (a.map_state == IsUnmapped && rounds % 20 == 0) XMapRaised(d, w);
        all_viewable = all_viewable && viewable;
        if (obstacle_ == Obstacle::kept_above_focus_thief && viewable) {
          XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
          ++focus_taken_;
        }
      }
      if (all_viewable) ready_ = true;
      const Window program = named_window(d, root, WindowName);
      XWindowAttributes a;
      if (program != 0 && XGetWindowAttributes(d, program, &a) && a.map_state == IsViewable) {
        program_width_ = a.width;
        program_height_ = a.height;
        // Once the loop has begun, its characters fill the top rows.
        if (obstacle_ == Obstacle::cover_once_the_loop_runs && cover == 0 && !loop_seen_) {
          if (XImage* top = XGetImage(d, program, 0, 0, static_cast<unsigned>(std::min(a.width, 640)),
                                      static_cast<unsigned>(std::min(a.height, 80)), AllPlanes, ZPixmap)) {
            for (int y = 0; y < top->height && !loop_seen_; ++y)
              for (int x = 0; x < top->width && !loop_seen_; ++x) loop_seen_ = XGetPixel(top, x, y) != 0;
            XDestroyImage(top);
          }
        }
        if ((obstacle_ == Obstacle::override_cover || loop_seen_) && cover == 0) {
          XSetWindowAttributes set;
          set.override_redirect = True;
          set.background_pixel = WhitePixel(d, DefaultScreen(d));
          cover = XCreateWindow(d, root, 0, 0, static_cast<unsigned>(DisplayWidth(d, DefaultScreen(d))),
                                static_cast<unsigned>(DisplayHeight(d, DefaultScreen(d))), 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &set);
          XMapRaised(d, cover);
        }
        if (cover != 0) XRaiseWindow(d, cover);
        // What the screen shows at the middle of the program's window: another window's colour
        // there means it is covered.
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d, program, root, a.width / 2, a.height / 2, &x, &y, &child);
        if (x >= 0 && y >= 0 && x < DisplayWidth(d, DefaultScreen(d)) && y < DisplayHeight(d, DefaultScreen(d))) {
          if (XImage* image = XGetImage(d, root, x, y, 1, 1, AllPlanes, ZPixmap)) {
            const unsigned long pixel = XGetPixel(image, 0, 0);
            covered_ = covered_ || (cover != 0 && pixel == WhitePixel(d, DefaultScreen(d))) ||
                       (obstacle_ == Obstacle::kept_above_focus_thief && pixel == 0x305070);
            XDestroyImage(image);
          }
        }
      }
      XSync(d, False);
      usleep(50000);
    }
    XCloseDisplay(d);
  }

  std::string display_;
  Obstacle obstacle_;
  std::thread thread_;
  std::atomic<bool> stopping_{false}, ready_{false}, covered_{false};
  bool loop_seen_ = false;
  std::atomic<int> program_width_{0}, program_height_{0}, focus_taken_{0};
};

void PrintTo(const DisplayCase& c, std::ostream* out) { *out << c.name; }

class DriverDisplays : public ::testing::TestWithParam<DisplayCase> {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qv_drive_displays.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    std::vector<const char*> arguments = {"-screen", "0", GetParam().screen};
    if (!GetParam().composite) arguments.insert(arguments.end(), {"-extension", "Composite"});
    ASSERT_TRUE(xvfb_start(&server_, 10000, arguments)) << "no Xvfb";
    display_name_ = ":" + std::to_string(server_.display_number);
    display_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (manager_ > 0) {
      kill(manager_, SIGTERM);
      waitpid(manager_, nullptr, 0);
    }
    if (display_ != nullptr) XCloseDisplay(display_);
    xvfb_stop(&server_);
    for (const char* f : {"/out", "/err", "/p.png", "/i3.conf"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }

  bool start_manager(Manager manager) {
    if (manager == Manager::none) return true;
    if (manager == Manager::never_maps) {
      // This connection takes the screen as a manager would, and maps nothing it is asked to.
      XSelectInput(display_, DefaultRootWindow(display_), SubstructureRedirectMask);
      XSync(display_, False);
      return managed(display_);
    }
    if (manager == Manager::openbox) {
      manager_ = start_quietly({"openbox", "--sm-disable"});
    } else {
      // No key bindings and no bar: the tiles share the whole screen.
      const std::string config = dir_ + "/i3.conf";
      FILE* f = std::fopen(config.c_str(), "w");
      if (f == nullptr) return false;
      std::fputs("# i3 config file (v4)\nfont pango:monospace 8\n", f);
      if (manager == Manager::i3_stacked) std::fputs("default_orientation vertical\n", f);
      std::fclose(f);
      manager_ = start_quietly({"i3", "-c", config.c_str()});
    }
    // i3 loads its fonts first: on a loaded machine that can take many seconds. openbox takes the
    // screen before it is ready to map windows; its check window says it is.
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    return manager_ > 0 && wait_until([&] {
             Atom type = 0;
             int format = 0;
             unsigned long count = 0, after = 0;
             unsigned char* data = nullptr;
             XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, XA_WINDOW, &type,
                                &format, &count, &after, &data);
             if (data != nullptr) XFree(data);
             return managed(display_) && count == 1;
           }, 30000);
  }

  // One run of the short program with its picture; how long the driver took.
  Outcome drive(const char* loop_limit, long* took_ms) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      setenv("QV_LOOP_LIMIT", loop_limit, 1);
      setenv("TMPDIR", dir_.c_str(), 1);
      const std::string png = dir_ + "/p.png";
      execl(QV_DRIVE_BINARY, QV_DRIVE_BINARY, "--runs", "1", "--screenshot", png.c_str(), "--program",
            QV_SHORT_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    Outcome outcome;
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, DisplayDriveMs)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    } else if (WIFEXITED(status)) {
      outcome.code = WEXITSTATUS(status);
    }
    *took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    outcome.out = read_file(dir_ + "/out");
    outcome.err = read_file(dir_ + "/err");
    return outcome;
  }

  // The driver's own lines on standard error (its warnings about the machine aside).
  static std::vector<std::string> said(const std::string& err) {
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(err))
      if (line.find(": warning: ") == std::string::npos) lines.push_back(line);
    return lines;
  }

  std::string dir_;
  XvfbServer server_;
  std::string display_name_;
  Display* display_ = nullptr;
  pid_t manager_ = 0;
};

TEST_P(DriverDisplays, RunsOrSaysWhyNot) {
  const DisplayCase& c = GetParam();
  ASSERT_TRUE(start_manager(c.manager)) << "the manager did not take the screen";
  Others others(display_name_, c.obstacle);
  ASSERT_TRUE(others.wait_ready()) << "the other windows did not show";
  long took_ms = 0;
  // Long enough a loop to be seen running, where a cover waits for it.
  const Outcome run = drive(c.obstacle == Obstacle::cover_once_the_loop_runs ? "1000000" : "20000", &took_ms);
  others.stop();
  const std::vector<std::string> lines = said(run.err);

  if (c.expect == Expect::unreadable) {
    EXPECT_EQ(run.code, 1);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find("depth 8"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("PseudoColor"), std::string::npos) << lines[0];
    EXPECT_LT(took_ms, 10000) << "not at once";
    EXPECT_EQ(run.out, "");
    return;
  }
  if (c.expect == Expect::not_viewable) {
    EXPECT_EQ(run.code, 1);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find("not viewable"), std::string::npos) << lines[0];
    EXPECT_LT(took_ms, 20000) << "the title's 30 s timeout, not the window's state, ended the run";
    return;
  }

  if (c.expect == Expect::no_picture) {
    // The result screen hidden where the driver can see nothing but the cover: its keys went blind,
    // the run ended with its result, and the picture alone is missing.
    EXPECT_TRUE(others.covered()) << "the program's window was never covered";
    EXPECT_EQ(run.code, 1);
    const std::vector<std::string> out = lines_of(run.out);
    ASSERT_GE(out.size(), 1u) << run.err;
    double seconds = 0;
    EXPECT_TRUE(parse_result_line(out[0], &seconds)) << out[0];
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find("result screen was not recognised: no picture"), std::string::npos) << lines[0];
    struct stat st;
    EXPECT_NE(stat((dir_ + "/p.png").c_str(), &st), 0) << "a picture was written";
    return;
  }

  ASSERT_EQ(run.code, 0) << run.err;
  const std::vector<std::string> out = lines_of(run.out);
  ASSERT_EQ(out.size(), 2u) << run.out;
  double seconds = 0;
  EXPECT_TRUE(parse_result_line(out[0], &seconds)) << out[0];
  EXPECT_EQ(out[1].rfind("Summary: runs=1 ", 0), 0u) << out[1];
  EXPECT_EQ(lines, std::vector<std::string>{});

  // The picture is the result screen, the whole frame: a window smaller than the frame shows all
  // of it, scaled down.
  RgbImage image;
  ASSERT_TRUE(read_png_rgb(dir_ + "/p.png", &image));
  EXPECT_EQ(image.width, 640);
  EXPECT_EQ(image.height, 400);
  if (c.scaled_down) {
    // Each window pixel stands for the frame pixels it covers: the result line's first cells hold
    // its green, and nothing else but black.
    int green = 0, other = 0;
    for (int y = 6 * 16; y < 7 * 16; ++y)
      for (int x = 22 * 8; x < 30 * 8; ++x) {
        green += image.pixel(x, y) == palette_rgb(2);
        other += image.pixel(x, y) != 0 && image.pixel(x, y) != palette_rgb(2);
      }
    EXPECT_GT(green, 0);
    EXPECT_EQ(other, 0);
  } else {
    EXPECT_EQ(text_mismatch(image, 7, 23, out[0].substr(0, 8), palette_rgb(2)), "");
  }
  EXPECT_EQ(ink_in_cells(image, 1, 6, 1, image.width / 8), 0);

  switch (c.obstacle) {
    case Obstacle::override_cover:
    case Obstacle::cover_once_the_loop_runs:
      EXPECT_TRUE(others.covered()) << "the program's window was never covered";
      break;
    case Obstacle::kept_above_focus_thief:
      EXPECT_TRUE(others.covered()) << "the kept-above window never covered the program's";
      EXPECT_GT(others.focus_taken(), 5);
      break;
    case Obstacle::two_tiles:
      EXPECT_GT(others.program_width(), 0);
      if (c.manager == Manager::i3_stacked) {
        EXPECT_LT(others.program_height(), 400) << "the tile was not lower than the frame";
      } else {
        EXPECT_LT(others.program_width(), 640) << "the tile was not narrower than the frame";
      }
      break;
    case Obstacle::none:
      break;
  }
}

const DisplayCase DisplayCases[] = {
    {"Depth16", "1280x1024x16", true, Manager::none, Obstacle::none, Expect::runs},
    {"Depth30", "1280x1024x30", true, Manager::none, Obstacle::none, Expect::runs},
    {"Screen640x480UnderOpenbox", "640x480x24", true, Manager::openbox, Obstacle::none, Expect::runs},
    {"NarrowTileBesideTwoUnderI3", "1024x768x24", true, Manager::i3, Obstacle::two_tiles, Expect::runs, true},
    {"LowTileBelowTwoUnderI3", "1024x768x24", true, Manager::i3_stacked, Obstacle::two_tiles, Expect::runs, true},
    {"Screen320x200", "320x200x24", true, Manager::none, Obstacle::none, Expect::runs, true},
    {"Screen320x200UnderOpenbox", "320x200x24", true, Manager::openbox, Obstacle::none, Expect::runs, true},
    {"CoveredByAnOverrideRedirectWindow", "1280x1024x24", true, Manager::none, Obstacle::override_cover,
     Expect::runs},
    {"UnderAKeptAboveWindowTakingTheFocus", "1280x1024x24", true, Manager::openbox,
     Obstacle::kept_above_focus_thief, Expect::runs},
    {"NeverMapped", "1280x1024x24", true, Manager::never_maps, Obstacle::none, Expect::not_viewable},
    {"Depth8PseudoColour", "1024x768x8", true, Manager::none, Obstacle::none, Expect::unreadable},
    {"CoveredWithoutCompositeTheBlindKeysEndTheRun", "1280x1024x24", false, Manager::none,
     Obstacle::cover_once_the_loop_runs, Expect::no_picture},
};

INSTANTIATE_TEST_SUITE_P(Cases, DriverDisplays, ::testing::ValuesIn(DisplayCases),
                         [](const ::testing::TestParamInfo<DisplayCase>& info) { return info.param.name; });

// ---- A screen smaller than the frame -------------------------------------------------------------

// On a 320 x 200 screen, with no manager and under openbox: the final prompt shows on the screen
// (read from the root window, what the screen shows, not from the window, which keeps pixels the
// screen does not show), in the window's own drawing of the frame.
class SmallScreen : public DriverDisplays {};

TEST_P(SmallScreen, TheFinalPromptIsOnTheScreen) {
  const DisplayCase& c = GetParam();
  ASSERT_TRUE(start_manager(c.manager)) << "the manager did not take the screen";
  Display* d = display_;
  XSetErrorHandler(ignore_display_errors);  // the window goes at the end
  const Window root = DefaultRootWindow(d);
  Program program;
  struct Stopper {
    Program* p;
    ~Stopper() { stop(p); }
  } stopper{&program};
  const std::string display = "DISPLAY=" + display_name_;
  ASSERT_TRUE(launch(&program, {}, QV_SHORT_BINARY, {"QV_LOOP_LIMIT=2000", display}));
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = named_window(d, root, WindowName)) != 0; }, StartupMs));
  XWindowAttributes a{};
  const auto settled = [&] {
    XWindowAttributes now{};
    if (!XGetWindowAttributes(d, w, &now) || now.map_state != IsViewable) return false;
    const bool same = now.width == a.width && now.height == a.height;
    a = now;
    return same && now.width <= 320 && now.height <= 200;
  };
  ASSERT_TRUE(wait_until([&] { return settled() && !wait_until([&] { return !settled(); }, 300); }, StartupMs))
      << "the window is " << a.width << " x " << a.height << " on a 320 x 200 screen";
  const FramePlacement own = frame_placements(a.width, a.height)[0];
  EXPECT_EQ(own.width, std::min(a.width, a.height * 8 / 5));

  // A key, as the driver sends it, to the program's window.
  const auto key = [&] {
    XEvent event{};
    XKeyEvent& k = event.xkey;
    k.display = d;
    k.window = w;
    k.root = root;
    k.same_screen = True;
    k.keycode = XKeysymToKeycode(d, XK_space);
    k.type = KeyPress;
    XSendEvent(d, w, False, KeyPressMask, &event);
    k.type = KeyRelease;
    XSendEvent(d, w, False, KeyReleaseMask, &event);
    XSync(d, False);
  };
  // Pixels of the prompt's green on the screen, in the rows where the window draws row 25.
  const auto row25_on_screen = [&] {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    const int top = std::max(0, y + own.y + own.height * 24 / 25), bottom = std::min(200, y + own.y + own.height);
    if (bottom <= top) return 0;
    XImage* image = XGetImage(d, root, 0, top, 320, static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    int green = 0;
    for (int row = 0; row < image->height; ++row)
      for (int column = 0; column < image->width; ++column)
        green += (XGetPixel(image, column, row) & 0xFFFFFF) == palette_rgb(2);
    XDestroyImage(image);
    return green;
  };
  bool result = false;
  for (int attempt = 0; attempt < 5 && !result; ++attempt) {
    key();
    result = wait_until([&] { return has_exited(&program) || program.output.find('\n') != std::string::npos; },
                        LoopStartMs);
  }
  ASSERT_TRUE(result && !program.exited) << "no result line; exit " << exit_code(program) << " " << program.output;
  EXPECT_EQ(row25_on_screen(), 0) << "row 25 lit before the prompt";
  bool prompt = false;
  for (int attempt = 0; attempt < 3 && !prompt; ++attempt) {
    key();
    prompt = wait_until([&] { return row25_on_screen() > 0; }, 3000);
  }
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
  XGetWindowAttributes(d, w, &a);
  EXPECT_TRUE(prompt) << "the final prompt is not on the screen; the window's inside is " << a.width << " x "
                      << a.height << " at " << x << "," << y << " map state " << a.map_state;
  key();
  EXPECT_TRUE(wait_exit(&program, 5000));
}

const DisplayCase SmallScreens[] = {
    {"NoManager", "320x200x24", true, Manager::none, Obstacle::none, Expect::runs, true},
    {"UnderOpenbox", "320x200x24", true, Manager::openbox, Obstacle::none, Expect::runs, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, SmallScreen, ::testing::ValuesIn(SmallScreens),
                         [](const ::testing::TestParamInfo<DisplayCase>& info) { return info.param.name; });

// ---- Full screen, drawn by the real renderer ---------------------------------------------------------

// The final prompt, read as the driver reads the window, in each state Alt+Enter steps through: a
// window, stretched, stretched and smoothed, aspect kept, aspect kept and smoothed, a window again.
// The prompt waits for its key through all of them.
class DriverFullScreen : public XvfbTest {};

TEST_F(DriverFullScreen, ThePromptIsKnownInEveryFullScreenState) {
  Program program;
  Window w = 0;
  RgbImage result;
  ASSERT_TRUE(run_short_to_result(&program, &w, &result));
  const std::string line = lines_of(program.output).front();
  ASSERT_TRUE(key_to_final_prompt(w));
  Display* d = test_display();
  WindowCapture capture;
  std::string why;
  ASSERT_TRUE(capture_start(d, capture_support(d), w, &capture, &why)) << why;
  const int screen_w = DisplayWidth(d, DefaultScreen(d)), screen_h = DisplayHeight(d, DefaultScreen(d));
  // Where the prompt was found: the placement's size, (0, 0) for none.
  const auto found_at = [&] {
    WindowPicture picture;
    if (read_window(d, capture, WindowArea{0, 0, screen_w, screen_h}, &picture) != ReadResult::read)
      return FramePlacement{0, 0, 0, 0};
    for (const FramePlacement& p : frame_placements(picture.window_width, picture.window_height))
      if (shows_prompt(picture, p, line)) return p;
    return FramePlacement{0, 0, 0, 0};
  };
  const struct {
    const char* state;
    bool full_screen;
    bool stretched;  // in full screen: the frame over the whole screen, else its aspect kept
  } states[] = {{"window", false, false},
                {"stretched", true, true},
                {"stretched and smoothed", true, true},
                {"aspect kept", true, false},
                {"aspect kept and smoothed", true, false},
                {"window again", false, false}};
  for (size_t i = 0; i < std::size(states); ++i) {
    SCOPED_TRACE(states[i].state);
    if (i > 0) alt_enter(w);
    const int width = states[i].full_screen ? screen_w : 640, height = states[i].full_screen ? screen_h : 400;
    ASSERT_TRUE(wait_until([&] { return window_is(w, width, height); }, 5000)) << "not in that state";
    // The window takes its new size a moment before the frame is drawn into it.
    const auto expected = [&](const FramePlacement& where) {
      if (!states[i].full_screen) return where == FramePlacement{};
      const bool whole = where == FramePlacement{0, 0, screen_w, screen_h};
      return where.scaled() && where.width != 0 && whole == states[i].stretched;
    };
    FramePlacement where{0, 0, 0, 0};
    EXPECT_TRUE(wait_until([&] { return expected(where = found_at()); }, 5000))
        << "the prompt was not known there; last found at " << where.x << "," << where.y << " " << where.width
        << " x " << where.height;
  }
  EXPECT_FALSE(has_exited(&program)) << "a step of the screen's state was taken for the prompt's key";
  stop(&program);
}

// ---- The manager in the record ---------------------------------------------------------------------

// A manager that announces nothing (no check window) still holds the root's redirection: it runs.
// Its name is the WM_CLASS of a window its client made where it gave one (the test's own framer
// does), else unknown (twm gives none).
TEST(DriverDisplaysRecord, AManagerWithoutACheckWindowIsStillAManager) {
  enum class Who { nobody, twm, framer };
  const struct {
    const char* name;
    Who who;
    bool running;
    const char* manager_name;
  } cases[] = {
      {"no manager", Who::nobody, false, ""},
      {"twm", Who::twm, true, ""},
      {"a manager that frames a window and names itself", Who::framer, true, "TestFramer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XvfbServer server;
    ASSERT_TRUE(xvfb_start(&server));
    const std::string name = ":" + std::to_string(server.display_number);
    Display* reader = XOpenDisplay(name.c_str());
    Display* framer = XOpenDisplay(name.c_str());
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(framer, nullptr);
    pid_t twm = 0;
    if (c.who == Who::twm) {
      twm = start_quietly({"twm"});
      EXPECT_TRUE(wait_until([&] { return managed(reader); }, 30000)) << "twm did not take the screen";
    } else if (c.who == Who::framer) {
      // As a manager does: the redirection, a frame, and a client's window in it with WM_STATE.
      const Window root = DefaultRootWindow(framer);
      XSelectInput(framer, root, SubstructureRedirectMask);
      const Window frame = XCreateSimpleWindow(framer, root, 10, 10, 200, 150, 0, 0, 0);
      XClassHint hint{const_cast<char*>("testframer"), const_cast<char*>("TestFramer")};
      XSetClassHint(framer, frame, &hint);
      const Window client = XCreateSimpleWindow(framer, frame, 0, 20, 200, 130, 0, 0, 0);
      const long state[2] = {NormalState, None};
      const Atom wm_state = XInternAtom(framer, "WM_STATE", False);
      XChangeProperty(framer, client, wm_state, wm_state, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(state), 2);
      XMapSubwindows(framer, frame);
      XMapWindow(framer, frame);
      XSync(framer, False);
    }
    const ScreenDetails details = read_screen_details(reader);
    EXPECT_EQ(details.window_manager, c.running);
    EXPECT_EQ(details.window_manager_name, c.manager_name);
    if (twm > 0) {
      kill(twm, SIGTERM);
      waitpid(twm, nullptr, 0);
    }
    XCloseDisplay(framer);
    XCloseDisplay(reader);
    xvfb_stop(&server);
  }
}

}  // namespace display_cases
