// Mouse and input devices: the history the program's mouse and device functions read.
//
// Layer 5 of 8 (runtime/input/): includes runtime/screen/ and the layers below.
//
// - MouseQueue: a ring of 65,536 MouseMessages (position and buttons after each mouse event).
//   The write position holds the newest message, the read position the one the readers look at;
//   the queue has unread messages when they differ. A write onto the read position (queue full)
//   leaves the read position there, so unread messages are dropped and the newest becomes current.
// - DeviceList: entry 1 the keyboard (512 buttons), entry 2 the mouse (3 buttons, 2 axes, 3
//   wheels). Each device keeps a list of DeviceState snapshots: state 0 the previous state, state 1
//   the current one, states 2 and up inputs the program has not taken yet. The list doubles up to
//   1,024 states; at 1,024 the oldest (state 0) is dropped, so memory per device is bounded.
//   The block is a ring starting at `first_state`: dropping state 0 (at the cap, or when the
//   program takes an input) moves the start instead of the states, so a storm of inputs at the cap
//   costs the same per input as any other.
// - DeviceInputCounter stamps every new state; stamps order all inputs of all devices.
//
// Threads and ownership:
// - Writers: the freeglut mouse callbacks and the X hooks (keyboard_device_event,
//   raw_mouse_movement), all on the main thread. Readers: the program thread.
// - Each device's state list is grown and shifted by both sides, so every access to it holds that
//   device's `lock`. Each MouseQueue has its own `lock` too: a write onto the read position (full
//   queue) rewrites the very message the readers are looking at, and a reader must never see half
//   of it. None of this is on a hot path.
// - The mouse readers also need the renderer's placement of the frame. They read the copy the
//   renderer publishes in MousePlacement (atomic fields) at every placement; a reading between two
//   placements maps the position against the previous one, which is what the user saw.
//   mouse_mapping() is the one place that reads it.
//
// Invariants:
// - 2 <= state_count <= state_capacity <= 1024 for every device in use;
//   0 <= first_state < state_capacity.
// - A state's last 8 bytes hold its stamp; stamps grow with the list index.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

struct StringDescriptor;
struct RecordList;

// ---- Devices ------------------------------------------------------------------------------------
constexpr int32_t DeviceListSize = 1001;       // entry 0 is never used
constexpr int32_t DeviceStateCap = 1024;
constexpr int32_t DeviceKindKeyboard = 2;
constexpr int32_t DeviceKindMouse = 3;
constexpr int32_t DeviceKeyboard = 1;
constexpr int32_t DeviceMouse = 2;

// ((axes + wheels) * 4 + buttons + 15) rounded down to a multiple of 8: values, buttons, then
// filler up to the 8-byte stamp at the end.
constexpr int32_t device_state_size(int32_t buttons, int32_t axes, int32_t wheels) {
  return ((axes + wheels) * 4 + buttons + 15) / 8 * 8;
}

// The two states this system makes, spelled out so their layout is pinned.
struct KeyboardDeviceState {
  uint8_t button[512];
  uint64_t stamp;
};
struct MouseDeviceState {
  float axis[2];
  float wheel[3];
  uint8_t button[3];
  uint8_t filler[1];
  uint64_t stamp;
};
static_assert(sizeof(KeyboardDeviceState) == 520 && device_state_size(512, 0, 0) == 520);
static_assert(sizeof(MouseDeviceState) == 32 && device_state_size(3, 2, 3) == 32);
static_assert(offsetof(KeyboardDeviceState, stamp) == 520 - 8);
static_assert(offsetof(MouseDeviceState, stamp) == 32 - 8);
static_assert(offsetof(MouseDeviceState, button) == (2 + 3) * 4);

struct DeviceRecord {
  uint8_t in_use;
  int32_t kind;                 // 2 keyboard, 3 mouse
  const char* name;
  uint8_t in_use_2;
  int32_t button_count;
  int32_t axis_count;
  int32_t wheel_count;
  int32_t state_capacity;
  int32_t state_count;
  uint8_t* states;              // state_capacity * state_size bytes, a ring
  int32_t first_state;          // ring slot of state 0
  int32_t state_size;
  const char* description;
  std::mutex lock;              // guards the fields from state_capacity to states
};

extern DeviceRecord DeviceList[DeviceListSize];
extern std::atomic<int32_t> DeviceCount;
extern std::atomic<uint64_t> DeviceInputCounter;
extern std::atomic<int32_t> CurrentDevice;     // -1 until next_device_input sets it

// ---- Mouse messages -----------------------------------------------------------------------------
constexpr uint32_t MouseLeft = 1u << 0;
constexpr uint32_t MouseMiddle = 1u << 1;
constexpr uint32_t MouseRight = 1u << 2;
constexpr uint32_t MouseWheelBack = 1u << 3;   // button 4: wheel turned one way
constexpr uint32_t MouseWheelForward = 1u << 4;// button 5: the other way

struct MouseMessage {
  int16_t x, y;                 // window pixels
  uint32_t buttons;
  int16_t movement_x, movement_y; // non-zero only in raw-movement messages
};
static_assert(sizeof(MouseMessage) == 12);

constexpr int32_t MouseQueueLength = 65536;
struct MouseQueue {
  MouseMessage* messages;       // MouseQueueLength entries
  int32_t last_index;           // MouseQueueLength - 1
  int32_t read_position;        // under lock
  int32_t write_position;       // under lock
  int32_t made_from;            // queue index this one was made from, 0 for none
  int32_t made_into;            // queue index made from this one, 0 for none
  std::mutex lock;
};

// ---- What the display publishes for the mouse readers ----------------------------------------------
// The display lives above this layer and writes these; the readers here only load them.
// The placement as the mouse readers see it: published by compute_destination_for at the end of
// every placement, because the readers run on the program thread while the main thread places the
// next frame. Each field is whole; a reader between two placements may mix them for that moment.
struct PublishedPlacement {
  std::atomic<int32_t> origin_x{0}, origin_y{0};
  std::atomic<float> scale_x{1.0f}, scale_y{1.0f};
  std::atomic<int32_t> frame_width{0}, frame_height{0};
};
extern PublishedPlacement MousePlacement;
// The size of the frame the display refresh made last (pixels), the device axes' range.
extern std::atomic<int32_t> DisplayFrameWidth;
extern std::atomic<int32_t> DisplayFrameHeight;

extern RecordList* MouseQueueList;
extern std::atomic<int32_t> MouseWriteQueue;
extern std::atomic<int32_t> MouseReadQueue;

// What the mouse readers map window pixels with (read from the renderer and the DisplayImage).
struct MouseMapping {
  int32_t origin_x, origin_y;   // DestinationRect's left and top edges
  float scale_x, scale_y;       // FrameScaleX, FrameScaleY
  int32_t frame_width, frame_height;   // the presented frame
  int32_t image_width, image_height;   // the DisplayImage in pixels
  int32_t font_width, font_height;
  bool text;                    // a text page: results are 1-based columns and rows
};

// ---- Operations ---------------------------------------------------------------------------------
// Start-up step 2's first mouse queue and step 13's DeviceList entries 1 and 2 (also resets the
// counters, CurrentDevice and every state list, so tests can call it again).
void mouse_init();

// Device state lists (caller holds device.lock). new_device_state makes room, copies the last
// state into the next slot, stamps it and returns it; commit_device_state counts it.
uint8_t* new_device_state(DeviceRecord& device);
void commit_device_state(DeviceRecord& device);
inline uint8_t* device_state(const DeviceRecord& device, int32_t index) {
  int32_t slot = device.first_state + index;
  if (slot >= device.state_capacity) slot -= device.state_capacity;
  return device.states + static_cast<size_t>(slot) * static_cast<size_t>(device.state_size);
}
inline uint64_t device_state_stamp(const DeviceRecord& device, int32_t index) {
  uint64_t stamp;
  std::memcpy(&stamp, device_state(device, index) + device.state_size - 8, 8);
  return stamp;
}
// Drops state 0: the next state becomes the oldest (caller holds device.lock, count >= 3).
void drop_oldest_device_state(DeviceRecord& device);

// Writers (main thread).
void mouse_button_callback(int button, int state, int x, int y);
void mouse_motion_callback(int x, int y);
void mouse_wheel_callback(int wheel, int direction, int x, int y);
void mouse_button_event(int32_t button, bool down, int32_t x, int32_t y);
void keyboard_device_event(int32_t message, int32_t scan_code);  // KeyMessageDown/Up, 0..511
void raw_mouse_movement(int32_t dx, int32_t dy);
void push_mouse_message(const MouseMessage& message);

// Device readers (program thread).
int32_t next_device_input(int32_t device, bool given);
int32_t device_button(int32_t number, bool given);
int32_t device_button_change(int32_t number, bool given);
float device_axis(int32_t number, bool given);
float device_wheel(int32_t number, bool given);
StringDescriptor* device_name(int32_t device, bool given);
int32_t device_count();
int32_t device_last_button(int32_t device, bool given);
int32_t device_last_axis(int32_t device, bool given);
int32_t device_last_wheel(int32_t device, bool given);

// Mouse readers (program thread); queue 0 with given false means MouseReadQueue.
int32_t next_mouse_input(int32_t queue, bool given);
float mouse_x(int32_t queue, bool given);
float mouse_y(int32_t queue, bool given);
int32_t mouse_button(int32_t number, int32_t queue, bool given);
int32_t mouse_wheel(int32_t queue, bool given);
float mouse_movement_x(int32_t queue, bool given);
float mouse_movement_y(int32_t queue, bool given);

// The mapping the readers use now, and the conversion of one window coordinate with it (pure).
MouseMapping mouse_mapping();
int32_t map_mouse_coordinate(int32_t window_pixel, int32_t origin, float scale, int32_t frame_size,
                             int32_t image_size, int32_t font_size, bool text);
