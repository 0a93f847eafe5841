// From the X hooks' records to the runtime: scan codes of X keycodes, Pause and Break, the key-up
// that must report its key-down's code, focus loss, and raw motion only while focused. The records
// are fed as the wire hook would record them, so no server is needed.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <string>
#include <vector>

#include "platform/x11.h"
#include "runtime/frame/frame.h"
#include "runtime/input/keyboard.h"
#include "runtime/input/mouse.h"
#include "runtime/services/record_list.h"
#include "runtime/services/strings.h"

namespace {

constexpr uint16_t ControlState = 1u << 2;  // Xlib's ControlMask

TEST(X11Keys, KeycodesGiveSetOneScanCodes) {
  struct Row {
    const char* key;
    uint32_t keycode, state;
    int32_t scan;
  };
  const Row rows[] = {
      {"a", 38, 0, 0x01E},          {"Esc", 9, 0, 0x001},         {"F11", 95, 0, 0x057},
      {"F12", 96, 0, 0x058},        {"Left Ctrl", 37, 0, 0x01D},  {"Right Ctrl", 105, 0, 0x11D},
      {"Left Alt", 64, 0, 0x038},   {"Right Alt", 108, 0, 0x138}, {"Up", 111, 0, 0x148},
      {"Home", 110, 0, 0x147},      {"Insert", 118, 0, 0x152},    {"Delete", 119, 0, 0x153},
      {"KP Enter", 104, 0, 0x11C},  {"KP /", 106, 0, 0x135},      {"KP 7", 79, 0, 0x047},
      {"Num Lock", 77, 0, 0x145},   {"Scroll Lock", 78, 0, 0x046}, {"Caps Lock", 66, 0, 0x03A},
      {"Print", 107, 0, 0x137},     {"Super", 133, 0, 0x15B},     {"Menu", 135, 0, 0x15D},
      {"Pause", 127, 0, 0x045},     {"Ctrl+Pause", 127, ControlState, 0x146},
      {"Ctrl+a", 38, ControlState, 0x01E},
      {"below the keycodes", 7, 0, 0}, {"unassigned", 255, 0, 0}, {"out of range", 300, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(x11_keycode_to_scan(r.keycode, r.state), r.scan);
  }
}

class X11Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_init();
    strings_init();
    keyboard_init();
    mouse_init();
    x11_dispatch_reset();
    x11_dispatch_key_event({WireFocusIn, 0, 0, 0});
  }
  void TearDown() override { frame_init(); }

  static void feed(uint8_t kind, uint8_t keycode, uint16_t state = 0, uint32_t keysym = 0) {
    x11_dispatch_key_event(WireKeyEvent{kind, keycode, state, keysym});
  }
  // The keyboard device's newest state of one button.
  static int button(int32_t scan) {
    DeviceRecord& keyboard = DeviceList[DeviceKeyboard];
    std::lock_guard<std::mutex> guard(keyboard.lock);
    return device_state(keyboard, keyboard.state_count - 1)[scan];
  }
  static int32_t mouse_messages() {
    auto* queue = static_cast<MouseQueue*>(list_get(MouseQueueList, MouseWriteQueue.load()));
    std::lock_guard<std::mutex> guard(queue->lock);
    return queue->write_position;
  }
};

TEST_F(X11Dispatch, EveryKeyReachesTheKeyboardDevice) {
  feed(WireKeyDown, 38);
  EXPECT_EQ(button(0x01E), 1);
  feed(WireKeyDown, 105);
  EXPECT_EQ(button(0x11D), 1);
  feed(WireKeyUp, 38);
  EXPECT_EQ(button(0x01E), 0);
  EXPECT_EQ(button(0x11D), 1);
  EXPECT_FALSE(is_key_held(KeyCodePause));  // ordinary keys go to the key callbacks, not here
}

// The keys a US keyboard types are walked with real keys in input_x11; these are the keysyms it
// cannot send: keypad keys, other layouts' letters, and modifiers let go in another order.
TEST_F(X11Dispatch, KeysymsReachTheKeyCallbacks) {
  constexpr uint16_t ShiftState = 1u << 0, AltState = 1u << 3, NumLockState = 1u << 4;
  struct Event {
    uint8_t kind;
    uint32_t keysym;
    uint16_t state;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<int32_t> hits;
    std::string text;  // every read_key_text result, one after the other
  };
  const Case cases[] = {
      {"keypad Delete is Delete", {{WireKeyDown, XK_KP_Delete, 0}, {WireKeyUp, XK_KP_Delete, 0}},
       {KeyDelete, -KeyDelete}, std::string("\0S", 2)},
      {"Ctrl+keypad Enter is Ctrl+Enter",
       {{WireKeyDown, XK_Control_L, 0}, {WireKeyDown, XK_KP_Enter, ControlState},
        {WireKeyUp, XK_KP_Enter, ControlState}, {WireKeyUp, XK_Control_L, ControlState}},
       {KeyLeftCtrl, 13, -13, -KeyLeftCtrl}, "\n"},
      {"keypad digit and keypad Home", {{WireKeyDown, XK_KP_7, NumLockState}, {WireKeyDown, XK_KP_Home, 0}},
       {'7', KeyHome}, std::string("7\0G", 3)},
      {"Latin-1 letter", {{WireKeyDown, XK_eacute, 0}}, {0xE9}, "\xE9"},
      {"keys with neither a character nor a number the runtime keeps",
       {{WireKeyDown, XK_KP_Begin, 0}, {WireKeyDown, XK_Super_L, 0}, {WireKeyDown, XK_Num_Lock, 0},
        {WireKeyDown, XK_Pause, 0}, {WireKeyDown, XK_Menu, 0}},
       {}, ""},
      {"Alt let go under Shift is Meta",
       {{WireKeyDown, XK_Alt_R, 0}, {WireKeyDown, XK_Shift_L, AltState},
        {WireKeyUp, XK_Meta_R, ShiftState | AltState}},
       {KeyRightAlt, KeyLeftShift, -KeyRightAlt}, ""},
      {"Ctrl+Shift+Tab is Ctrl+Tab",
       {{WireKeyDown, XK_Control_L, 0}, {WireKeyDown, XK_Shift_L, ControlState},
        {WireKeyDown, XK_ISO_Left_Tab, ControlState | ShiftState}},
       {KeyLeftCtrl, KeyLeftShift, 9}, std::string("\0\x94", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Keycode 0 has no scan code: only the key callbacks see these events.
    for (const Event& e : c.events) feed(e.kind, 0, e.state, e.keysym);
    std::vector<int32_t> hits;
    while (int32_t hit = read_key_hit()) hits.push_back(hit);
    EXPECT_EQ(hits, c.hits);
    std::string text;
    for (;;) {
      const uint32_t mark = temp_mark();
      StringDescriptor* key = read_key_text();
      const std::string one(reinterpret_cast<const char*>(key->data), key->length);
      release_temporaries(mark, 0);
      if (one.empty()) break;
      text += one;
    }
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(X11Dispatch, PauseHoldsTheProgramAndIsReleased) {
  feed(WireKeyDown, 127);
  EXPECT_TRUE(is_key_held(KeyCodePause));
  EXPECT_EQ(PauseState.load() & 1, 1);
  EXPECT_NE(EventFlag.load(), 0);
  EXPECT_EQ(ProgramEnded.load(), 0);
  feed(WireKeyUp, 127);
  EXPECT_FALSE(is_key_held(KeyCodePause));
  EXPECT_EQ(button(0x045), 0);
}

TEST_F(X11Dispatch, BreakReleaseKeepsItsCodeWhenCtrlWasLetGoFirst) {
  feed(WireKeyDown, 37);
  feed(WireKeyDown, 127, ControlState);
  EXPECT_TRUE(is_key_held(KeyCodeBreak));
  EXPECT_EQ(ProgramEnded.load(), 1);
  EXPECT_EQ(button(0x146), 1);
  feed(WireKeyUp, 37, ControlState);
  feed(WireKeyUp, 127, 0);  // no Ctrl any more: still Break's release
  EXPECT_FALSE(is_key_held(KeyCodeBreak));
  EXPECT_FALSE(is_key_held(KeyCodePause));
  EXPECT_EQ(button(0x146), 0);
  EXPECT_EQ(button(0x045), 0);
}

TEST_F(X11Dispatch, AutoRepeatPressesPauseOnce) {
  feed(WireKeyDown, 127);
  PauseState.store(0);  // as if the program had seen the pause end
  feed(WireKeyDown, 127);
  feed(WireKeyDown, 127);
  EXPECT_EQ(PauseState.load(), 0u) << "a repeat paused again";
  feed(WireKeyUp, 127);
  EXPECT_FALSE(is_key_held(KeyCodePause));
}

TEST_F(X11Dispatch, FocusLossLetsGoOfHeldKeys) {
  feed(WireKeyDown, 38);
  feed(WireKeyDown, 127);
  feed(WireFocusOut, 0);
  EXPECT_EQ(button(0x01E), 0);
  EXPECT_EQ(button(0x045), 0);
  EXPECT_FALSE(is_key_held(KeyCodePause));
  const int32_t states = DeviceList[DeviceKeyboard].state_count;
  feed(WireKeyUp, 38);  // the late release after the focus came back changes nothing
  EXPECT_EQ(DeviceList[DeviceKeyboard].state_count, states);
}

TEST_F(X11Dispatch, FocusLossLetsGoOfHeldModifiersButNotLockStates) {
  const KeyCode modifiers[] = {KeyRightShift, KeyLeftShift, KeyRightCtrl, KeyLeftCtrl, KeyRightAlt, KeyLeftAlt};
  for (KeyCode code : modifiers) key_pressed(code);
  key_pressed(KeyCapsLockOn);  // Caps Lock on: a state, not a key held down
  feed(WireFocusOut, 0);
  for (KeyCode code : modifiers) EXPECT_FALSE(is_key_held(code)) << code;
  EXPECT_TRUE(is_key_held(KeyCapsLockOn));
}

TEST_F(X11Dispatch, RawMotionOnlyWhileFocused) {
  const int32_t before = mouse_messages();
  x11_dispatch_raw_motion(3, -2);
  const int32_t focused = mouse_messages();
  EXPECT_GT(focused, before);
  x11_dispatch_raw_motion(0, 0);
  EXPECT_EQ(mouse_messages(), focused);
  feed(WireFocusOut, 0);
  x11_dispatch_raw_motion(5, 5);
  EXPECT_EQ(mouse_messages(), focused);
}

TEST_F(X11Dispatch, KeyStormNeverGrowsTheDeviceBeyondItsCap) {
  for (int i = 0; i < 5000; ++i) {
    feed(WireKeyDown, static_cast<uint8_t>(9 + i % 60));
    feed(WireKeyUp, static_cast<uint8_t>(9 + i % 60));
  }
  EXPECT_LE(DeviceList[DeviceKeyboard].state_count, DeviceStateCap);
}

}  // namespace
