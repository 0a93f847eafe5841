// Input through a real window under Xvfb: XTest clicks, wheel turns, motion and keys travel through
// X, freeglut's callbacks and the X key hook into the mouse queue, the devices and the KeyBuffer,
// and the program's readers see them in the unscaled window.
#include "tests/support/xvfb.h"

#include <GL/glew.h>
#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/keysym.h>

#include "platform/x11.h"
#include "runtime/display/renderer_placement.h"
#include "runtime/frame/frame.h"
// Xlib has a KeyCode of its own (the 8-bit X keycode); the runtime's 32-bit one is renamed for
// this file only. Both are plain typedefs, so the functions declared are the same ones.
#define KeyCode RuntimeKeyCode
#include "runtime/input/keyboard.h"
#undef KeyCode
#include "runtime/input/mouse.h"
#include "runtime/screen/screen.h"
#include "runtime/services/record_list.h"
#include "runtime/services/low_memory.h"
#include "runtime/services/strings.h"

namespace {

class InputWindow : public XvfbTest {
 protected:
  static inline bool Created = false;
  static inline Window ProgramWindowId = 0;
  void SetUp() override {
    XvfbTest::SetUp();
    if (!Created) {
      int argc = 1;
      char name[] = "unit_input_x11";
      char* argv[] = {name, nullptr};
      glutInit(&argc, argv);
      glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
      glutInitWindowSize(640, 400);
      glutInitWindowPosition(0, 0);
      glutCreateWindow("qv input test");
      glutDisplayFunc(draw_nothing);
      glutMouseFunc(mouse_button_callback);
      glutMotionFunc(mouse_motion_callback);
      glutPassiveMotionFunc(mouse_motion_callback);
      glutMouseWheelFunc(mouse_wheel_callback);
      ASSERT_TRUE(x11_install_hooks());
      ProgramWindowId = static_cast<Window>(glXGetCurrentDrawable());
      Created = true;
    }
    strings_init();
    frame_init();
    screen_init();
    keyboard_init();
    mouse_init();
    // What the renderer leaves behind after presenting the 640 x 400 frame in its own window.
    compute_destination_for(640, 400, 640, 400, 0, 0);
    RenderFrameWidth = 640;
    RenderFrameHeight = 400;
    DisplayFrameWidth.store(640);
    DisplayFrameHeight.store(400);
    // A position no earlier test left the pointer at, so that the move is seen: once it has come
    // through, the window is mapped and every earlier event has been handled.
    static int shift = 0;
    const int x = 300 + ++shift, y = 200;
    mouse_move_in(ProgramWindowId, x, y);
    ASSERT_TRUE(pump_until([&] {
      const MouseMessage& m = queue().messages[queue().write_position];
      return m.x == x && m.y == y;
    }, 10000));
    if (!x11_window_focused()) {
      focus_window(ProgramWindowId);
      ASSERT_TRUE(pump_until([] { return x11_window_focused(); }, 5000));
    }
    mouse_init();  // start from an empty history
    keyboard_init();
  }
  // Runs the main thread's event loop until ready() holds.
  static bool pump_until(const std::function<bool()>& ready, int timeout_ms) {
    return wait_until([&] {
      glutMainLoopEvent();
      x11_pump_events();
      return ready();
    }, timeout_ms);
  }
  static MouseQueue& queue() {
    return *static_cast<MouseQueue*>(list_get(MouseQueueList, MouseReadQueue.load()));
  }
  static bool unread() { return queue().read_position != queue().write_position; }
  // Reads every unread message (the program's loop) and returns them.
  static std::vector<MouseMessage> take_messages() {
    std::vector<MouseMessage> out;
    while (next_mouse_input(0, false)) out.push_back(queue().messages[queue().read_position]);
    return out;
  }
};

TEST_F(InputWindow, ClickReachesTheQueueAndTheMouseDevice) {
  mouse_move_in(ProgramWindowId, 100, 50);
  mouse_click(1);
  ASSERT_TRUE(pump_until([] { return queue().messages[queue().write_position].buttons == 0 &&
                                      DeviceList[DeviceMouse].state_count >= 4; }, 5000));
  // The click, wherever X adds motion around it: a message with the left button, a later one
  // without, all at the click's position.
  std::vector<uint32_t> buttons;
  for (const MouseMessage& m : take_messages()) {
    EXPECT_EQ(m.x, 100);
    EXPECT_EQ(m.y, 50);
    if (buttons.empty() || buttons.back() != m.buttons) buttons.push_back(m.buttons);
  }
  EXPECT_EQ(buttons, (std::vector<uint32_t>{0, MouseLeft, 0}));

  std::vector<int32_t> left;  // button 1 of device 2, each change as the states are taken
  while (next_device_input(DeviceMouse, true)) {
    if (int32_t change = device_button_change(1, true)) left.push_back(change);
  }
  EXPECT_EQ(left, (std::vector<int32_t>{-1, 1}));
}

TEST_F(InputWindow, WheelTurnGivesBitThenClear) {
  mouse_click(4);
  ASSERT_TRUE(pump_until([] { return DeviceList[DeviceMouse].state_count >= 4; }, 5000));
  ASSERT_EQ(next_mouse_input(0, false), -1);
  EXPECT_EQ(mouse_wheel(0, false), -1);
  ASSERT_EQ(next_mouse_input(0, false), -1);
  EXPECT_EQ(mouse_wheel(0, false), 0);
  ASSERT_EQ(next_device_input(DeviceMouse, true), -1);
  EXPECT_EQ(device_wheel(3, true), -1.0f);
  ASSERT_EQ(next_device_input(DeviceMouse, true), -1);
  EXPECT_EQ(device_wheel(3, true), 0.0f);
}

TEST_F(InputWindow, MotionMapsToColumnsAndRowsInTheUnscaledWindow) {
  struct Case { int x, y; float column, row; };
  const Case cases[] = {{0, 0, 1, 1}, {7, 15, 1, 1}, {8, 16, 2, 2}, {632, 384, 80, 25}, {639, 399, 80, 25}};
  for (const Case& c : cases) {
    mouse_move_in(ProgramWindowId, c.x, c.y);
    ASSERT_TRUE(pump_until([&] {
      const MouseMessage& m = queue().messages[queue().write_position];
      return m.x == c.x && m.y == c.y;
    }, 5000)) << c.x << "," << c.y;
    take_messages();
    EXPECT_EQ(mouse_x(0, false), c.column) << c.x;
    EXPECT_EQ(mouse_y(0, false), c.row) << c.y;
  }
  // The device sees the same motion as axes from -1 to +1.
  while (next_device_input(DeviceMouse, true)) {}
  EXPECT_EQ(device_axis(1, true), 1.0f);
  EXPECT_EQ(device_axis(2, true), 1.0f);
}

TEST_F(InputWindow, KeysReachTheBufferAndAHeldKeyMakesOneDeviceState) {
  key_tap_keysym(XK_q);
  ASSERT_TRUE(pump_until([] { return key_buffer_count() == 1; }, 5000));
  uint8_t ch = 0, scan = 0;
  ASSERT_TRUE(take_key_buffer_entry(&ch, &scan));
  EXPECT_EQ(ch, 'q');
  EXPECT_EQ(scan, 16);
  ASSERT_TRUE(pump_until([] { return DeviceList[DeviceKeyboard].state_count == 4; }, 5000));
  while (next_device_input(DeviceKeyboard, true)) {}

  // Held until the server repeats it: the KeyBuffer gets every repeat, the device one state.
  key_press_keysym(XK_w);
  bool repeated = pump_until([] { return key_buffer_count() >= 3; }, 5000);
  key_release_keysym(XK_w);
  ASSERT_TRUE(repeated);
  ASSERT_TRUE(pump_until([] { return !is_key_held('w'); }, 5000));
  int states = 0;
  std::vector<int32_t> changes;
  while (next_device_input(DeviceKeyboard, true)) {
    ++states;
    changes.push_back(device_button_change(17 + 1, true));  // w: scan code 17, button 18
  }
  EXPECT_EQ(states, 2);
  EXPECT_EQ(changes, (std::vector<int32_t>{-1, 1}));
}

// ---- Every key of a US keyboard against the key translation table --------------------------------
constexpr int32_t ext(int32_t scan) { return scan * 256; }

// One row per physical key: the key's scan code, what it types without and with Shift (its
// character, or its extended key code), and the table's results in the normal, Shift, Ctrl and Alt
// states for the row of the character it types unshifted. A key with two characters has two rows
// that differ only in that their normal and Shift results are the character itself.
struct KeyRow {
  const char* name;
  KeySym keysym;
  uint8_t scan;
  int32_t plain, shifted;
  int32_t normal, shift, ctrl, alt;
};
const KeyRow UsKeys[] = {
    {"a", XK_a, 30, 'a', 'A', 'a', 'a', 1, ext(30)},   {"b", XK_b, 48, 'b', 'B', 'b', 'b', 2, ext(48)},
    {"c", XK_c, 46, 'c', 'C', 'c', 'c', 3, ext(46)},   {"d", XK_d, 32, 'd', 'D', 'd', 'd', 4, ext(32)},
    {"e", XK_e, 18, 'e', 'E', 'e', 'e', 5, ext(18)},   {"f", XK_f, 33, 'f', 'F', 'f', 'f', 6, ext(33)},
    {"g", XK_g, 34, 'g', 'G', 'g', 'g', 7, ext(34)},   {"h", XK_h, 35, 'h', 'H', 'h', 'h', 8, ext(35)},
    {"i", XK_i, 23, 'i', 'I', 'i', 'i', 9, ext(23)},   {"j", XK_j, 36, 'j', 'J', 'j', 'j', 10, ext(36)},
    {"k", XK_k, 37, 'k', 'K', 'k', 'k', 11, ext(37)},  {"l", XK_l, 38, 'l', 'L', 'l', 'l', 12, ext(38)},
    {"m", XK_m, 50, 'm', 'M', 'm', 'm', 13, ext(50)},  {"n", XK_n, 49, 'n', 'N', 'n', 'n', 14, ext(49)},
    {"o", XK_o, 24, 'o', 'O', 'o', 'o', 15, ext(24)},  {"p", XK_p, 25, 'p', 'P', 'p', 'p', 16, ext(25)},
    {"q", XK_q, 16, 'q', 'Q', 'q', 'q', 17, ext(16)},  {"r", XK_r, 19, 'r', 'R', 'r', 'r', 18, ext(19)},
    {"s", XK_s, 31, 's', 'S', 's', 's', 19, ext(31)},  {"t", XK_t, 20, 't', 'T', 't', 't', 20, ext(20)},
    {"u", XK_u, 22, 'u', 'U', 'u', 'u', 21, ext(22)},  {"v", XK_v, 47, 'v', 'V', 'v', 'v', 22, ext(47)},
    {"w", XK_w, 17, 'w', 'W', 'w', 'w', 23, ext(17)},  {"x", XK_x, 45, 'x', 'X', 'x', 'x', 24, ext(45)},
    {"y", XK_y, 21, 'y', 'Y', 'y', 'y', 25, ext(21)},  {"z", XK_z, 44, 'z', 'Z', 'z', 'z', 26, ext(44)},
    {"1", XK_1, 2, '1', '!', '1', '1', 0, ext(120)},   {"2", XK_2, 3, '2', '@', '2', '2', ext(3), ext(121)},
    {"3", XK_3, 4, '3', '#', '3', '3', 0, ext(122)},   {"4", XK_4, 5, '4', '$', '4', '4', 0, ext(123)},
    {"5", XK_5, 6, '5', '%', '5', '5', 0, ext(124)},   {"6", XK_6, 7, '6', '^', '6', '6', 30, ext(125)},
    {"7", XK_7, 8, '7', '&', '7', '7', 0, ext(126)},   {"8", XK_8, 9, '8', '*', '8', '8', 0, ext(127)},
    {"9", XK_9, 10, '9', '(', '9', '9', 0, ext(128)},  {"0", XK_0, 11, '0', ')', '0', '0', 0, ext(129)},
    {"-", XK_minus, 12, '-', '_', '-', '-', 31, ext(130)},
    {"=", XK_equal, 13, '=', '+', '=', '=', 0, ext(131)},
    {"[", XK_bracketleft, 26, '[', '{', '[', '[', 27, ext(26)},
    {"]", XK_bracketright, 27, ']', '}', ']', ']', 29, ext(27)},
    {"\\", XK_backslash, 43, '\\', '|', '\\', '\\', 28, ext(43)},
    {";", XK_semicolon, 39, ';', ':', ';', ';', 0, ext(39)},
    {"'", XK_apostrophe, 40, '\'', '"', '\'', '\'', 0, ext(40)},
    {"`", XK_grave, 41, '`', '~', '`', '`', 0, ext(41)},
    {",", XK_comma, 51, ',', '<', ',', ',', 0, ext(51)},
    {".", XK_period, 52, '.', '>', '.', '.', 0, ext(52)},
    {"/", XK_slash, 53, '/', '?', '/', '/', 0, ext(53)},
    {"Backspace", XK_BackSpace, 14, 8, 8, 8, 8, 127, ext(14)},
    {"Tab", XK_Tab, 15, 9, 9, 9, ext(15), ext(148), 0},
    {"Enter", XK_Return, 28, 13, 13, 13, 13, 10, 0},
    {"Escape", XK_Escape, 1, 27, 27, 27, 27, 27, 0},
    {"Space", XK_space, 57, 32, 32, 32, 32, 32, 0},
    {"F1", XK_F1, 59, ext(59), ext(59), ext(59), ext(84), ext(94), ext(104)},
    {"F2", XK_F2, 60, ext(60), ext(60), ext(60), ext(85), ext(95), ext(105)},
    {"F3", XK_F3, 61, ext(61), ext(61), ext(61), ext(86), ext(96), ext(106)},
    {"F4", XK_F4, 62, ext(62), ext(62), ext(62), ext(87), ext(97), ext(107)},
    {"F5", XK_F5, 63, ext(63), ext(63), ext(63), ext(88), ext(98), ext(108)},
    {"F6", XK_F6, 64, ext(64), ext(64), ext(64), ext(89), ext(99), ext(109)},
    {"F7", XK_F7, 65, ext(65), ext(65), ext(65), ext(90), ext(100), ext(110)},
    {"F8", XK_F8, 66, ext(66), ext(66), ext(66), ext(91), ext(101), ext(111)},
    {"F9", XK_F9, 67, ext(67), ext(67), ext(67), ext(92), ext(102), ext(112)},
    {"F10", XK_F10, 68, ext(68), ext(68), ext(68), ext(93), ext(103), ext(113)},
    {"F11", XK_F11, 87, ext(133), ext(133), ext(133), ext(133), ext(137), ext(139)},
    {"F12", XK_F12, 88, ext(134), ext(134), ext(134), ext(134), ext(138), ext(140)},
    {"Home", XK_Home, 71, ext(71), ext(71), ext(71), ext(71), ext(119), ext(151)},
    {"Up", XK_Up, 72, ext(72), ext(72), ext(72), ext(72), ext(141), ext(152)},
    {"Page Up", XK_Prior, 73, ext(73), ext(73), ext(73), ext(73), ext(132), ext(153)},
    {"Left", XK_Left, 75, ext(75), ext(75), ext(75), ext(75), ext(115), ext(155)},
    {"Right", XK_Right, 77, ext(77), ext(77), ext(77), ext(77), ext(116), ext(157)},
    {"End", XK_End, 79, ext(79), ext(79), ext(79), ext(79), ext(117), ext(159)},
    {"Down", XK_Down, 80, ext(80), ext(80), ext(80), ext(80), ext(145), ext(160)},
    {"Page Down", XK_Next, 81, ext(81), ext(81), ext(81), ext(81), ext(118), ext(161)},
    {"Insert", XK_Insert, 82, ext(82), ext(82), ext(82), ext(82), ext(146), ext(162)},
    {"Delete", XK_Delete, 83, ext(83), ext(83), ext(83), ext(83), ext(147), ext(163)},
};

// What one chord leaves behind: the code the press and the release put in the KeyHitQueue (0: no
// entry), the result stored in the KeyBuffer (table form: below 256 a character with scan code
// `scan`, 256 and up an extended key, 0 nothing) and what else the press did.
enum Effect { NoEffect, EndsProgram, StepsFullScreen };
struct Outcome {
  int32_t press, release, result;
  uint8_t scan;
  Effect effect;
};
enum Mods : unsigned { Shift = 1, Ctrl = 2, Alt = 4, CapsLock = 8 };

// Chords whose outcome is not the table's result for the key: the ones the keyboard itself takes
// for something else, and the ones the character callback cannot place on the key's row.
struct Deviation {
  const char* key;
  unsigned mods;
  Outcome outcome;
};
const Deviation Deviations[] = {
    {"F4", Alt, {0, -KeyF4, 0, 0, EndsProgram}},
    {"Enter", Alt, {0, -13, 0, 0, StepsFullScreen}},
};

Outcome table_outcome(const KeyRow& key, unsigned mods) {
  for (const Deviation& d : Deviations)
    if (std::string(d.key) == key.name && d.mods == mods) return d.outcome;
  // Caps Lock swaps the two rows of a letter; Shift swaps them for every key with two characters.
  const bool letter = key.plain >= 'a' && key.plain <= 'z';
  const bool shifted_row = ((mods & Shift) != 0) != (letter && (mods & CapsLock) != 0);
  const int32_t code = shifted_row ? key.shifted : key.plain;
  const bool own_row = key.plain != key.shifted && code < 256;  // normal and Shift: itself
  int32_t result = key.normal;
  if (mods & Alt)
    result = key.alt;
  else if (mods & Ctrl)
    result = key.ctrl;
  else if (mods & Shift)
    result = own_row ? code : key.shift;
  else if (own_row)
    result = code;
  return Outcome{code, -code, result, key.scan, NoEffect};
}

int StepsTaken = 0;
void count_step() { ++StepsTaken; }

std::string chord_name(const KeyRow& key, unsigned mods) {
  return std::string(key.name) + (mods & CapsLock ? " +Caps Lock" : "") + (mods & Shift ? " +Shift" : "") +
         (mods & Ctrl ? " +Ctrl" : "") + (mods & Alt ? " +Alt" : "");
}

// Every chord that reaches each of the key's rows in each state: a letter's capital row without
// Shift only under Caps Lock, a second character's row in the Ctrl and Alt states only with Shift.
std::vector<unsigned> chords_of(const KeyRow& key) {
  std::vector<unsigned> chords = {0, Shift, Ctrl, Alt};
  if (key.plain != key.shifted) chords.insert(chords.end(), {Ctrl | Shift, Alt | Shift});
  if (key.plain >= 'a' && key.plain <= 'z') chords.insert(chords.end(), {CapsLock, CapsLock | Shift});
  return chords;
}

// Types the chord with real keys (modifiers down, key tapped, modifiers up in reverse order) and
// returns the KeyHitQueue entries it must leave.
std::vector<int32_t> type_chord(const KeyRow& key, unsigned mods, const Outcome& want) {
  const struct { unsigned bit; KeySym keysym; RuntimeKeyCode code; } modifiers[] = {
      {Shift, XK_Shift_L, KeyLeftShift}, {Ctrl, XK_Control_L, KeyLeftCtrl}, {Alt, XK_Alt_L, KeyLeftAlt}};
  std::vector<int32_t> expected;
  if (mods & CapsLock) key_tap_keysym(XK_Caps_Lock);
  for (const auto& m : modifiers)
    if (mods & m.bit) {
      key_press_keysym(m.keysym);
      expected.push_back(m.code);
    }
  key_tap_keysym(key.keysym);
  if (want.press) expected.push_back(want.press);
  if (want.release) expected.push_back(want.release);
  for (auto m = std::rbegin(modifiers); m != std::rend(modifiers); ++m)
    if (mods & m->bit) {
      key_release_keysym(m->keysym);
      expected.push_back(-m->code);
    }
  if (mods & CapsLock) key_tap_keysym(XK_Caps_Lock);
  return expected;
}

// The KeyBuffer bytes and read_key_text against the result: a character with the row's scan code
// reads as the character alone, an extended result as 0 and its scan code, no result as nothing.
void expect_key_buffer(const Outcome& want) {
  std::string entry;
  if (want.result >= 256)
    entry = {'\0', static_cast<char>(want.result / 256)};
  else if (want.result > 0)
    entry = {static_cast<char>(want.result), static_cast<char>(want.scan)};
  ASSERT_EQ(key_buffer_count(), entry.empty() ? 0 : 1);
  if (!entry.empty()) {
    const uint8_t head = key_ring_load(KeyBufferHeadAddress);
    EXPECT_EQ(LowMemory[KeyBufferBase + head], static_cast<uint8_t>(entry[0]));
    EXPECT_EQ(LowMemory[KeyBufferBase + head + 1], static_cast<uint8_t>(entry[1]));
  }
  const std::string text = entry.empty() || entry[0] == '\0' ? entry : entry.substr(0, 1);
  const uint32_t mark = temp_mark();
  StringDescriptor* read = read_key_text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->data), read->length), text);
  release_temporaries(mark, 0);
}

TEST_F(InputWindow, EveryUsKeyInEveryStateGivesTheTableResult) {
  KeyStates locks{};
  ASSERT_TRUE(query_key_states(&locks));
  if (locks.caps_lock_on) key_tap_keysym(XK_Caps_Lock);  // whatever an earlier test left
  for (const KeyRow& key : UsKeys) {
    for (unsigned mods : chords_of(key)) {
      SCOPED_TRACE(chord_name(key, mods));
      keyboard_init();
      FullScreenStepHook = count_step;
      StepsTaken = 0;
      ProgramEnded.store(0);
      const Outcome want = table_outcome(key, mods);
      const std::vector<int32_t> expected = type_chord(key, mods, want);
      // The chord's last key-hit entry is the last thing it does: once it is in, all of it is.
      std::vector<int32_t> hits;
      pump_until([&] {
        while (int32_t hit = read_key_hit()) hits.push_back(hit);
        return !hits.empty() && hits.back() == expected.back();
      }, 2000);
      EXPECT_EQ(hits, expected);
      EXPECT_EQ(ProgramEnded.load(), want.effect == EndsProgram ? 1 : 0);
      EXPECT_EQ(StepsTaken, want.effect == StepsFullScreen ? 1 : 0);
      expect_key_buffer(want);
    }
  }
  ProgramEnded.store(0);
}

}  // namespace
