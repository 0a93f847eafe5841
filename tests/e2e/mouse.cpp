// The mouse and the devices as the program thread reads them, through the whole process frame:
// XTest input on a private Xvfb goes through X, freeglut's callbacks and the X hooks of the real
// window, and the probe variant of the executable reads it back with the program's readers.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/xvfb.h"

namespace {

using namespace e2e;

constexpr const char* ProbeWindowName = "Quorvane mouse probe";
constexpr int AnswerMs = 5000;   // one answer of the probe, on a loaded machine
constexpr int InputMs = 3000;    // from an XTest event to the program's queue

// One reading: the words of a line the probe wrote.
using Line = std::vector<std::string>;

class MouseProbe : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    pointer_focus();
    signal(SIGPIPE, SIG_IGN);  // a probe that died must fail the test, not end it
    ASSERT_TRUE(launch_probe());
    window_ = 0;
    ASSERT_TRUE(wait_until([&] { return (window_ = find_window_by_name(ProbeWindowName)) != 0; }, StartupMs))
        << "no window named " << ProbeWindowName;
    int width = 0, height = 0;
    ASSERT_TRUE(wait_until([&] { return window_size(&width, &height) && width == 640 && height == 400; }, 2000));
    // The first presentation sets what the readers map with: the frame 1:1 at the window's corner.
    Line mapping;
    ASSERT_TRUE(wait_until([&] {
      mapping = ask("map").at(0);
      return mapping == Line{"S", "0", "0", "0", "0", "1", "1", "640", "400"};
    }, AnswerMs)) << ::testing::PrintToString(mapping);
  }
  // The probe ends as the benchmark ends; a runtime that crashed or hung during the test fails here.
  void TearDown() override {
    if (input_ >= 0 && !program_.exited) {
      const char quit[] = "quit\n";
      EXPECT_EQ(write(input_, quit, sizeof quit - 1), static_cast<ssize_t>(sizeof quit - 1));
      EXPECT_TRUE(wait_exit(&program_, AnswerMs));
      EXPECT_EQ(exit_code(program_), 0);
    }
    if (input_ >= 0) close(input_);
    input_ = -1;
    stop(&program_);
  }

  bool launch_probe() {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      close(out[0]), close(out[1]), close(in[0]), close(in[1]);
      execl(QV_PROBE_BINARY, QV_PROBE_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    program_.pid = pid;
    program_.out = out[0];
    input_ = in[1];
    return true;
  }

  // Where the closing line of the next answer begins, npos while it is not complete.
  size_t closing_line() const {
    const std::string& out = program_.output;
    for (size_t at = taken_; at < out.size(); at = out.find('\n', at) + 1) {
      if (out.find('\n', at) == std::string::npos) break;
      if (out.compare(at, 2, ". ") == 0) return at;
    }
    return std::string::npos;
  }

  // Sends one command and returns the lines of its answer (without the closing line). A pending
  // runtime error in the answer fails the test: the readers would all have answered 0.
  std::vector<Line> ask(const std::string& command) {
    const std::string text = command + "\n";
    EXPECT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size())) << command;
    size_t close_at = std::string::npos;
    wait_until([&] {
      drain(&program_);
      close_at = closing_line();
      return close_at != std::string::npos || has_exited(&program_);
    }, AnswerMs);
    std::vector<Line> lines;
    if (close_at == std::string::npos) {
      ADD_FAILURE() << "no answer to " << command << "; output so far:\n" << program_.output.substr(taken_);
      lines.push_back({});
      return lines;
    }
    for (const std::string& text_line : lines_of(program_.output.substr(taken_, close_at - taken_))) {
      std::istringstream words(text_line);
      Line line;
      for (std::string word; words >> word;) line.push_back(word);
      if (!line.empty()) lines.push_back(line);
    }
    const size_t close_end = program_.output.find('\n', close_at);
    EXPECT_EQ(program_.output.substr(close_at, close_end - close_at), ". 0") << "error pending after " << command;
    taken_ = close_end + 1;
    if (lines.empty()) lines.push_back({});
    return lines;
  }

  // Every line of a kind ("M", "D", ...) in an answer. Message lines the tests index into must be
  // whole.
  std::vector<Line> ask_for(const std::string& command, const std::string& kind) {
    std::vector<Line> found;
    for (Line& line : ask(command)) {
      if (line.empty() || line[0] != kind) continue;
      if (kind == "M" && line.size() != 9) {
        ADD_FAILURE() << "not a message line: " << ::testing::PrintToString(line);
        continue;
      }
      found.push_back(line);
    }
    return found;
  }

  // Reads until `enough` holds for everything read since the call began.
  std::vector<Line> read_until(const std::string& command, const std::string& kind,
                               const std::function<bool(const std::vector<Line>&)>& enough,
                               int timeout_ms = InputMs) {
    std::vector<Line> all;
    wait_until([&] {
      for (Line& line : ask_for(command, kind)) all.push_back(line);
      return enough(all);
    }, timeout_ms);
    return all;
  }

  void forget_earlier_input() {
    ask("mouse");
    ask("devices");
    ask("keys");
  }

  bool window_size(int* width, int* height) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(test_display(), window_, &a)) return false;
    *width = a.width;
    *height = a.height;
    return true;
  }

  // Moves the pointer to (x, y) in the window and returns the messages that brings. A pointer
  // already there would make no event, so it is first moved one pixel aside.
  std::vector<Line> point_at(int x, int y) {
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, wx = -1, wy = -1;
    unsigned mask = 0;
    XQueryPointer(test_display(), window_, &root, &child, &root_x, &root_y, &wx, &wy, &mask);
    if (wx == x && wy == y) {
      mouse_move_in(window_, x > 0 ? x - 1 : x + 1, y);
      read_until("mouse", "M", [](const std::vector<Line>& m) { return !m.empty(); });
    }
    mouse_move_in(window_, x, y);
    return read_until("mouse", "M", [](const std::vector<Line>& m) { return m.size() >= 2; });
  }

  // Keys go to the window under the pointer, and the window is not told it has the focus: the
  // runtime then takes no raw movement, which absolute XTest moves would otherwise also make
  // (the XTest pointer reports its absolute positions as raw values).
  void pointer_focus() {
    XSetInputFocus(test_display(), PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(test_display(), False);
  }

  Program program_;
  int input_ = -1;
  size_t taken_ = 0;   // output up to here belongs to answers already read
  Window window_ = 0;
};

// M line fields.
enum { MX = 1, MY, MB1, MB2, MB3, MWheel, MMoveX, MMoveY };
// D 2 line fields.
enum { DButton = 2, DChange = 5, DAxis = 8, DWheel = 10 };

float number(const std::string& word) { return std::stof(word); }

// ---- Buttons, wheel and motion ------------------------------------------------------------------

TEST_F(MouseProbe, DevicesAreTheKeyboardAndTheMouse) {
  const std::vector<Line> info = ask_for("info", "I");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], (Line{"I", "2", "512", "0", "0", "3", "2", "3", "[KEYBOARD][BUTTON]",
                           "[MOUSE][BUTTON][AXIS][WHEEL]"}));
}

TEST_F(MouseProbe, ClicksReachTheQueueAndDeviceTwo) {
  // The program's button numbers: 1 left, 2 right, 3 middle; the device's: 1 left, 2 middle, 3 right.
  struct Case { unsigned x_button; int reader; int device_button; };
  const Case cases[] = {{1, 1, 1}, {3, 2, 3}, {2, 3, 2}};
  point_at(100, 50);
  for (const Case& c : cases) {
    SCOPED_TRACE("X button " + std::to_string(c.x_button));
    forget_earlier_input();
    mouse_click(c.x_button);
    const std::vector<Line> devices = read_until("devices", "D", [&](const std::vector<Line>& d) {
      return !d.empty() && d.back().size() == 13 && number(d.back()[DChange + c.device_button - 1]) == 1;
    });
    // Device 2: one state with the button down (a change to down), one with it up again.
    ASSERT_EQ(devices.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const Line& d = devices[i];
      ASSERT_EQ(d.size(), 13u);
      EXPECT_EQ(d[1], "2");
      for (int b = 1; b <= 3; ++b) {
        const bool this_one = b == c.device_button;
        EXPECT_EQ(number(d[DButton + b - 1]), this_one && i == 0 ? -1 : 0) << "button " << b;
        EXPECT_EQ(number(d[DChange + b - 1]), this_one ? (i == 0 ? -1 : 1) : 0) << "change " << b;
      }
    }
    // The queue: the press with the button, the release without it, both at column 13, row 4.
    const std::vector<Line> messages = ask_for("mouse", "M");
    ASSERT_EQ(messages.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const Line& m = messages[i];
      EXPECT_EQ(m[MX], "13");
      EXPECT_EQ(m[MY], "4");
      for (int r = 1; r <= 3; ++r)
        EXPECT_EQ(number(m[MB1 + r - 1]), r == c.reader && i == 0 ? -1 : 0) << "reader " << r;
      EXPECT_EQ(m[MWheel], "0");
    }
  }
}

TEST_F(MouseProbe, WheelTurnsReadOnTheFirstMessageAndClearOnTheSecond) {
  struct Case { unsigned x_button; int wheel; };
  const Case cases[] = {{4, -1}, {5, 1}};
  point_at(320, 200);
  for (const Case& c : cases) {
    SCOPED_TRACE("X button " + std::to_string(c.x_button));
    forget_earlier_input();
    mouse_click(c.x_button);
    const std::vector<Line> devices =
        read_until("devices", "D", [](const std::vector<Line>& d) { return d.size() >= 2; });
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(number(devices[0][DWheel + 2]), static_cast<float>(c.wheel));
    EXPECT_EQ(number(devices[1][DWheel + 2]), 0.0f);
    for (const Line& d : devices) {
      EXPECT_EQ(number(d[DWheel]), 0.0f);
      EXPECT_EQ(number(d[DWheel + 1]), 0.0f);
      for (int b = 0; b < 3; ++b) EXPECT_EQ(number(d[DButton + b]), 0.0f);
    }
    // The release message follows the device's two states.
    const std::vector<Line> messages =
        read_until("mouse", "M", [](const std::vector<Line>& m) { return m.size() >= 2; });
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(number(messages[0][MWheel]), c.wheel);
    EXPECT_EQ(number(messages[1][MWheel]), 0);
    for (const Line& m : messages) {
      EXPECT_EQ(m[MX], "41");
      EXPECT_EQ(m[MY], "13");
      EXPECT_EQ(m[MB1], "0");
    }
  }
}

TEST_F(MouseProbe, MotionGivesTwoEqualMessagesAndOneDeviceState) {
  struct Case { int x, y; };
  const Case cases[] = {{100, 50}, {0, 0}, {639, 399}, {320, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    point_at(c.x == 0 ? 1 : c.x - 1, c.y);
    forget_earlier_input();
    const std::vector<Line> messages = point_at(c.x, c.y);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(messages[0][MMoveX], "0");
    const std::vector<Line> devices =
        read_until("devices", "D", [](const std::vector<Line>& d) { return !d.empty(); });
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_EQ(devices[0].size(), 13u);
    // Axes run from -1 at the left or top edge to +1 at the right or bottom of the 640 x 400 frame.
    EXPECT_NEAR(number(devices[0][DAxis]), c.x / 639.0 * 2 - 1, 1e-5);
    EXPECT_NEAR(number(devices[0][DAxis + 1]), c.y / 399.0 * 2 - 1, 1e-5);
  }
}

// ---- Window pixels to columns and rows ----------------------------------------------------------

struct CellCase { int x, y; int column, row; };

TEST_F(MouseProbe, UnscaledWindowMapsPixelsToCells) {
  const CellCase cases[] = {
      {0, 0, 1, 1},       {7, 15, 1, 1},      {8, 16, 2, 2},     {631, 383, 79, 24},
      {632, 384, 80, 25}, {639, 399, 80, 25}, {320, 200, 41, 13},
  };
  for (const CellCase& c : cases) {
    const std::vector<Line> messages = point_at(c.x, c.y);
    ASSERT_FALSE(messages.empty()) << c.x << "," << c.y;
    EXPECT_EQ(messages.back()[MX], std::to_string(c.column)) << "x " << c.x;
    EXPECT_EQ(messages.back()[MY], std::to_string(c.row)) << "y " << c.y;
  }
}

TEST_F(MouseProbe, FullScreenWithAspectKeptMapsScreenPixelsInsideThePicture) {
  const int screen_w = DisplayWidth(test_display(), DefaultScreen(test_display()));
  const int screen_h = DisplayHeight(test_display(), DefaultScreen(test_display()));
  ASSERT_EQ(screen_w, 1280);
  ASSERT_EQ(screen_h, 1024);
  // Window -> stretched -> stretched and smoothed -> aspect kept.
  point_at(320, 200);
  for (int i = 0; i < 3; ++i) {
    key_press_keysym(XK_Alt_L);
    key_tap_keysym(XK_Return);
    key_release_keysym(XK_Alt_L);
  }
  int width = 0, height = 0;
  ASSERT_TRUE(wait_until([&] { return window_size(&width, &height) && width == 1280 && height == 1024; }, 3000))
      << width << " x " << height;
  // 640 x 400 on 1280 x 1024 with the aspect kept: twice the size, 800 rows high, bars of 112
  // rows above and below. Wait for a presentation in that place before pointing.
  Line mapping;
  ASSERT_TRUE(wait_until([&] {
    mapping = ask("map").at(0);
    return mapping == Line{"S", "2", "0", "0", "112", "2", "2", "640", "400"};
  }, AnswerMs)) << ::testing::PrintToString(mapping);

  const CellCase cases[] = {
      {0, 112, 1, 1},       {15, 143, 1, 1},      {16, 144, 2, 2},       {1263, 879, 79, 24},
      {1264, 880, 80, 25},  {1279, 911, 80, 25},  {640, 512, 41, 13},
      {640, 50, 41, 1},     {639, 1000, 40, 25},  // on the bars: the nearest row of the picture
  };
  for (const CellCase& c : cases) {
    const std::vector<Line> messages = point_at(c.x, c.y);
    ASSERT_FALSE(messages.empty()) << c.x << "," << c.y;
    EXPECT_EQ(messages.back()[MX], std::to_string(c.column)) << "x " << c.x;
    EXPECT_EQ(messages.back()[MY], std::to_string(c.row)) << "y " << c.y;
  }
}

// ---- Keyboard device and raw movement -----------------------------------------------------------

TEST_F(MouseProbe, HeldKeyMakesOneKeyboardDeviceState) {
  point_at(320, 200);
  forget_earlier_input();
  // Held until the server has repeated it: every repeat is typed, the device sees one press.
  key_press_keysym(XK_w);
  std::string typed;
  const bool repeated = wait_until([&] {
    for (const Line& k : ask_for("keys", "K"))
      if (k.size() == 3) typed += k[2];
    return typed.size() >= 3;
  }, 5000);
  key_release_keysym(XK_w);
  ASSERT_TRUE(repeated) << "typed: " << typed;
  EXPECT_EQ(typed, std::string(typed.size(), 'w'));
  // w is scan code 17, button 18.
  const std::vector<Line> states = read_until("devices", "D", [](const std::vector<Line>& d) {
    return !d.empty() && d.back() == Line{"D", "1", "18:1"};
  });
  EXPECT_EQ(states, (std::vector<Line>{{"D", "1", "18:-1"}, {"D", "1", "18:1"}}));
}

TEST_F(MouseProbe, RawMovementReadsOnTheFirstMessageAndZeroOnTheSecond) {
  point_at(320, 200);
  ASSERT_TRUE(focus_window(window_));
  forget_earlier_input();
  // The focus reaches the window through the event loop; until it has, raw movement is not the
  // window's and is not recorded, so the move is repeated until one is.
  //
  // The index of the first message with a movement in it, or the count when there is none.
  auto first_raw = [](const std::vector<Line>& m) {
    for (size_t i = 0; i < m.size(); ++i)
      if (m[i][MMoveX] != "0" || m[i][MMoveY] != "0") return i;
    return m.size();
  };
  std::vector<Line> messages;
  for (int attempt = 0; attempt < 5 && first_raw(messages) + 1 >= messages.size(); ++attempt) {
    XTestFakeRelativeMotionEvent(test_display(), 7, -3, CurrentTime);
    XSync(test_display(), False);
    const std::vector<Line> got = read_until("mouse", "M", [&](const std::vector<Line>& m) {
      std::vector<Line> all = messages;
      all.insert(all.end(), m.begin(), m.end());
      return first_raw(all) + 1 < all.size();
    }, 1000);
    messages.insert(messages.end(), got.begin(), got.end());
  }
  ASSERT_LT(first_raw(messages) + 1, messages.size()) << "no raw movement read";
  const size_t i = first_raw(messages);
  EXPECT_EQ(messages[i][MMoveX], "7");
  EXPECT_EQ(messages[i][MMoveY], "-3");
  EXPECT_EQ(messages[i + 1][MMoveX], "0");
  EXPECT_EQ(messages[i + 1][MMoveY], "0");
  EXPECT_EQ(messages[i + 1][MX], messages[i][MX]);
  EXPECT_EQ(messages[i + 1][MY], messages[i][MY]);
}

}  // namespace
