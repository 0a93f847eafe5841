// quorvane_mouse_probe: the shipped process frame (start-up, window, hooks, threads) with a small
// probe in place of the benchmark on the program thread. The probe reads the mouse and the devices
// only through the program's readers and writes what it reads to standard output, one command
// from standard input at a time, so a test decides when each reading happens.
//
// Commands, one per line; every answer ends with the line ". <PendingError>":
//   mouse    takes every unread message: "M <mouse_x> <mouse_y> <button 1> <button 2> <button 3>
//            <wheel> <movement_x> <movement_y>"
//   devices  takes every waiting device input in the order they happened:
//            keyboard "D 1 <button>:<change> ..." (the buttons that changed),
//            mouse    "D 2 <button 1..3> <change 1..3> <axis 1..2> <wheel 1..3>"
//   info     "I <device count> <last button/axis/wheel of 1> <of 2> <name of 1> <name of 2>"
//   keys     the typed characters waiting in the key buffer: "K <count> <characters>"
//   map      what the mouse readers map window pixels with, and the full-screen mode:
//            "S <mode> <smooth> <origin x> <origin y> <scale x> <scale y> <frame w> <frame h>"
//   quit     ends the program as the benchmark ends it
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/display/window.h"
#include "runtime/frame/frame.h"
#include "runtime/startup/startup.h"
#include "runtime/input/keyboard.h"
#include "runtime/input/mouse.h"
#include "runtime/services/strings.h"

namespace {

constexpr const char* ProbeTitle = "Quorvane mouse probe";

std::string text_of(StringDescriptor* s) {
  return s && s->data && s->length > 0 ? std::string(reinterpret_cast<const char*>(s->data), s->length)
                                       : std::string();
}

void read_mouse() {
  while (next_mouse_input(0, false) != 0) {
    std::printf("M %g %g %d %d %d %d %g %g\n", mouse_x(0, false), mouse_y(0, false),
                mouse_button(1, 0, false), mouse_button(2, 0, false), mouse_button(3, 0, false),
                mouse_wheel(0, false), mouse_movement_x(0, false), mouse_movement_y(0, false));
  }
}

void read_devices() {
  for (int32_t device; (device = next_device_input(0, false)) != 0;) {
    std::printf("D %d", device);
    if (device == DeviceKeyboard) {
      for (int32_t n = 1; n <= device_last_button(0, false); ++n)
        if (int32_t change = device_button_change(n, true)) std::printf(" %d:%d", n, change);
    } else {
      for (int32_t n = 1; n <= 3; ++n) std::printf(" %d", device_button(n, true));
      for (int32_t n = 1; n <= 3; ++n) std::printf(" %d", device_button_change(n, true));
      for (int32_t n = 1; n <= 2; ++n) std::printf(" %g", device_axis(n, true));
      for (int32_t n = 1; n <= 3; ++n) std::printf(" %g", device_wheel(n, true));
    }
    std::printf("\n");
  }
}

void read_info() {
  const uint32_t mark = temp_mark();
  std::printf("I %d %d %d %d %d %d %d %s %s\n", device_count(), device_last_button(1, true),
              device_last_axis(1, true), device_last_wheel(1, true), device_last_button(2, true),
              device_last_axis(2, true), device_last_wheel(2, true), text_of(device_name(1, true)).c_str(),
              text_of(device_name(2, true)).c_str());
  release_temporaries(mark, 0);
}

void read_keys() {
  const uint32_t mark = temp_mark();
  std::string typed;
  for (;;) {
    const std::string key = text_of(read_key_text());
    if (key.empty()) break;
    typed += key;
  }
  release_temporaries(mark, 0);
  std::printf("K %zu %s\n", typed.size(), typed.c_str());
}

void read_mapping() {
  const MouseMapping m = mouse_mapping();
  std::printf("S %d %d %d %d %g %g %d %d\n", FullScreenMode.load(), FullScreenSmooth.load(), m.origin_x,
              m.origin_y, m.scale_x, m.scale_y, m.frame_width, m.frame_height);
}

// A line from standard input, or false when the process is stopping or the input has ended. The
// wait is in slices so a close request still finds the program thread ready to park.
bool next_command(std::string* line) {
  line->clear();
  for (;;) {
    if (StopRequested.load(std::memory_order_relaxed) != 0) return false;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 20) <= 0) continue;
    char c;
    if (read(STDIN_FILENO, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

void probe() {
  set_window_title_bytes(ProbeTitle, std::strlen(ProbeTitle));
  std::string command;
  while (next_command(&command)) {
    if (command == "quit") break;
    if (command == "mouse") read_mouse();
    else if (command == "devices") read_devices();
    else if (command == "info") read_info();
    else if (command == "keys") read_keys();
    else if (command == "map") read_mapping();
    std::printf(". %u\n", PendingError.load(std::memory_order_relaxed));
    std::fflush(stdout);
  }
  ProgramEnded.store(1, std::memory_order_release);
  park_program_thread();
}

}  // namespace

int main(int argc, char** argv) {
  ProgramEntry = probe;
  return process_entry(argc, argv);
}
