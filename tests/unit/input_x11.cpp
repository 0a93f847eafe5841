// Input through a real window under Xvfb: XTest clicks, wheel turns, motion and keys travel through
// X, freeglut's callbacks and the X key hook into the mouse queue, the devices and the KeyBuffer,
// and the program's readers see them in the unscaled window.
#include "tests/support/xvfb.h"

#include <GL/glew.h>
#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/keysym.h>

#include "platform/x11.h"
#include "runtime/display/display.h"
#include "runtime/frame/frame.h"
// Xlib has a KeyCode of its own (the 8-bit X keycode); the runtime's 32-bit one is renamed for
// this file only. Both are plain typedefs, so the functions declared are the same ones.
#define KeyCode RuntimeKeyCode
#include "runtime/input/keyboard.h"
#undef KeyCode
#include "runtime/input/mouse.h"
#include "runtime/screen/screen.h"
#include "runtime/services/record_list.h"
#include "runtime/services/strings.h"

namespace {

void no_display() {}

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
      glutDisplayFunc(no_display);
      glutKeyboardFunc(keyboard_down_callback);
      glutKeyboardUpFunc(keyboard_up_callback);
      glutSpecialFunc(special_down_callback);
      glutSpecialUpFunc(special_up_callback);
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

}  // namespace
