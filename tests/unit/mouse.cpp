// Mouse messages and input devices, driven through the freeglut callbacks and the X hooks' entry
// points as the main thread drives them, read back through the program's readers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/x11.h"
#include "runtime/display/renderer_placement.h"
#include "runtime/frame/frame.h"
#include "runtime/input/mouse.h"
#include "runtime/screen/screen.h"
#include "runtime/services/record_list.h"
#include "runtime/services/strings.h"

namespace {

// Every test starts from fresh string, frame and mouse state. The 640 x 400 display frame is what
// pixel positions are mapped against and device axes measured from.
class Mouse : public ::testing::Test {
 protected:
  void SetUp() override {
    strings_init();
    frame_init();
    mouse_init();
    DisplayFrameWidth.store(640);
    DisplayFrameHeight.store(400);
  }
  static MouseQueue& queue() {
    // The queue the mouse readers use is the MouseQueueList record whose index MouseReadQueue
    // holds.
    return *static_cast<MouseQueue*>(list_get(MouseQueueList, MouseReadQueue.load()));
  }
  // DeviceList is indexed by device number itself. StartupDevices shows 1 as the keyboard and 2 as
  // the mouse.
  static DeviceRecord& device(int32_t d) { return DeviceList[d]; }
  // Checks the pending error, then clears it and EventFlag so the next case starts with neither
  // set.
  static void expect_error(uint32_t code) {
    EXPECT_EQ(PendingError.load(), code);
    PendingError.store(0);
    EventFlag.store(0);
  }
};

TEST_F(Mouse, StartupDevices) {
  EXPECT_EQ(device_count(), 2);
  // state_size is the byte length of one stored state. The keyboard's 520 is its 512 button bytes
  // plus the 8-byte stamp that DeviceModel keeps at the end of each state.
  struct Expect { int32_t d, kind, buttons, axes, wheels, size; const char* name; const char* description; };
  const Expect expected[] = {
      {1, DeviceKindKeyboard, 512, 0, 0, 520, "[KEYBOARD][BUTTON]", "Keyboard"},
      {2, DeviceKindMouse, 3, 2, 3, 32, "[MOUSE][BUTTON][AXIS][WHEEL]", "Mouse"},
  };
  for (const Expect& e : expected) {
    DeviceRecord& d = device(e.d);
    EXPECT_EQ(d.in_use, 1);
    EXPECT_EQ(d.kind, e.kind);
    EXPECT_EQ(d.state_size, e.size);
    EXPECT_EQ(d.state_count, 2);
    EXPECT_EQ(d.state_capacity, 2);
    EXPECT_STREQ(d.description, e.description);
    EXPECT_EQ(device_last_button(e.d, true), e.buttons);
    EXPECT_EQ(device_last_axis(e.d, true), e.axes);
    EXPECT_EQ(device_last_wheel(e.d, true), e.wheels);
    // device_name returns a temporary string, so the mark and release around it keep temporaries
    // from piling up over the loop.
    uint32_t mark = temp_mark();
    StringDescriptor* name = device_name(e.d, true);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name->data), name->length), e.name);
    release_temporaries(mark, 0);
  }
  EXPECT_EQ(CurrentDevice.load(), -1);
  EXPECT_EQ(DeviceInputCounter.load(), 0u);
}

TEST_F(Mouse, BadNumbersRaiseErrors) {
  struct Case { const char* name; std::function<double()> call; uint32_t error; };
  // Each call must return 0 and leave the listed error pending. Order matters: "no current device"
  // runs before any case assigns CurrentDevice, and the value a case assigns stays set for the
  // cases after it.
  const Case cases[] = {
      {"device 0", [] { return next_device_input(0, true); }, 5},
      {"device 3", [] { return next_device_input(3, true); }, 5},
      {"no current device", [] { return device_button(1, true); }, 5},
      {"name of device 9", [] { return device_name(9, true)->length; }, 5},
      {"last axis of device -1", [] { return device_last_axis(-1, true); }, 5},
      {"button 513", [] { CurrentDevice = 1; return device_button(513, true); }, 5},
      {"button 0", [] { CurrentDevice = 1; return device_button_change(0, true); }, 5},
      {"axis 3", [] { CurrentDevice = 2; return device_axis(3, true); }, 5},
      {"wheel 4", [] { CurrentDevice = 2; return device_wheel(4, true); }, 5},
      {"keyboard has no axis", [] { CurrentDevice = 1; return device_axis(1, false); }, 5},
      {"mouse button 0", [] { return mouse_button(0, 0, false); }, 5},
      {"queue 7", [] { return mouse_x(7, true); }, 258},
      {"queue 0 named", [] { return next_mouse_input(0, true); }, 258},
      {"queue -1", [] { return mouse_wheel(-1, true); }, 258},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t mark = temp_mark();
    EXPECT_EQ(c.call(), 0);
    release_temporaries(mark, 0);
    expect_error(c.error);
  }
}

// ---- Mouse messages ---------------------------------------------------------------------------------

TEST_F(Mouse, ClickWheelMotionAndRawMovementMessages) {
  // Callback buttons 0, 2 and 1 (left, right, middle) read back through mouse_button as 1, 2 and
  // 3, and a held button reads -1. next_mouse_input returns -1 when it has moved to a new message
  // and 0 when none is left.
  mouse_button_callback(0, 0, 10, 20);  // left down
  ASSERT_EQ(next_mouse_input(0, false), -1);
  EXPECT_EQ(mouse_button(1, 0, false), -1);
  EXPECT_EQ(mouse_button(2, 0, false), 0);
  mouse_button_callback(2, 0, 11, 21);  // right down: both held now
  ASSERT_EQ(next_mouse_input(0, false), -1);
  // Each message records every button held at that moment, not only the one that changed.
  EXPECT_EQ(queue().messages[queue().read_position].buttons, MouseLeft | MouseRight);
  EXPECT_EQ(mouse_button(2, 0, false), -1);
  EXPECT_EQ(mouse_button(3, 0, false), 0);
  EXPECT_EQ(mouse_button(4, 0, false), 0);
  mouse_button_callback(0, 1, 11, 21);
  mouse_button_callback(2, 1, 11, 21);
  mouse_button_callback(1, 0, 11, 21);  // middle
  // Three messages: left up, right up, middle down.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(next_mouse_input(0, false), -1);
  EXPECT_EQ(mouse_button(3, 0, false), -1);
  EXPECT_EQ(mouse_button(1, 0, false), 0);
  mouse_button_callback(1, 1, 11, 21);
  // Consumes the middle release so the wheel checks start with an empty queue.
  next_mouse_input(0, false);

  // A wheel turn: the bit, then the bit cleared.
  for (auto [direction, reading] : {std::pair{1, -1}, std::pair{-1, 1}}) {
    // Each turn queues two messages. Direction 1 reads -1 and direction -1 reads 1, and the second
    // message reads 0.
    mouse_wheel_callback(0, direction, 5, 6);
    ASSERT_EQ(next_mouse_input(0, false), -1);
    EXPECT_EQ(mouse_wheel(0, false), reading);
    ASSERT_EQ(next_mouse_input(0, false), -1);
    EXPECT_EQ(mouse_wheel(0, false), 0);
    EXPECT_EQ(next_mouse_input(0, false), 0);
  }

  // A motion: two identical messages carrying the held buttons.
  mouse_button_callback(0, 0, 5, 6);
  next_mouse_input(0, false);
  mouse_motion_callback(300, 200);
  // One motion callback gives two messages. The memcmp below compares them byte for byte, padding
  // included.
  ASSERT_EQ(next_mouse_input(0, false), -1);
  MouseMessage first = queue().messages[queue().read_position];
  ASSERT_EQ(next_mouse_input(0, false), -1);
  MouseMessage second = queue().messages[queue().read_position];
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  EXPECT_EQ(first.x, 300);
  EXPECT_EQ(first.buttons, MouseLeft);

  // Raw movement: at the last position, the movement on the first message only.
  raw_mouse_movement(7, -3);
  // Raw movement also queues two messages at the last known position with the held buttons, and
  // only the first carries the movement.
  ASSERT_EQ(next_mouse_input(0, false), -1);
  EXPECT_EQ(mouse_movement_x(0, false), 7);
  EXPECT_EQ(mouse_movement_y(0, false), -3);
  EXPECT_EQ(queue().messages[queue().read_position].x, 300);
  EXPECT_EQ(queue().messages[queue().read_position].buttons, MouseLeft);
  ASSERT_EQ(next_mouse_input(0, false), -1);
  EXPECT_EQ(mouse_movement_x(0, false), 0);
  EXPECT_EQ(mouse_movement_y(0, false), 0);
  EXPECT_EQ(next_mouse_input(0, false), 0);
}

// Callback button 3 or -1, a button state of 2 and a wheel direction of 0 must write no message
// and take no stamp.
TEST_F(Mouse, ButtonsTheCallbackDoesNotKnowAreIgnored) {
  int32_t write = queue().write_position;
  uint64_t stamps = DeviceInputCounter.load();
  mouse_button_callback(3, 0, 1, 1);
  mouse_button_callback(-1, 0, 1, 1);
  mouse_button_callback(0, 2, 1, 1);
  mouse_wheel_callback(0, 0, 1, 1);
  EXPECT_EQ(queue().write_position, write);
  EXPECT_EQ(DeviceInputCounter.load(), stamps);
}

TEST_F(Mouse, FullQueueDropsUnreadMessages) {
  // Each raw movement writes two messages, so the ring wraps many times. The x value cycles from 1
  // to 1000, so the first message of every pair is nonzero.
  for (int i = 1; i < MouseQueueLength; ++i) raw_mouse_movement(i % 1000 + 1, 0);  // 2 messages each
  // 131,070 writes wrapped the ring: reading gives at most a ring's worth, newest last.
  int unread = 0;
  while (next_mouse_input(0, false)) ++unread;
  EXPECT_LT(unread, MouseQueueLength);
  // The pair's second half, with movement 0, was written last, which shows that the newest message
  // survived the overflow.
  EXPECT_EQ(mouse_movement_x(0, false), 0);  // the newest message, the zero half of the pair

  // Exactly full: one write onto the read position leaves nothing unread, the newest current.
  mouse_init();
  // After mouse_init, one push short of the ring length leaves write_position at MouseQueueLength
  // - 1. The fourth field of a pushed message is what mouse_movement_x reads.
  for (int i = 1; i < MouseQueueLength; ++i) push_mouse_message({1, 1, 0, 0, 0});
  EXPECT_EQ(queue().write_position, MouseQueueLength - 1);
  push_mouse_message({2, 3, 0, 9, 0});
  // The push that lands on the read position leaves nothing unread, yet its message becomes
  // current, so movement 9 reads back without advancing.
  EXPECT_EQ(next_mouse_input(0, false), 0);
  EXPECT_EQ(mouse_movement_x(0, false), 9);
  push_mouse_message({4, 4, 0, 5, 0});
  // Once that message is current, the next push is unread again.
  EXPECT_EQ(next_mouse_input(0, false), -1);
  EXPECT_EQ(mouse_movement_x(0, false), 5);
}

// ---- Device states ----------------------------------------------------------------------------------

// The list as the plain rule keeps it: a copy of the last state per input, the oldest dropped at
// the cap and when the program takes an input.
struct DeviceModel {
  // Oldest state first. The first two entries stand for states the program has already taken,
  // matching the two states each device starts with. Entries from index 2 on are inputs still
  // waiting, which is why take compares stamp(2).
  std::deque<std::vector<uint8_t>> states;
  explicit DeviceModel(int32_t size) : states(2, std::vector<uint8_t>(static_cast<size_t>(size))) {}
  // Drops the oldest state when the list holds DeviceStateCap, then appends a copy of the newest
  // state with the new stamp in its last 8 bytes. The copy is returned so the caller can apply the
  // input's change to it.
  std::vector<uint8_t>& add(uint64_t stamp) {
    if (states.size() == static_cast<size_t>(DeviceStateCap)) states.pop_front();
    states.push_back(states.back());
    std::memcpy(states.back().data() + states.back().size() - 8, &stamp, 8);
    return states.back();
  }
  uint64_t stamp(size_t index) const {
    uint64_t value;
    std::memcpy(&value, states[index].data() + states[index].size() - 8, 8);
    return value;
  }
};

// Sends 100000 inputs to the keyboard and mouse devices and compares each device's state list byte
// for byte with the model, taking inputs now and then as the program would.
TEST_F(Mouse, DeviceStormKeepsThePlainRulesStates) {
  DeviceModel keyboard(device(DeviceKeyboard).state_size), mouse(device(DeviceMouse).state_size);
  DeviceModel* model[] = {nullptr, &keyboard, &mouse};
  uint64_t stamp = 0;
  auto same = [&](int32_t d) {
    const DeviceRecord& r = device(d);
    // Equal only when the counts match and every stored state matches its model entry byte for
    // byte.
    if (static_cast<size_t>(r.state_count) != model[d]->states.size()) return false;
    for (int32_t i = 0; i < r.state_count; ++i)
      if (std::memcmp(device_state(r, i), model[d]->states[static_cast<size_t>(i)].data(),
                      static_cast<size_t>(r.state_size)) != 0)
        return false;
    return true;
  };
  // Takes the oldest waiting input of any device, in the device and in the model.
  auto take = [&]() {
    // The expected device is the one whose oldest waiting input has the smallest stamp, or 0 when
    // neither has an input waiting. next_device_input must pick the same one.
    int32_t expected = 0;
    for (int32_t d : {DeviceKeyboard, DeviceMouse})
      if (model[d]->states.size() > 2 &&
          (expected == 0 || model[d]->stamp(2) < model[expected]->stamp(2)))
        expected = d;
    EXPECT_EQ(next_device_input(0, false), expected);
    if (expected != 0) model[expected]->states.pop_front();
    return expected;
  };

  // Key presses and releases, corner-to-corner moves (axes exactly -1 and +1) and button presses,
  // with a few inputs taken now and then so the lists wrap while they are being read.
  for (int i = 0; i < 100000; ++i) {
    // Kinds take turns: key, motion, mouse button. Each key is pressed and then released before
    // the next scan code: i 0 presses scan 0, i 3 releases it, and i 6 presses scan 1.
    const int kind = i % 3;
    if (kind == 0) {
      const int32_t scan = (i / 6) % 512;
      const bool down = (i / 3) % 2 == 0;
      keyboard_device_event(down ? KeyMessageDown : KeyMessageUp, scan);
      keyboard.add(stamp++)[static_cast<size_t>(scan)] = down ? 1 : 0;
    } else if (kind == 1) {
      // Motions alternate between the far corner (639, 399), where both axes read +1, and the
      // origin, where both read -1.
      const bool far = (i / 3) % 2 == 0;
      mouse_motion_callback(far ? 639 : 0, far ? 399 : 0);
      MouseDeviceState s;
      std::vector<uint8_t>& bytes = mouse.add(stamp++);
      std::memcpy(&s, bytes.data(), sizeof s);
      s.axis[0] = s.axis[1] = far ? 1.0f : -1.0f;
      std::memcpy(bytes.data(), &s, sizeof s);
    } else {
      // The button cycles 0, 1, 2, with three presses followed by three releases: i 2 presses
      // button 0, i 5 presses button 1, i 8 presses button 2, and i 11 releases button 0.
      const int button = (i / 3) % 3;
      const bool down = (i / 9) % 2 == 0;
      mouse_button_callback(button, down ? 0 : 1, 0, 0);
      mouse.add(stamp++)[offsetof(MouseDeviceState, button) + static_cast<size_t>(button)] = down ? 1 : 0;
    }
    // Often while the lists grow (each growth then starts from a ring that has moved), seldom after.
    if (i % (i < 5000 ? 97 : 4999) == 0) {
      // Runs at i 0 and at every 97th input below 5000, then every 4999th input. Each run takes up
      // to seven inputs.
      for (int t = 0; t < 7; ++t) take();
      ASSERT_TRUE(same(DeviceKeyboard) && same(DeviceMouse)) << "at input " << i;
    }
  }
  // Every input took exactly one stamp, so the counter equals the number of model states added.
  EXPECT_EQ(DeviceInputCounter.load(), stamp);
  for (int32_t d : {DeviceKeyboard, DeviceMouse}) {
    EXPECT_EQ(device(d).state_count, DeviceStateCap) << d;
    EXPECT_EQ(device(d).state_capacity, DeviceStateCap) << d;
    EXPECT_TRUE(same(d)) << d;
  }
  // Reading everything back gives the same inputs in the same order.
  int taken = 0;
  while (take() != 0) {
    ++taken;
    ASSERT_TRUE(same(DeviceKeyboard) && same(DeviceMouse)) << "after " << taken << " inputs";
  }
  // Each full list holds DeviceStateCap - 2 waiting inputs, so emptying both takes twice that
  // many.
  EXPECT_EQ(taken, 2 * (DeviceStateCap - 2));
}

// Every motion adds one state, and capacity doubles from 2 whenever it is reached. The 2 starting
// states plus 40 motions make 42 states, in a capacity of 64.
TEST_F(Mouse, CapacityDoubles) {
  std::vector<int32_t> capacities;
  for (int i = 0; i < 40; ++i) {
    mouse_motion_callback(i, i);
    if (capacities.empty() || capacities.back() != device(DeviceMouse).state_capacity)
      capacities.push_back(device(DeviceMouse).state_capacity);
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 16, 32, 64}));
  EXPECT_EQ(device(DeviceMouse).state_count, 42);
}

TEST_F(Mouse, HeldKeyMakesOneState) {
  for (int i = 0; i < 5; ++i) keyboard_device_event(KeyMessageDown, 0x148);  // repeats of Up
  keyboard_device_event(KeyMessageUp, 0x148);
  keyboard_device_event(KeyMessageUp, 0x148);  // a release of a key already up
  // Two starting states, one press and one release. Repeated presses of a held key and the release
  // of a key already up add no state.
  EXPECT_EQ(device(DeviceKeyboard).state_count, 4);
  for (int32_t bad : {-1, 512, 100000}) keyboard_device_event(KeyMessageDown, bad);
  keyboard_device_event(0, 30);
  // Scan codes outside 0 to 511 and a message kind of 0 add no state.
  EXPECT_EQ(device(DeviceKeyboard).state_count, 4);

  // The press state is read first. A press reads -1 on device_button_change and a release reads 1.
  // Scan 30 never changed, so it reads 0.
  EXPECT_EQ(next_device_input(DeviceKeyboard, true), -1);
  EXPECT_EQ(device_button(0x148 + 1, true), -1);       // button numbers are scan code + 1
  EXPECT_EQ(device_button_change(0x148 + 1, true), -1);
  EXPECT_EQ(device_button_change(30 + 1, true), 0);
  EXPECT_EQ(next_device_input(DeviceKeyboard, true), -1);
  EXPECT_EQ(device_button(0x148 + 1, true), 0);
  EXPECT_EQ(device_button_change(0x148 + 1, true), 1);
  EXPECT_EQ(next_device_input(DeviceKeyboard, true), 0);
  // The device read last stays current after its list is empty.
  EXPECT_EQ(CurrentDevice.load(), DeviceKeyboard);
}

TEST_F(Mouse, NextDeviceInputFollowsTheOrderOfEvents) {
  keyboard_device_event(KeyMessageDown, 30);
  mouse_button_callback(0, 0, 1, 1);
  mouse_wheel_callback(0, 1, 1, 1);  // two mouse states
  keyboard_device_event(KeyMessageUp, 30);
  mouse_motion_callback(639, 0);
  std::vector<int32_t> order;
  while (int32_t d = next_device_input(0, false)) order.push_back(d);
  // Device inputs come back in stamp order across devices. The wheel turn adds two states, the
  // turn and its clearing.
  EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 2, 2, 1, 2}));
  EXPECT_EQ(PendingError.load(), 0u);
}

TEST_F(Mouse, MouseDeviceButtonsWheelAndAxes) {
  mouse_button_callback(2, 0, 1, 1);  // right: button 3 of the device
  mouse_wheel_callback(0, -1, 1, 1);
  mouse_motion_callback(639, -20);
  mouse_motion_callback(0, 1000);
  // The states come in the order button, wheel turn, wheel cleared, first motion, second motion.
  ASSERT_EQ(next_device_input(DeviceMouse, true), -1);
  EXPECT_EQ(device_button(3, true), -1);
  EXPECT_EQ(device_button(0, false), 0);  // no number: button 1
  ASSERT_EQ(next_device_input(DeviceMouse, true), -1);
  EXPECT_EQ(device_wheel(3, true), 1.0f);
  ASSERT_EQ(next_device_input(DeviceMouse, true), -1);
  EXPECT_EQ(device_wheel(3, true), 0.0f);
  EXPECT_EQ(device_button(3, true), -1);  // states carry the held buttons forward
  ASSERT_EQ(next_device_input(DeviceMouse, true), -1);
  // Axis 1 is x and axis 2 is y. The right edge reads +1, and a y above the window reads -1. The
  // second motion reads -1 at x 0 and +1 at a y below the frame.
  EXPECT_EQ(device_axis(1, true), 1.0f);
  EXPECT_EQ(device_axis(2, true), -1.0f);
  ASSERT_EQ(next_device_input(DeviceMouse, true), -1);
  EXPECT_EQ(device_axis(1, true), -1.0f);
  EXPECT_EQ(device_axis(2, true), 1.0f);
  DisplayFrameWidth.store(0);  // no frame yet: no edges to measure from, and no division by zero
  mouse_motion_callback(10, 10);
  ASSERT_EQ(next_device_input(DeviceMouse, true), -1);
  // With a frame width of 0 the x axis reads 0.
  EXPECT_EQ(device_axis(1, true), 0.0f);
}

// ---- Window pixels to columns and rows ----------------------------------------------------------------

TEST(MouseMapping, WindowPixelToColumnOrPixel) {
  // frame is the frame's extent in window pixels starting at origin, image is the page's extent in
  // pixels, and font is the cell size. In text mode the result is a 1-based cell number kept
  // within the page: 8 at 1:1 with 8-pixel cells gives column 8 / 8 + 1 = 2, and 5000 stays at 80.
  // Doubled with origin 112 and 16-pixel rows, pixel 144 gives (144 - 112) / 2 / 16 + 1 = 2. An
  // image narrower than the frame scales first: 639 * 320 / 640 / 8 gives column 40. With no font,
  // pixel 50 gives 51.
  struct Case {
    const char* name;
    int32_t pixel, origin;
    float scale;
    int32_t frame, image, font;
    bool text;
    int32_t expected;
  };
  const Case cases[] = {
      {"1:1 x 0", 0, 0, 1.0f, 640, 640, 8, true, 1},
      {"1:1 x 7", 7, 0, 1.0f, 640, 640, 8, true, 1},
      {"1:1 x 8", 8, 0, 1.0f, 640, 640, 8, true, 2},
      {"1:1 x 631", 631, 0, 1.0f, 640, 640, 8, true, 79},
      {"1:1 x 632", 632, 0, 1.0f, 640, 640, 8, true, 80},
      {"1:1 x 5000", 5000, 0, 1.0f, 640, 640, 8, true, 80},
      {"1:1 left of the window", -30, 0, 1.0f, 640, 640, 8, true, 1},
      {"rows of 16", 399, 0, 1.0f, 400, 400, 16, true, 25},
      {"doubled, above the frame", 100, 112, 2.0f, 400, 400, 16, true, 1},
      {"doubled, first row", 112, 112, 2.0f, 400, 400, 16, true, 1},
      {"doubled, row 1 last pixel", 112 + 31, 112, 2.0f, 400, 400, 16, true, 1},
      {"doubled, row 2", 112 + 32, 112, 2.0f, 400, 400, 16, true, 2},
      {"doubled, last row", 112 + 799, 112, 2.0f, 400, 400, 16, true, 25},
      {"doubled, below the frame", 1023, 112, 2.0f, 400, 400, 16, true, 25},
      {"image narrower than frame", 639, 0, 1.0f, 640, 320, 8, true, 40},
      {"graphics pixel", 321, 0, 1.0f, 640, 640, 8, false, 321},
      {"halved, ties to even 0.5", 0, 0, 0.5f, 2000, 2000, 8, false, 0},
      {"halved, ties to even 2.5", 1, 0, 0.5f, 2000, 2000, 8, false, 2},
      {"halved, ties to even 4.5", 2, 0, 0.5f, 2000, 2000, 8, false, 4},
      {"no presentation yet", 50, 0, 0.0f, 0, 640, 8, true, 1},
      {"no font", 50, 0, 1.0f, 640, 640, 0, true, 51},
  };
  for (const Case& c : cases)
    EXPECT_EQ(map_mouse_coordinate(c.pixel, c.origin, c.scale, c.frame, c.image, c.font, c.text), c.expected)
        << c.name;
}

// compute_destination_for places the 640 x 400 frame as the renderer would: mode 0 in a window, 2
// in a full screen keeping the aspect, 1 stretched. mouse_x and mouse_y must then give 1-based
// columns and rows of the 80 x 25 page. In mode 2, y 144 is (144 - 112) / 2 = 16 frame pixels
// down, row 2. In mode 1, rows are 40.96 window pixels high, so y 41 is row 2.
TEST_F(Mouse, ReadersMapThroughThePresentedFrameAndTheDisplayPage) {
  screen_init();  // the 80 x 25 text page in the 8 x 16 font
  ScreenImage* page = display_image();
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->is_text);
  const WindowRect saved_rect = DestinationRect;
  const float saved_x = FrameScaleX, saved_y = FrameScaleY;
  // These renderer globals are saved here and restored at the end, so later tests see the
  // placement they had before.
  const int32_t saved_w = RenderFrameWidth, saved_h = RenderFrameHeight;

  // The renderer's own placement of the 640 x 400 frame: in its window, and in a 1280 x 1024 full
  // screen with the aspect kept (doubled, 112 pixels of bar above and below).
  struct Case { int32_t ww, wh, mode; int x, y; float column, row; };
  const Case cases[] = {
      {640, 400, 0, 7, 15, 1, 1},
      {640, 400, 0, 632, 384, 80, 25},
      {640, 400, 0, 700, 500, 80, 25},
      {1280, 1024, 2, 1279, 112 + 32, 80, 2},
      {1280, 1024, 2, 16, 50, 2, 1},
      {1280, 1024, 2, 640, 1000, 41, 25},
      {1280, 1024, 1, 640, 1023, 41, 25},  // stretched: rows 2.56 pixels high
      {1280, 1024, 1, 0, 41, 1, 2},
  };
  for (const Case& c : cases) {
    compute_destination_for(640, 400, c.ww, c.wh, c.mode, 0);
    RenderFrameWidth = 640;
    RenderFrameHeight = 400;
    mouse_motion_callback(c.x, c.y);
    // Drains the queue so the readers see the newest position.
    while (next_mouse_input(0, false)) {}
    EXPECT_EQ(mouse_x(0, false), c.column) << c.ww << " " << c.x;
    EXPECT_EQ(mouse_y(0, false), c.row) << c.wh << " " << c.y;
  }
  DestinationRect = saved_rect;
  FrameScaleX = saved_x;
  FrameScaleY = saved_y;
  RenderFrameWidth = saved_w;
  RenderFrameHeight = saved_h;
}

}  // namespace
