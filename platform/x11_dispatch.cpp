// Hands the hooks' records to the runtime. Apart from x11.cpp because the runtime's KeyCode and
// Xlib's KeyCode are different types under one name; this file sees no Xlib header.
#include <array>

#include "platform/x11.h"
#include "runtime/input/keyboard.h"
#include "runtime/input/mouse.h"

namespace {

// ---- Dispatch state (main thread) ---------------------------------------------------------------
std::array<int16_t, 256> DownScan{};  // scan code reported at each keycode's key-down, 0 while up
bool Focused = false;


}  // namespace

bool x11_window_focused() { return Focused; }

void x11_dispatch_reset() {
  DownScan.fill(0);
  Focused = false;
}

void x11_dispatch_raw_motion(int32_t dx, int32_t dy) {
  // Raw motion reaches every client of the server: only the focused window's runtime takes it.
  if (Focused && (dx != 0 || dy != 0)) raw_mouse_movement(dx, dy);
}

void x11_dispatch_key_event(const WireKeyEvent& event) {
  switch (event.kind) {
    case WireFocusIn:
      Focused = true;
      return;
    case WireFocusOut:
      Focused = false;
      // The releases of keys still down now go to another window: let go of them here.
      for (size_t keycode = 0; keycode < DownScan.size(); ++keycode)
        if (DownScan[keycode] != 0)
          x11_dispatch_key_event(WireKeyEvent{WireKeyUp, static_cast<uint8_t>(keycode), 0});
      // The window library will not report these releases either: a modifier left held would make
      // the next plain key an Alt or Ctrl combination (Alt+Tab away, then F4 back here: Alt+F4).
      for (KeyCode code = KeyRightShift; code <= KeyLeftAlt; ++code)
        if (is_key_held(code)) key_released(code);
      return;
    case WireKeyDown: {
      // The code given at key-down is the one the key-up reports: Ctrl is often let go before
      // Pause, and the release must still be Break's.
      const int32_t scan = x11_keycode_to_scan(event.keycode, event.state);
      if (scan == 0) return;
      const bool repeat = DownScan[event.keycode] != 0;
      DownScan[event.keycode] = static_cast<int16_t>(scan);
      keyboard_device_event(KeyMessageDown, scan);
      if (!repeat && scan == ScanPause) key_pressed(KeyCodePause);
      if (!repeat && scan == ScanBreak) key_pressed(KeyCodeBreak);
      return;
    }
    case WireKeyUp: {
      const int32_t scan = DownScan[event.keycode];
      if (scan == 0) return;  // never seen going down (pressed before the window had the focus)
      DownScan[event.keycode] = 0;
      keyboard_device_event(KeyMessageUp, scan);
      if (scan == ScanPause) key_released(KeyCodePause);
      if (scan == ScanBreak) key_released(KeyCodeBreak);
      return;
    }
    default:
      return;
  }
}

