// Input writers (the main thread's callbacks and MainLoopThread's lock-key mirroring) and the
// program thread's readers running at the same time. Run under ThreadSanitizer as well: every
// shared word must be handed over through the rings' atomics or a lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11.h"
#include "runtime/display/display.h"
#include "runtime/frame/frame.h"
#include "runtime/input/keyboard.h"
#include "runtime/input/mouse.h"
#include "runtime/services/record_list.h"
#include "runtime/services/strings.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto Deadline = std::chrono::seconds(60);

class InputThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    strings_init();
    frame_init();
    keyboard_init();
    mouse_init();
    FullScreenStepHook = [] {};
    DisplayFrameWidth.store(1 << 20);
    DisplayFrameHeight.store(1 << 20);
  }
};

// Caps Lock flips on MainLoopThread's side while the window thread types.
void mirror_lock_keys(const std::atomic<bool>& stop) {
  KeyStates states{};
  while (!stop.load()) {
    states.caps_lock_on = !states.caps_lock_on;
    sync_lock_keys_from(states);
    std::this_thread::yield();
  }
}

TEST_F(InputThreads, KeyBufferHandsOverEveryKeyInOrder) {
  constexpr int Keys = 20000;
  std::atomic<bool> stop_mirror{false};
  std::thread mirror(mirror_lock_keys, std::cref(stop_mirror));
  const auto start = Clock::now();
  std::thread writer([start] {
    for (int i = 0; i < Keys; ++i) {
      // Wait for room so that nothing is dropped and the reader can expect every key. The deadline
      // is the reader's: once it has given up, the remaining keys go without waiting.
      while (key_buffer_count() >= 15 && Clock::now() - start < Deadline) std::this_thread::yield();
      character_key_callback(static_cast<uint8_t>('a' + i % 26), true);
      character_key_callback(static_cast<uint8_t>('a' + i % 26), false);
    }
  });
  int received = 0;
  while (received < Keys && Clock::now() - start < Deadline) {
    uint32_t mark = temp_mark();
    StringDescriptor* text = read_key_text();
    if (text->length == 1) {
      EXPECT_EQ(text->data[0], 'a' + received % 26) << "key " << received;
      ++received;
    } else {
      EXPECT_EQ(text->length, 0);
    }
    release_temporaries(mark, 0);
    if (HasFailure()) break;  // the writer still ends: it gives up waiting at the deadline
    (void)key_state('a');
  }
  writer.join();
  stop_mirror = true;
  mirror.join();
  EXPECT_EQ(received, Keys);
  EXPECT_EQ(key_buffer_count(), 0);
}

TEST_F(InputThreads, HitQueueKeepsOrderWhileDroppingTheOldest) {
  constexpr int Events = 100000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= Events; ++i) key_released(i);  // -i: a sequence the reader can check
    done = true;
  });
  int32_t last = 0;
  int taken = 0;
  auto start = Clock::now();
  for (;;) {
    bool finished = done.load();  // read before the queue: an empty queue afterwards is final
    int32_t code = read_key_hit();
    if (code == 0) {
      if (finished || Clock::now() - start > Deadline) break;
      continue;
    }
    EXPECT_LT(code, last) << "out of order or repeated after " << last;
    if (HasFailure()) break;
    last = code;
    ++taken;
  }
  writer.join();
  EXPECT_EQ(last, -Events);
  EXPECT_LE(taken, Events);
}

TEST_F(InputThreads, DeviceStatesAndMouseMessagesStayWhole) {
  constexpr int Moves = 4000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= Moves; ++i) {
      mouse_motion_callback(i, i);
      raw_mouse_movement(i % 30000, -(i % 30000));
      keyboard_device_event(i % 2 ? KeyMessageDown : KeyMessageUp, 0x11D);
    }
    done = true;
  });
  float last_axis = -2.0f;
  int mouse_inputs = 0, keyboard_inputs = 0;
  auto* queue = static_cast<MouseQueue*>(list_get(MouseQueueList, MouseReadQueue.load()));
  auto start = Clock::now();
  while (Clock::now() - start < Deadline) {
    bool finished = done.load();
    int32_t d = next_device_input(0, false);
    if (d == DeviceMouse) {
      float axis = device_axis(1, true);
      EXPECT_GT(axis, last_axis);  // inputs arrive in the order they were made
      last_axis = axis;
      // At the cap the writer shifts the list, so two reader calls may see two states; one state
      // seen under the lock is always whole.
      std::lock_guard<std::mutex> guard(DeviceList[DeviceMouse].lock);
      MouseDeviceState state;
      std::memcpy(&state, device_state(DeviceList[DeviceMouse], 1), sizeof state);
      EXPECT_EQ(state.axis[0], state.axis[1]);
      ++mouse_inputs;
    } else if (d == DeviceKeyboard) {
      EXPECT_NE(device_button_change(0x11D + 1, true), 0);  // each state flips the key
      ++keyboard_inputs;
    }
    if (next_mouse_input(0, false)) {
      std::lock_guard<std::mutex> guard(queue->lock);
      const MouseMessage& m = queue->messages[queue->read_position];
      EXPECT_EQ(m.movement_x, -m.movement_y);
      if (m.movement_x == 0) {
        EXPECT_EQ(m.x, m.y);
      }
    }
    (void)mouse_x(0, false);
    (void)mouse_movement_x(0, false);
    if ((finished && d == 0) || HasFailure()) break;
  }
  writer.join();
  EXPECT_GT(mouse_inputs, 0);
  EXPECT_GT(keyboard_inputs, 0);
  for (int32_t dev : {DeviceKeyboard, DeviceMouse}) EXPECT_LE(DeviceList[dev].state_count, DeviceStateCap);
  EXPECT_EQ(PendingError.load(), 0u);
}

}  // namespace
