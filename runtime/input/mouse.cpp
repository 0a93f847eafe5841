/*
 * Keeps the mouse and input-device state the program reads, fed by the window callbacks into two
 * separate stores: a ring of MouseMessage records per mouse queue, and a ring of full state copies
 * per device. Mouse writers take the newest message of the write queue, change it and push the
 * copy, while readers look at the message at the read position, which next_mouse_input advances.
 * Each device's states are kept under its own lock: state 0 is the previous one, state 1 the
 * current one, and states 2 and up are changes not yet read, each stamped from DeviceInputCounter.
 * next_device_input picks the device with the oldest pending change and drops its state 0; the
 * button, axis and wheel readers then work on CurrentDevice. mouse_init must run first, since it
 * builds queue 1 and the keyboard and mouse devices and sets the platform's calls.
 */
#include "runtime/input/mouse.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include "platform/x11.h"
#include "runtime/frame/frame.h"
#include "runtime/screen/screen.h"
#include "runtime/services/record_list.h"
#include "runtime/services/strings.h"

// ================================================================================================
// Globals
// ================================================================================================
DeviceRecord DeviceList[DeviceListSize];
// Number of device entries counted from index 1; while it is 0 the writers leave the devices
// alone.
std::atomic<int32_t> DeviceCount{0};
// Stamp source shared by all devices, so stamps order changes across devices as well as within
// one.
std::atomic<uint64_t> DeviceInputCounter{0};
// -1 until next_device_input picks a device; the per-device readers raise error 5 while it lies
// outside 1..DeviceCount.
std::atomic<int32_t> CurrentDevice{-1};
RecordList* MouseQueueList = nullptr;
PublishedPlacement MousePlacement;
// Frame size in pixels for axis_value; while it is 0 or 1 the axes read 0.
std::atomic<int32_t> DisplayFrameWidth{0};
std::atomic<int32_t> DisplayFrameHeight{0};
// List indices of the queue the callbacks write into and of the one readers use when no queue is
// given; mouse_init points both at queue 1, or at 0 when its message array could not be allocated.
std::atomic<int32_t> MouseWriteQueue{0};
std::atomic<int32_t> MouseReadQueue{0};

namespace {

// A device made at start-up; its counts size its state and bound the input numbers the readers
// accept.
struct DeviceTemplate {
  int32_t kind;
  const char* name;
  int32_t buttons, axes, wheels;
  const char* description;
};
// Entry 1 is the keyboard with one button per scan code 0..511; entry 2 is the mouse with three
// buttons, two axes (x and y) and three wheels, of which the writers only use wheel 3.
constexpr DeviceTemplate StartupDevices[] = {
    {DeviceKindKeyboard, "[KEYBOARD][BUTTON]", 512, 0, 0, "Keyboard"},
    {DeviceKindMouse, "[MOUSE][BUTTON][AXIS][WHEEL]", 3, 2, 3, "Mouse"},
};

// Frees the state block and zeroes every field; the caller holds d.lock.
void reset_device(DeviceRecord& d) {
  std::free(d.states);
  d.in_use = 0;
  d.kind = 0;
  d.name = nullptr;
  d.in_use_2 = 0;
  d.button_count = d.axis_count = d.wheel_count = 0;
  d.state_capacity = d.state_count = 0;
  d.states = nullptr;
  d.first_state = 0;
  d.state_size = 0;
  d.description = nullptr;
}

// Offsets inside a state: axes, then wheels, then one byte per button.
size_t axis_offset(const DeviceRecord&, int32_t n) { return static_cast<size_t>(n - 1) * 4; }
// For the mouse (2 axes, 3 wheels), wheel 3 sits at (2+3-1)*4 = 16 and button 1 at 5*4 = 20; for
// the keyboard, with no axes or wheels, button n sits at byte n-1.
size_t wheel_offset(const DeviceRecord& d, int32_t n) {
  return static_cast<size_t>(d.axis_count + n - 1) * 4;
}
size_t button_offset(const DeviceRecord& d, int32_t n) {
  return static_cast<size_t>(d.axis_count + d.wheel_count) * 4 + static_cast<size_t>(n - 1);
}
// memcpy reads the float without going through a possibly misaligned or differently typed pointer.
float read_float(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void write_float(uint8_t* p, float v) { std::memcpy(p, &v, sizeof v); }

bool devices_present() { return DeviceCount.load(std::memory_order_relaxed) > 0; }

// One new state of a device, changed by `change` before it is counted.
template <typename Change>
void add_device_state(int32_t device, Change change) {
  DeviceRecord& d = DeviceList[device];
  std::lock_guard<std::mutex> guard(d.lock);
  // A device whose state block could not be allocated takes no states.
  if (!d.states) return;
  // The copy is made, changed and counted under one hold of d.lock, so a reader never sees it half
  // written.
  uint8_t* state = new_device_state(d);
  change(d, state);
  commit_device_state(d);
}

// Window coordinates beyond the 16-bit message fields are pinned: 70000 becomes 32767.
int16_t clamp16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

// Falls back on MouseReadQueue when no queue is given; when list_get yields null, the
// invalid-handle error is raised and null is returned.
MouseQueue* find_queue(int32_t queue, bool given) {
  int32_t index = given ? queue : MouseReadQueue.load(std::memory_order_relaxed);
  auto* q = static_cast<MouseQueue*>(list_get(MouseQueueList, index));
  if (!q) raise_error(ErrorInvalidHandle);
  return q;
}

// The message the readers look at, copied out under the queue's lock.
bool current_message(int32_t queue, bool given, MouseMessage* out) {
  if (error_pending()) return false;
  MouseQueue* q = find_queue(queue, given);
  if (!q) return false;
  std::lock_guard<std::mutex> guard(q->lock);
  *out = q->messages[q->read_position];
  return true;
}

// The message at write_position is the last one pushed; writers build on it so that the position
// and button bits carry over.
MouseMessage newest_message(MouseQueue* q) {
  std::lock_guard<std::mutex> guard(q->lock);
  return q->messages[q->write_position];
}

MouseQueue* write_queue() {
  return static_cast<MouseQueue*>(list_get(MouseQueueList, MouseWriteQueue.load(std::memory_order_relaxed)));
}

// v(p, s): -1 at the left or top edge, +1 at the right or bottom. Without a frame size (before the
// first refresh) there is no edge to measure from, so the centre is reported instead of 0/0.
float axis_value(int32_t p, int32_t s) {
  // With s = 640, p = 0 gives -1, p = 639 gives +1 and p = 320 gives 320/639*2-1 ≈ 0.0016;
  // positions outside the frame are clamped first.
  if (s <= 1) return 0.0f;
  float clamped = static_cast<float>(std::min(std::max(p, 0), s - 1));
  return clamped / static_cast<float>(s - 1) * 2.0f - 1.0f;
}

// The device whose readers run: CurrentDevice when valid, else error 5.
DeviceRecord* current_device() {
  int32_t d = CurrentDevice.load(std::memory_order_relaxed);
  if (d < 1 || d > DeviceCount.load(std::memory_order_relaxed)) {
    raise_error(ErrorIllegalFunctionCall);
    return nullptr;
  }
  return &DeviceList[d];
}

// Same check as current_device, applied to the given device number when there is one.
DeviceRecord* named_device(int32_t device, bool given) {
  int32_t d = given ? device : CurrentDevice.load(std::memory_order_relaxed);
  if (d < 1 || d > DeviceCount.load(std::memory_order_relaxed)) {
    raise_error(ErrorIllegalFunctionCall);
    return nullptr;
  }
  return &DeviceList[d];
}

}  // namespace

// ================================================================================================
// Start-up
// ================================================================================================
void mouse_init() {
  // The list is made only once; later calls reuse it together with its queue 1.
  if (!MouseQueueList) MouseQueueList = list_new(sizeof(MouseQueue));
  auto* first = static_cast<MouseQueue*>(list_get(MouseQueueList, 1));
  if (!first) {
    int32_t index = list_add(MouseQueueList);
    first = static_cast<MouseQueue*>(list_get(MouseQueueList, index));
    if (first) {
      // Built in place in the list's storage; the message array is allocated without throwing, so
      // it can be null, and last_index is the ring's highest slot.
      new (first) MouseQueue{};
      first->messages = new (std::nothrow) MouseMessage[MouseQueueLength]{};
      first->last_index = MouseQueueLength - 1;
    }
  }
  if (first) {
    std::lock_guard<std::mutex> guard(first->lock);
    // Each call also empties queue 1, which leaves its current message all zeros.
    if (first->messages) std::fill_n(first->messages, MouseQueueLength, MouseMessage{});
    first->read_position = first->write_position = 0;
    first->made_from = first->made_into = 0;
  }
  // Writers and readers get index 0 when queue 1 has no message array.
  int32_t first_index = first && first->messages ? list_index_of(MouseQueueList, first) : 0;
  MouseWriteQueue.store(first_index, std::memory_order_relaxed);
  MouseReadQueue.store(first_index, std::memory_order_relaxed);

  // Index 0 is never a device, because entries run from 1.
  for (int32_t i = 1; i < DeviceListSize; ++i) {
    std::lock_guard<std::mutex> guard(DeviceList[i].lock);
    if (DeviceList[i].in_use || DeviceList[i].states) reset_device(DeviceList[i]);
  }
  int32_t entry = 1;
  for (const DeviceTemplate& t : StartupDevices) {
    DeviceRecord& d = DeviceList[entry++];
    std::lock_guard<std::mutex> guard(d.lock);
    d.kind = t.kind;
    d.name = t.name;
    d.button_count = t.buttons;
    d.axis_count = t.axes;
    d.wheel_count = t.wheels;
    d.description = t.description;
    d.state_size = device_state_size(t.buttons, t.axes, t.wheels);
    // Two zeroed states from the start give the readers a previous state (0) and a current one
    // (1); a failed allocation leaves the device with no states and in_use 0.
    d.states = static_cast<uint8_t*>(std::calloc(2, static_cast<size_t>(d.state_size)));
    d.state_capacity = d.state_count = d.states ? 2 : 0;
    d.in_use = d.in_use_2 = d.states ? 1 : 0;
  }
  DeviceInputCounter.store(0, std::memory_order_relaxed);
  CurrentDevice.store(-1, std::memory_order_relaxed);
  // Stays 2 even when an allocation failed, since such a device simply takes no states.
  DeviceCount.store(2, std::memory_order_relaxed);
  // The platform's calls into the devices.
  X11EventCalls.device_key = keyboard_device_event;
  X11EventCalls.raw_motion = raw_mouse_movement;
}

// ================================================================================================
// Device state lists
// ================================================================================================
uint8_t* new_device_state(DeviceRecord& device) {
  // Needs device.lock held and state_count of at least 1, because the latest state is copied.
  size_t size = static_cast<size_t>(device.state_size);
  if (device.state_count == device.state_capacity) {
    uint8_t* grown = nullptr;
    if (device.state_capacity < DeviceStateCap) {
      // Capacity grows 2, 4, 8 and so on, never past DeviceStateCap.
      int32_t capacity = std::min(std::max(device.state_capacity * 2, 2), DeviceStateCap);
      grown = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity), size));
      if (grown) {
        // The ring unrolls into the new block: state 0 lands in slot 0.
        for (int32_t i = 0; i < device.state_count; ++i)
          std::memcpy(grown + static_cast<size_t>(i) * size, device_state(device, i), size);
        std::free(device.states);
        device.states = grown;
        device.state_capacity = capacity;
        device.first_state = 0;
      }
    }
    // At the cap (or when memory for growth is refused) the oldest state makes room: history is
    // lost, never memory overrun.
    if (!grown) drop_oldest_device_state(device);
  }
  // The new state starts as a copy of the latest one, so writers only change what moved.
  uint8_t* last = device_state(device, device.state_count - 1);
  uint8_t* copy = device_state(device, device.state_count);
  std::memcpy(copy, last, size);
  uint64_t stamp = DeviceInputCounter.fetch_add(1, std::memory_order_relaxed);
  // The last 8 bytes of every state hold its stamp, which next_device_input compares.
  std::memcpy(copy + size - 8, &stamp, 8);
  return copy;
}

void drop_oldest_device_state(DeviceRecord& device) {
  // first_state wraps at the capacity, because the states form a ring that starts there.
  if (++device.first_state == device.state_capacity) device.first_state = 0;
  --device.state_count;
}

// Counts the state new_device_state prepared; until then it lies beyond state_count, where no
// reader looks.
void commit_device_state(DeviceRecord& device) { ++device.state_count; }

// ================================================================================================
// Writers
// ================================================================================================
void push_mouse_message(const MouseMessage& message) {
  MouseQueue* q = write_queue();
  if (!q || !q->messages) return;
  std::lock_guard<std::mutex> guard(q->lock);
  // With last_index 3 the positions run 0, 1, 2, 3 and then back to 0.
  int32_t next = q->write_position >= q->last_index ? 0 : q->write_position + 1;
  // When next is the read position the queue is full: the read position stays, so the unread
  // messages are dropped and the newest one becomes the current one.
  q->messages[next] = message;
  q->write_position = next;
}

void mouse_button_event(int32_t button, bool down, int32_t x, int32_t y) {
  // Buttons 1..3 are the mouse buttons; 4 and 5 are the two wheel directions.
  if (button < 1 || button > 5) return;
  MouseQueue* q = write_queue();
  if (q && q->messages) {
    MouseMessage m = newest_message(q);
    // Button n is bit n-1 of the buttons field, so button 4 is bit 3 and button 5 is bit 4.
    uint32_t bit = 1u << (button - 1);
    push_mouse_message({clamp16(x), clamp16(y), down ? (m.buttons | bit) : (m.buttons & ~bit), 0, 0});
  }
  if (!devices_present()) return;
  // Only buttons 1..3 are device buttons. A wheel press instead sets wheel 3 to -1 (button 4) or
  // +1 (button 5), then back to 0 in a second state, so one read sees the turn and the next sees
  // it end; a wheel release adds no state.
  if (button <= 3) {
    add_device_state(DeviceMouse, [&](DeviceRecord& d, uint8_t* s) {
      s[button_offset(d, button)] = down ? 1 : 0;
    });
  } else if (down) {
    float turn = button == 4 ? -1.0f : 1.0f;
    add_device_state(DeviceMouse, [&](DeviceRecord& d, uint8_t* s) { write_float(s + wheel_offset(d, 3), turn); });
    add_device_state(DeviceMouse, [&](DeviceRecord& d, uint8_t* s) { write_float(s + wheel_offset(d, 3), 0.0f); });
  }
}

void mouse_button_callback(int button, int state, int x, int y) {
  // The window library reports state 0 for a press and 1 for a release; its buttons 0..2 become
  // 1..3 here.
  if (button < 0 || button > 2 || (state != 0 && state != 1)) return;  // other buttons: not ours
  mouse_button_event(button + 1, state == 0, x, y);
}

void mouse_wheel_callback(int, int direction, int x, int y) {
  if (direction == 0) return;
  // A positive direction is button 4 and a negative one button 5; each step becomes a press
  // message followed by a release message.
  int32_t button = direction > 0 ? 4 : 5;
  mouse_button_event(button, true, x, y);
  mouse_button_event(button, false, x, y);
}

void mouse_motion_callback(int x, int y) {
  MouseQueue* q = write_queue();
  if (q && q->messages) {
    MouseMessage m = newest_message(q);
    // Motion keeps the newest button bits and carries no relative movement.
    MouseMessage moved{clamp16(x), clamp16(y), m.buttons, 0, 0};
    push_mouse_message(moved);
    push_mouse_message(moved);
  }
  if (!devices_present()) return;
  float ax = axis_value(x, DisplayFrameWidth.load(std::memory_order_relaxed));
  float ay = axis_value(y, DisplayFrameHeight.load(std::memory_order_relaxed));
  // Axis 1 is x and axis 2 is y, each running from -1 to +1 across the frame.
  add_device_state(DeviceMouse, [&](DeviceRecord& d, uint8_t* s) {
    write_float(s + axis_offset(d, 1), ax);
    write_float(s + axis_offset(d, 2), ay);
  });
}

// Relative motion gives one message with dx and dy at the last position, then one with no
// movement, so the movement is not repeated by the messages that follow.
void raw_mouse_movement(int32_t dx, int32_t dy) {
  MouseQueue* q = write_queue();
  if (!q || !q->messages) return;
  MouseMessage m = newest_message(q);
  push_mouse_message({m.x, m.y, m.buttons, clamp16(dx), clamp16(dy)});
  push_mouse_message({m.x, m.y, m.buttons, 0, 0});
}

// scan_code n is button n+1, which is byte n of the keyboard state.
void keyboard_device_event(int32_t message, int32_t scan_code) {
  if (!devices_present() || scan_code < 0 || scan_code > 511) return;
  if (message != KeyMessageDown && message != KeyMessageUp) return;
  bool down = message == KeyMessageDown;
  DeviceRecord& d = DeviceList[DeviceKeyboard];
  std::lock_guard<std::mutex> guard(d.lock);
  if (!d.states) return;
  size_t offset = button_offset(d, scan_code + 1);
  // Compared with the latest state, pending ones included, under the same lock; this is why
  // add_device_state is not used here.
  bool was_down = device_state(d, d.state_count - 1)[offset] != 0;
  if (down == was_down) return;  // an auto-repeat, or a release of a key never seen down
  uint8_t* state = new_device_state(d);
  state[offset] = down ? 1 : 0;
  commit_device_state(d);
}

// ================================================================================================
// Device readers
// ================================================================================================
int32_t next_device_input(int32_t device, bool given) {
  if (error_pending()) return 0;
  int32_t count = DeviceCount.load(std::memory_order_relaxed);
  int32_t chosen = 0;
  if (given) {
    if (device < 1 || device > count) {
      raise_error(ErrorIllegalFunctionCall);
      return 0;
    }
    chosen = device;
  } else {
    // With no device given, the device whose first pending state (state 2) has the smallest stamp
    // wins: keyboard stamp 7 against mouse stamp 5 chooses the mouse.
    uint64_t oldest = 0;
    for (int32_t i = 1; i <= count; ++i) {
      DeviceRecord& d = DeviceList[i];
      std::lock_guard<std::mutex> guard(d.lock);
      if (d.state_count <= 2) continue;
      uint64_t stamp = device_state_stamp(d, 2);
      if (chosen == 0 || stamp < oldest) {
        chosen = i;
        oldest = stamp;
      }
    }
    if (chosen == 0) return 0;
  }
  // Set even when the chosen device has nothing pending.
  CurrentDevice.store(chosen, std::memory_order_relaxed);
  DeviceRecord& d = DeviceList[chosen];
  std::lock_guard<std::mutex> guard(d.lock);
  // Checked again, because the lock was let go between the choice and this step.
  if (d.state_count < 3) return 0;
  // Dropping state 0 turns the old current state into the previous one and the oldest pending
  // change into the current one.
  drop_oldest_device_state(d);
  // A given device yields -1 once it has advanced; otherwise the chosen device's number is
  // returned.
  return given ? -1 : chosen;
}

// Reads input `number` (1 when not given) of the current device under its lock, when the device
// has that many of the kind `count` names and holds states; raises 5 and yields 0 otherwise.
template <class Read>
static auto read_device_input(int32_t number, bool given, int32_t DeviceRecord::*count, Read read)
    -> decltype(read(std::declval<DeviceRecord&>(), 1)) {
  // count points at the DeviceRecord field that bounds number, so each reader shares the same
  // checks and lock handling.
  if (error_pending()) return 0;
  DeviceRecord* d = current_device();
  if (!d) return 0;
  int32_t n = given ? number : 1;
  std::lock_guard<std::mutex> guard(d->lock);
  if (n < 1 || n > d->*count || !d->states) {
    raise_error(ErrorIllegalFunctionCall);
    return 0;
  }
  return read(*d, n);
}

int32_t device_button(int32_t number, bool given) {
  return read_device_input(number, given, &DeviceRecord::button_count, [](DeviceRecord& d, int32_t n) {
    // -1 while button n is down in the current state, 0 otherwise.
    return device_state(d, 1)[button_offset(d, n)] ? -1 : 0;
  });
}

int32_t device_button_change(int32_t number, bool given) {
  return read_device_input(number, given, &DeviceRecord::button_count, [](DeviceRecord& d, int32_t n) {
    bool now = device_state(d, 1)[button_offset(d, n)] != 0;
    bool before = device_state(d, 0)[button_offset(d, n)] != 0;
    // -1 when the button went down between the previous and the current state, 1 when it came up,
    // 0 when it did not change.
    return now == before ? 0 : (now ? -1 : 1);
  });
}

float device_axis(int32_t number, bool given) {
  return read_device_input(number, given, &DeviceRecord::axis_count, [](DeviceRecord& d, int32_t n) {
    return read_float(device_state(d, 1) + axis_offset(d, n));
  });
}

float device_wheel(int32_t number, bool given) {
  return read_device_input(number, given, &DeviceRecord::wheel_count, [](DeviceRecord& d, int32_t n) {
    return read_float(device_state(d, 1) + wheel_offset(d, n));
  });
}

StringDescriptor* device_name(int32_t device, bool given) {
  // With an error pending or no valid device, the string is made from null.
  if (error_pending()) return new_text_string(nullptr);
  DeviceRecord* d = named_device(device, given);
  return new_text_string(d ? d->name : nullptr);
}

int32_t device_count() {
  if (error_pending()) return 0;
  int32_t count = DeviceCount.load(std::memory_order_relaxed), in_use = 0;
  // Counts entries with in_use set, read without their locks; a start-up device whose allocation
  // failed is not counted.
  for (int32_t i = 1; i <= count; ++i) in_use += DeviceList[i].in_use ? 1 : 0;
  return in_use;
}

int32_t device_last_button(int32_t device, bool given) {
  if (error_pending()) return 0;
  DeviceRecord* d = named_device(device, given);
  return d ? d->button_count : 0;
}

int32_t device_last_axis(int32_t device, bool given) {
  if (error_pending()) return 0;
  DeviceRecord* d = named_device(device, given);
  return d ? d->axis_count : 0;
}

int32_t device_last_wheel(int32_t device, bool given) {
  if (error_pending()) return 0;
  DeviceRecord* d = named_device(device, given);
  return d ? d->wheel_count : 0;
}

// ================================================================================================
// Mouse readers
// ================================================================================================
int32_t next_mouse_input(int32_t queue, bool given) {
  if (error_pending()) return 0;
  MouseQueue* q = find_queue(queue, given);
  if (!q) return 0;
  std::lock_guard<std::mutex> guard(q->lock);
  // Equal positions mean nothing is unread, and the current message stays as it is.
  if (q->read_position == q->write_position) return 0;
  // The next message becomes the one all the mouse readers report.
  q->read_position = q->read_position >= q->last_index ? 0 : q->read_position + 1;
  return -1;
}

MouseMapping mouse_mapping() {
  MouseMapping m{};
  m.origin_x = MousePlacement.origin_x.load(std::memory_order_relaxed);
  m.origin_y = MousePlacement.origin_y.load(std::memory_order_relaxed);
  m.scale_x = MousePlacement.scale_x.load(std::memory_order_relaxed);
  m.scale_y = MousePlacement.scale_y.load(std::memory_order_relaxed);
  m.frame_width = MousePlacement.frame_width.load(std::memory_order_relaxed);
  m.frame_height = MousePlacement.frame_height.load(std::memory_order_relaxed);
  // Font size 1 applies when there is no image or its font lies outside the tables.
  m.font_width = m.font_height = 1;
  if (ScreenImage* image = display_image()) {
    if (image->font >= 0 && image->font < FontTableSize) {
      m.font_width = FontWidthTable[image->font];
      m.font_height = FontHeightTable[image->font];
    }
    m.text = image->is_text != 0;
    // In text mode the image is measured in pixels: cells times font size.
    m.image_width = m.text ? image->width * m.font_width : image->width;
    m.image_height = m.text ? image->height * m.font_height : image->height;
  }
  return m;
}

int32_t map_mouse_coordinate(int32_t window_pixel, int32_t origin, float scale, int32_t frame_size,
                             int32_t image_size, int32_t font_size, bool text) {
  // Before the first presentation there is no scale yet: the frame is drawn 1:1.
  if (!(scale > 0.0f) || !std::isfinite(scale)) scale = 1.0f;
  float p = static_cast<float>(window_pixel - origin);
  // With origin 10, scale 2 and window pixel 15: p = 5 and (5+0.5)/2-0.5 = 2.25, which rounds to
  // frame pixel 2; the half-pixel terms map pixel centres onto pixel centres.
  float frame_pixel = std::nearbyint((p + 0.5f) / scale - 0.5f);  // ties to even
  // Values beyond ±1e9 are pinned before the conversion to int, which could not hold them.
  int32_t pixel = frame_pixel < -1.0e9f ? INT32_MIN / 2 : frame_pixel > 1.0e9f ? INT32_MAX / 2
                                                                                 : static_cast<int32_t>(frame_pixel);
  pixel = std::max(pixel, 0);
  pixel = std::min(pixel, frame_size - 1);
  // Limited by the smaller of frame and image; a size of 0 gives -1 here, which the next line
  // lifts to 0.
  pixel = std::min(pixel, image_size - 1);
  pixel = std::max(pixel, 0);  // sizes not known yet
  if (!text) return pixel;
  // Text mode gives a 1-based cell: pixel 17 with font width 8 is column 17/8+1 = 3.
  return pixel / std::max(font_size, 1) + 1;
}

float mouse_x(int32_t queue, bool given) {
  MouseMessage m;
  if (!current_message(queue, given, &m)) return 0;
  MouseMapping map = mouse_mapping();
  return static_cast<float>(map_mouse_coordinate(m.x, map.origin_x, map.scale_x, map.frame_width,
                                                 map.image_width, map.font_width, map.text));
}

float mouse_y(int32_t queue, bool given) {
  MouseMessage m;
  if (!current_message(queue, given, &m)) return 0;
  MouseMapping map = mouse_mapping();
  return static_cast<float>(map_mouse_coordinate(m.y, map.origin_y, map.scale_y, map.frame_height,
                                                 map.image_height, map.font_height, map.text));
}

int32_t mouse_button(int32_t number, int32_t queue, bool given) {
  if (error_pending()) return 0;
  if (number <= 0) {
    raise_error(ErrorIllegalFunctionCall);
    return 0;
  }
  MouseMessage m;
  if (!current_message(queue, given, &m)) return 0;
  // Only numbers 1..3 map to a bit; higher numbers always read 0.
  uint32_t bit = number == 1 ? MouseLeft : number == 2 ? MouseRight : number == 3 ? MouseMiddle : 0;
  return (m.buttons & bit) ? -1 : 0;
}

int32_t mouse_wheel(int32_t queue, bool given) {
  MouseMessage m;
  if (!current_message(queue, given, &m)) return 0;
  bool back = m.buttons & MouseWheelBack, forward = m.buttons & MouseWheelForward;
  // -1 for back, 1 for forward, 0 when neither bit or both bits are set.
  return back == forward ? 0 : (back ? -1 : 1);
}

float mouse_movement_x(int32_t queue, bool given) {
  MouseMessage m;
  // The movement is nonzero only on the message raw_mouse_movement made with dx and dy.
  return current_message(queue, given, &m) ? m.movement_x : 0;
}

float mouse_movement_y(int32_t queue, bool given) {
  MouseMessage m;
  return current_message(queue, given, &m) ? m.movement_y : 0;
}
