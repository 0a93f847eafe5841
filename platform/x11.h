// The X11 side of the platform layer: what the runtime needs from the window system that freeglut
// does not give. The lowest layer: it includes nothing of the runtime and reaches the runtime only
// through X11EventCalls, which the layers above fill in at start-up.
//
// Layer 1 of 8 (platform/): includes nothing of the runtime.
//
// - The display: the window library's (the last "-display NAME" argument, else DISPLAY) is the one
//   every connection of the process opens; a probe checks it before freeglut, which would end the
//   process itself when there is no display.
// - A lost connection (the server ended, a forwarded connection dropped) on any thread ends the
//   process with one line on standard error and exit code 1, through end_process.
// - Hooks in Xlib's wire-to-event conversion on freeglut's own connection: the close message
//   (WM_DELETE_WINDOW) is consumed there, before freeglut could destroy the window, every key
//   press/release and focus change is recorded, and an exposure or map of the window asks for a
//   repaint. The hooks run with Xlib's display lock held and may run re-entrantly; they only record
//   into a fixed ring or call close_request/repaint_request (which only set flags), never call
//   Xlib, and never allocate.
// - x11_pump_events (main thread, after each glutMainLoopEvent) turns the records into calls
//   through X11EventCalls: typed keys to character_key/special_key with the values the key table's
//   window library gives for the same keys (freeglut's own key callbacks are not used: on X they
//   pass Shift+Tab as nothing, Ctrl+Enter as Ctrl+M and Ctrl+digits as control characters), the
//   set-1 scan code of every key-down/up to device_key, Pause and Break to key_pressed/key_released,
//   a focus loss to focus_lost, and XI2 raw relative motion (read on a second connection selected
//   on the root window) to raw_motion while the window has the focus.
// - The window manager is watched on a connection of its own (the root's properties, the check
//   window's end), so a manager that ends or is replaced while the program runs is followed; the
//   window's size and full-screen requests go out from here with their serial numbers, and a hook
//   on the window's ConfigureNotify tells when the window system has answered them.
// - Key states of lock and modifier keys, from any thread, over a short-lived own connection; on
//   the same connection, the keyboard extension's reports of the lock keys' lights, which the main
//   thread reads, so nobody has to ask for them again and again.
// - WindowOwner: the program window's X id, for the boxes that belong to it.
//
// Threads: x11_install_hooks and x11_pump_events and x11_wait_for_events belong to the main thread.
// query_key_states is callable from any thread. The operating system's side (threads, sleeps, the
// executable's path) is platform/os.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- Records ------------------------------------------------------------------------------------
// State of the lock and modifier keys as the X server sees them.
struct KeyStates {
  bool caps_lock_on;
  bool num_lock_on;
  bool scroll_lock_on;     // the indicator; X never lights it from the key itself
  bool scroll_lock_down;
  bool left_shift_down;
  bool right_shift_down;
  bool left_ctrl_down;
  bool right_ctrl_down;
  bool left_alt_down;
  bool right_alt_down;
};

// One recorded key or focus event, as the wire hook saw it, with the keysym the keymap gives the
// keycode in that state (added by the pump, which may call Xlib; 0 for focus events).
struct WireKeyEvent {
  uint8_t kind;            // WireKeyDown, WireKeyUp, WireFocusIn, WireFocusOut
  uint8_t keycode;         // X keycode
  uint16_t state;          // modifier mask at the event
  uint32_t keysym;
};
enum : uint8_t { WireKeyDown = 1, WireKeyUp = 2, WireFocusIn = 3, WireFocusOut = 4 };

// Key message kinds passed to keyboard_device_event.
enum : int32_t { KeyMessageDown = 0x100, KeyMessageUp = 0x101 };

// Set-1 scan codes with the E0 prefix as bit 8 for the keys that matter to the hooks.
enum : int32_t { ScanPause = 0x045, ScanBreak = 0x146, ScanNumLock = 0x145 };
constexpr int32_t KeyCodePause = 100019;
constexpr int32_t KeyCodeBreak = 100318;

// ---- Calls up into the runtime --------------------------------------------------------------------
// Filled in by the layers above at start-up (the keyboard, the mouse and the window set their own
// entries in their _init); a null entry drops the event. All are called on the main thread, none
// while this layer holds a lock of its own; close_request and repaint_request run inside Xlib's
// display lock and must only set flags.
struct X11Events {
  void (*close_request)();                             // the window's close button
  void (*repaint_request)();                           // the window was exposed or mapped
  void (*character_key)(uint8_t character, bool press);  // a typed key with a character
  void (*special_key)(int32_t key, bool press);        // a typed key by the window library's number
  void (*key_pressed)(int32_t key_code);               // Pause, Break, Ctrl+Tab, Ctrl+Backspace
  void (*key_released)(int32_t key_code);
  void (*device_key)(int32_t message, int32_t scan);   // KeyMessageDown/Up, set-1 scan code
  void (*focus_lost)();                                // after the releases of the keys still down
  void (*raw_motion)(int32_t dx, int32_t dy);          // raw relative motion while focused
  // The lock keys' lights changed (x11_watch_lock_indicators): only the three lock fields are set.
  void (*lock_indicators)(const KeyStates& states);
};
extern X11Events X11EventCalls;

// X window id of the program window, 0 before it exists. Written by x11_install_hooks; read by
// the message boxes of any thread.
extern std::atomic<unsigned long> WindowOwner;

// ---- Operations ---------------------------------------------------------------------------------
// First of all, before any connection opens: Xlib's thread support, the handler for a lost
// connection, and the display name from the arguments. False, with a one-line reason (without
// newline), when a "-display" has no name after it.
bool x11_init(int argc, char** argv, char* reason, size_t reason_size);
// The display every connection opens: the "-display" argument, or nullptr for DISPLAY.
const char* x11_display_name();
// Opens that display and checks for GLX. On failure writes a one-line reason (without newline)
// into reason and returns false.
bool x11_probe_display(char* reason, size_t reason_size);
// Main thread, before any other thread starts and before the window exists: runs
// open_window_library (the window library's initialisation, which opens its connection and loads
// the GL driver there), then makes and drops a GL context as the window will need it, on that
// connection, so the GL library sets up its screen once for the probe and the window; and
// requires the OpenGL version the renderer draws with. The GL library's own complaints are silenced
// meanwhile. Under an address space limit it first tries the driver, with a drawing, in a child
// process, keeping back the room the threads need. On failure writes a one-line reason (without
// newline) naming the display and what is missing, or the limit, and returns false.
bool x11_probe_gl(void (*open_window_library)(), char* reason, size_t reason_size);
// A fatal report from inside open_window_library calls this first: standard error is given back
// if the probe silenced it.
void x11_restore_standard_error();
// Main thread: the next connection this thread opens is the window library's, and is remembered
// (the probe uses it); x11_window_library_display gives it, nullptr before or when the open failed.
void x11_catch_window_library_connection();
struct _XDisplay* x11_window_library_display();
// Main thread, before any other thread starts and before the first GL context: asks a software
// rasteriser that would spread its work over helper threads to draw on the thread that calls GL,
// unless the user already set how many it uses (LP_NUM_THREADS). The window's pictures are small
// copies: handing each to other threads and waiting for them costs more processor time than it
// saves, and the presentation pace (runtime/display/renderer.h) measures the cost on that thread.
// Returns false when the environment could not be changed (nothing else depends on it).
bool x11_rasterise_on_calling_thread();
// Main thread: whether a window manager runs. Before the window exists this is what the probe saw;
// afterwards the watch keeps it current (a manager that ends, or another that replaces it).
bool x11_window_manager_present();
// Main thread, with the window's GL context current: the swap interval its drawable got, from
// GLX_EXT_swap_control or GLX_MESA_swap_control; -1 when neither extension can tell.
int32_t x11_swap_interval();
// Main thread: asks the window manager to take the window out of the maximised state, both
// directions (a manager ignores size requests of a maximised window). Nothing without a window.
void x11_leave_maximised();

// ---- The window manager, and errors about windows that may vanish ----------------------------
// A manager counts only while the root's _NET_SUPPORTING_WM_CHECK holds one WINDOW (format 32,
// not zero) that exists and names itself in its own _NET_SUPPORTING_WM_CHECK. A manager that has
// ended leaves the root property naming its destroyed window; garbage (another type or format,
// zero, a window of another client) is possible too: all of them mean "no manager", and none may
// stop the start.
//
// Every request about a window this process does not own (the manager's check window and frame)
// or a root property another client writes is made inside an error trap: the process has one X
// error handler (installed by x11_init), and an error raised on the trapping thread for the
// trapped display (any display when it is nullptr) is recorded in the trap instead of reaching
// Xlib's default handler, which would end the process. Errors of requests without a reply arrive
// later, so x11_trap_end first syncs a given display. Traps nest; other threads are not affected.
struct XErrorTrap {
  struct _XDisplay* display;   // nullptr: every display of this thread
  int error_code;              // the first error caught, 0 none
  XErrorTrap* outer;
};
void x11_trap_begin(XErrorTrap* trap, struct _XDisplay* display);
int x11_trap_end(XErrorTrap* trap);   // the first error caught, 0 none
// The manager's verified check window on a connection, 0 when no manager counts (see above).
unsigned long x11_manager_check_window(struct _XDisplay* display);
// Main thread: whether the manager lists _NET_WM_STATE_FULLSCREEN in _NET_SUPPORTED.
bool x11_manager_does_full_screen();
// Main thread: counts the manager's changes (one appeared, ended, or another replaced it).
uint32_t x11_manager_changes();

// ---- The window's geometry (main thread; nothing before the window exists) ----------------------
// Each request remembers its serial number; x11_request_answered tells whether the window system
// has since reported the window's geometry (a ConfigureNotify, real or sent by the manager, newer
// than the request), which is its answer whatever size it holds.
void x11_resize_window(int32_t width, int32_t height);
// Puts the window's inside at x,y of the screen with the given size, allowing for a manager's
// frame around it: the frame's offset is measured and taken off the position asked for. Raised
// on top when raise is set.
void x11_place_window(int32_t x, int32_t y, int32_t width, int32_t height, bool raise);
// After the answer to a placement: when the window's inside is not where it was asked, asks once
// more with the difference allowed for (and remembers it for the next placements under the same
// manager); true when it asked. A manager that misplaces the window again has decided.
bool x11_settle_placement();
// Asks the manager to add or remove _NET_WM_STATE_FULLSCREEN.
void x11_set_full_screen_state(bool on);
// After the answer to x11_leave_maximised: whether the manager left the window's _NET_WM_STATE
// untouched since that request and it still lists a maximised direction (the manager ignored the
// request). False when there is no telling (no watch connection).
bool x11_maximised_state_kept();
// For a manager that keeps a window maximised whatever it is asked (it ignores the state's
// removal and the sizes asked): withdraws the window, waits a bounded time for the manager to let
// it go (WM_STATE withdrawn or gone), clears its _NET_WM_STATE as a client may while the window is
// withdrawn, gives it the size and maps it again, so that the manager takes it on anew at that
// size. The window is gone from the screen for that moment: only for a manager that ignored the
// removal. The resize is the request whose answer x11_request_answered reports.
void x11_remanage_window(int32_t width, int32_t height);
bool x11_request_answered();
// Whether a pointer button is down (a manager's interactive move or resize may be going on).
bool x11_pointer_held();
// The window's inside's top-left corner in screen coordinates; 0,0 without a window.
void x11_window_origin(int32_t* x, int32_t* y);
// The screen's size in pixels; 0 x 0 without a window.
void x11_screen_size(int32_t* width, int32_t* height);
// How much wider and higher the manager's frame around the window is than its inside (its
// borders and title bar); 0 x 0 without a frame or a window.
void x11_frame_decoration(int32_t* width, int32_t* height);

// Main thread, right after glutCreateWindow: installs the wire hooks on the current GLX display,
// selects focus changes on the window, sets its _NET_WM_PID, opens the raw-motion connection and
// records WindowOwner.
bool x11_install_hooks();
// Main thread: hands recorded events to the runtime; call after every glutMainLoopEvent.
void x11_pump_events();
// Main thread, right before the window library makes the window: the next top-level window it
// maps gets the class ("quorvane", "Quorvane") and _NET_WM_NAME `title` before its map request,
// so that managers' class rules match it when they manage it. (The library maps its window inside
// its creation and waits there until it shows: afterwards is too late.)
void x11_name_next_window(const char* title);
// Main thread: _NET_WM_NAME for a new title (the window library sets only WM_NAME). The title's
// bytes are read as Latin-1, as WM_NAME's are, and sent as UTF-8.
void x11_set_net_wm_name(const char* title);
// Main thread: sleeps until an X connection has input, x11_wake_main_thread is called or
// timeout_ms passes.
void x11_wait_for_events(int32_t timeout_ms);
// Any thread: ends the main thread's x11_wait_for_events now, or its next one at once.
void x11_wake_main_thread();
// Count of close requests consumed by the hook (tests and diagnostics).
uint64_t x11_close_requests_seen();

// Set-1 scan code (extended flag as bit 8) of an X keycode on an evdev keymap; 0 when unknown.
// Pause with Ctrl held is Break.
int32_t x11_keycode_to_scan(uint32_t keycode, uint32_t state);
// Feeds one recorded event to the runtime as the pump does (tests drive it without a server):
// the typed key to the key callbacks (press and release each take the keysym and modifiers of
// their own event, as the window library does), every key-down/up's scan code to
// keyboard_device_event (auto-repeats included, as the device ignores them), Pause and Break to
// key_pressed/key_released once per press, and on focus loss a release for every key still down.
// The key-up reports the scan code of its key-down.
void x11_dispatch_key_event(const WireKeyEvent& event);
// Raw relative motion, passed on to raw_mouse_movement only while the window has the focus.
void x11_dispatch_raw_motion(int32_t dx, int32_t dy);
bool x11_window_focused();
void x11_dispatch_reset();  // forget keys held and focus (tests)

// Any thread. False when no display can be opened (all states then read false).
bool query_key_states(KeyStates* states);
// Main thread: asks the keyboard extension to report every change of the keyboard's lights on the
// key-state connection; x11_pump_events then hands each change to lock_indicators and
// x11_wait_for_events wakes for it. False when the server has no keyboard extension (or no display
// can be opened): the lock keys must then be polled through query_key_states.
bool x11_watch_lock_indicators();
