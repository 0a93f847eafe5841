// Hands the hooks' records to the runtime through X11EventCalls. Apart from x11.cpp so that the
// dispatch rule can be driven by tests without a server; this file sees no Xlib type.
#include <X11/keysym.h>  // keysym names only: no Xlib types

#include <array>

#include "platform/x11.h"

X11Events X11EventCalls{};

namespace {

// ---- Dispatch state (main thread) ---------------------------------------------------------------
std::array<int16_t, 256> DownScan{};  // scan code reported at each keycode's key-down, 0 while up
bool Focused = false;

// The runtime's entries; a null entry drops the event (tests that wire only part of the runtime).
void send_device_key(int32_t message, int32_t scan) {
  if (X11EventCalls.device_key) X11EventCalls.device_key(message, scan);
}
void send_key(int32_t code, bool press) {
  if (void (*call)(int32_t) = press ? X11EventCalls.key_pressed : X11EventCalls.key_released) call(code);
}
void send_character_key(uint8_t character, bool press) {
  if (X11EventCalls.character_key) X11EventCalls.character_key(character, press);
}
void send_special_key(int32_t key, bool press) {
  if (X11EventCalls.special_key) X11EventCalls.special_key(key, press);
}

constexpr uint16_t ControlBit = 1u << 2;  // Xlib's ControlMask

// The character a keysym types, before Ctrl; -1 for keys that type none. Latin-1 as one byte, and
// the function keys that have a character of their own, as Xlib's text lookup gives them.
int32_t keysym_character(uint32_t keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))
    return static_cast<int32_t>(keysym);
  if (keysym >= XK_KP_Multiply && keysym <= XK_KP_9) return keysym & 0x7F;
  switch (keysym) {
    case XK_BackSpace: case XK_Tab: case XK_Linefeed: case XK_Clear: case XK_Return:
    case XK_Escape: case XK_Delete: case XK_KP_Tab: case XK_KP_Enter: case XK_KP_Equal:
      return keysym & 0x7F;
    case XK_KP_Space: return ' ';
    case XK_ISO_Left_Tab: return 9;   // Shift+Tab is still the Tab key; Shift picks its result
    case XK_KP_Delete: return 127;    // keypad '.' without Num Lock is the Delete key
    default: return -1;
  }
}

// The window library's special key number of a keysym; 0 for the keys it gives no number, or one
// the runtime drops (Num Lock, Begin, Menu, Super, ...).
int32_t keysym_special(uint32_t keysym) {
  if (keysym >= XK_F1 && keysym <= XK_F12) return static_cast<int32_t>(keysym - XK_F1) + 1;
  switch (keysym) {
    case XK_Left: case XK_KP_Left: return 100;
    case XK_Up: case XK_KP_Up: return 101;
    case XK_Right: case XK_KP_Right: return 102;
    case XK_Down: case XK_KP_Down: return 103;
    case XK_Prior: case XK_KP_Prior: return 104;
    case XK_Next: case XK_KP_Next: return 105;
    case XK_Home: case XK_KP_Home: return 106;
    case XK_End: case XK_KP_End: return 107;
    case XK_Insert: case XK_KP_Insert: return 108;
    case XK_Shift_L: return 112;
    case XK_Shift_R: return 113;
    case XK_Control_L: return 114;
    case XK_Control_R: return 115;
    // PC keymaps make Alt pressed under Shift a Meta key: it is still Alt going down (or up).
    case XK_Alt_L: case XK_Meta_L: return 116;
    case XK_Alt_R: case XK_Meta_R: return 117;
    default: return 0;
  }
}

// Hands one key event to the key callbacks with the value the key table's window library gives for
// the same key. The callbacks choose the table's result from the character and the modifiers held,
// so with Ctrl the key's own character goes through wherever the callback would misplace a control
// character: Ctrl+[ as 27 would read as Escape, Ctrl+6 as 30 and Ctrl+] as 29 would find no row,
// Ctrl+J as 10 would read as Ctrl+Enter. Letters keep their control characters (the callback turns
// 1..26 back into the letter) and Enter gives 10, as that library gives them. Tab and Backspace
// with Ctrl have no character the callback would leave on their own rows (9 and 8 read as Ctrl+I
// and Ctrl+H, 127 as Delete), so they go to the keyboard as their own codes, past the callback's
// Ctrl correction, and the table's Ctrl results for them come out.
void pass_to_key_callbacks(const WireKeyEvent& event, bool press) {
  int32_t character = keysym_character(event.keysym);
  if (character < 0) {
    if (const int32_t special = keysym_special(event.keysym)) send_special_key(special, press);
    return;
  }
  if (event.state & ControlBit) {
    const int32_t lower = character | 0x20;
    if (event.keysym == XK_Return || event.keysym == XK_KP_Enter) {
      character = 10;
    } else if (event.keysym == XK_BackSpace || character == 9) {
      send_key(character, press);
      return;
    } else if (lower >= 'a' && lower <= 'z' && lower != 'j')
      character &= 0x1F;
  }
  send_character_key(static_cast<uint8_t>(character), press);
}

}  // namespace

bool x11_window_focused() { return Focused; }

void x11_dispatch_reset() {
  DownScan.fill(0);
  Focused = false;
}

void x11_dispatch_raw_motion(int32_t dx, int32_t dy) {
  // Raw motion reaches every client of the server: only the focused window's runtime takes it.
  if (Focused && (dx != 0 || dy != 0) && X11EventCalls.raw_motion) X11EventCalls.raw_motion(dx, dy);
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
          x11_dispatch_key_event(WireKeyEvent{WireKeyUp, static_cast<uint8_t>(keycode), 0, 0});
      // The window library will not report the modifiers' releases either: a modifier left held
      // would make the next plain key an Alt or Ctrl combination (Alt+Tab away, then F4 back here:
      // Alt+F4). The keyboard lets go of them.
      if (X11EventCalls.focus_lost) X11EventCalls.focus_lost();
      return;
    case WireKeyDown: {
      pass_to_key_callbacks(event, true);
      // The code given at key-down is the one the key-up reports: Ctrl is often let go before
      // Pause, and the release must still be Break's.
      const int32_t scan = x11_keycode_to_scan(event.keycode, event.state);
      if (scan == 0) return;
      const bool repeat = DownScan[event.keycode] != 0;
      DownScan[event.keycode] = static_cast<int16_t>(scan);
      send_device_key(KeyMessageDown, scan);
      if (!repeat && scan == ScanPause) send_key(KeyCodePause, true);
      if (!repeat && scan == ScanBreak) send_key(KeyCodeBreak, true);
      return;
    }
    case WireKeyUp: {
      pass_to_key_callbacks(event, false);
      const int32_t scan = DownScan[event.keycode];
      if (scan == 0) return;  // never seen going down (pressed before the window had the focus)
      DownScan[event.keycode] = 0;
      send_device_key(KeyMessageUp, scan);
      if (scan == ScanPause) send_key(KeyCodePause, false);
      if (scan == ScanBreak) send_key(KeyCodeBreak, false);
      return;
    }
    default:
      return;
  }
}

