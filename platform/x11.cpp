// X11 side of the platform layer. freeglut owns its Display; this file reaches it only on the main
// thread, through glXGetCurrentDisplay after the window exists. Key states use a private
// connection of their own so MainLoopThread and start-up can ask from any thread.
#include "platform/x11.h"

#include <GL/glx.h>
#include <dlfcn.h>
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os.h"
#include "platform/x11_manager.h"
#include "platform/x11_wire.h"

std::atomic<unsigned long> WindowOwner{0};

namespace {

// ---- Platform state (main thread unless noted) --------------------------------------------------
// The process's connections to one X server and what was learned from them: x11_init and
// x11_install_hooks set it, once per process, and nothing resets it (tests that need a fresh
// connection start a fresh process). The key dispatch's state is apart, with x11_dispatch_reset.
const char* DisplayName = nullptr;            // set once before any thread: nullptr means DISPLAY
std::atomic<uint8_t> DisplayLostSeen{0};      // any thread: a connection has died
Display* GlutDisplay = nullptr;
Window ProgramWindow = 0;
Display* RawDisplay = nullptr;  // second connection: XI2 raw motion on the root window
int RawOpcode = 0;
bool UseNameTable = false;                     // keycodes are not evdev: use KeycodeScan
std::array<int16_t, 256> KeycodeScan{};       // keycode -> scan when UseNameTable
int8_t ManagerPresent = -1;                   // -1 not asked yet

std::mutex KeyStateLock;                      // guards KeyStateDisplay (any thread)
Display* KeyStateDisplay = nullptr;
// Indicator numbers of Caps, Num and Scroll Lock on KeyStateDisplay (-1: the keyboard has none),
// looked up once.
int LockIndicators[3] = {-1, -1, -1};
// The keyboard extension's event number on KeyStateDisplay once its light reports are selected
// (x11_watch_lock_indicators), -1 before. Written under KeyStateLock; the flag lets the main
// thread's every pass skip the lock while nothing was selected.
int IndicatorEventType = -1;
std::atomic<bool> IndicatorEventsSelected{false};

// Under KeyStateLock: opens the key-state connection once and looks up the lock keys' lights.
bool open_key_state_display_locked() {
  if (KeyStateDisplay != nullptr) return true;
  KeyStateDisplay = XOpenDisplay(DisplayName);
  if (KeyStateDisplay == nullptr) return false;
  const char* names[3] = {"Caps Lock", "Num Lock", "Scroll Lock"};
  for (int i = 0; i < 3; ++i) {
    int index = 0;
    Atom atom = XInternAtom(KeyStateDisplay, names[i], False);
    if (XkbGetNamedIndicator(KeyStateDisplay, atom, &index, nullptr, nullptr, nullptr))
      LockIndicators[i] = index;
  }
  return true;
}

// The lock fields of KeyStates from the keyboard's lit indicators.
KeyStates lock_states_from(unsigned lit) {
  auto indicator = [&](int which) {
    return LockIndicators[which] >= 0 && (lit & (1u << LockIndicators[which])) != 0;
  };
  KeyStates states{};
  states.caps_lock_on = indicator(0);
  states.num_lock_on = indicator(1);
  states.scroll_lock_on = indicator(2);
  return states;
}

// Main thread: reads the light reports that came in; the last one says how the lights are.
void pump_lock_indicators() {
  if (!IndicatorEventsSelected.load(std::memory_order_relaxed)) return;
  bool changed = false;
  KeyStates states{};
  {
    std::lock_guard<std::mutex> guard(KeyStateLock);
    while (XPending(KeyStateDisplay) > 0) {
      XEvent event;
      XNextEvent(KeyStateDisplay, &event);
      if (event.type != IndicatorEventType) continue;
      const XkbEvent& xkb = reinterpret_cast<const XkbEvent&>(event);
      if (xkb.any.xkb_type != XkbIndicatorStateNotify) continue;
      states = lock_states_from(xkb.indicators.state);
      changed = true;
    }
  }
  if (changed && X11EventCalls.lock_indicators) X11EventCalls.lock_indicators(states);
}

// Main thread: the key-state connection's descriptor while its reports are read, else -1; true in
// *queued when reports already wait in Xlib's queue.
int lock_indicator_fd(bool* queued) {
  *queued = false;
  if (!IndicatorEventsSelected.load(std::memory_order_relaxed)) return -1;
  std::lock_guard<std::mutex> guard(KeyStateLock);
  *queued = XPending(KeyStateDisplay) > 0;
  return ConnectionNumber(KeyStateDisplay);
}

// evdev key code of each standard XKB key name; keycode - 8 is that code on evdev keymaps.
struct NamedKey {
  const char* name;
  int16_t evdev;
};
constexpr NamedKey StandardKeyNames[] = {
    {"ESC", 1},   {"AE01", 2},  {"AE02", 3},  {"AE03", 4},  {"AE04", 5},  {"AE05", 6},
    {"AE06", 7},  {"AE07", 8},  {"AE08", 9},  {"AE09", 10}, {"AE10", 11}, {"AE11", 12},
    {"AE12", 13}, {"BKSP", 14}, {"TAB", 15},  {"AD01", 16}, {"AD02", 17}, {"AD03", 18},
    {"AD04", 19}, {"AD05", 20}, {"AD06", 21}, {"AD07", 22}, {"AD08", 23}, {"AD09", 24},
    {"AD10", 25}, {"AD11", 26}, {"AD12", 27}, {"RTRN", 28}, {"LCTL", 29}, {"AC01", 30},
    {"AC02", 31}, {"AC03", 32}, {"AC04", 33}, {"AC05", 34}, {"AC06", 35}, {"AC07", 36},
    {"AC08", 37}, {"AC09", 38}, {"AC10", 39}, {"AC11", 40}, {"TLDE", 41}, {"LFSH", 42},
    {"BKSL", 43}, {"AB01", 44}, {"AB02", 45}, {"AB03", 46}, {"AB04", 47}, {"AB05", 48},
    {"AB06", 49}, {"AB07", 50}, {"AB08", 51}, {"AB09", 52}, {"AB10", 53}, {"RTSH", 54},
    {"KPMU", 55}, {"LALT", 56}, {"SPCE", 57}, {"CAPS", 58}, {"FK01", 59}, {"FK02", 60},
    {"FK03", 61}, {"FK04", 62}, {"FK05", 63}, {"FK06", 64}, {"FK07", 65}, {"FK08", 66},
    {"FK09", 67}, {"FK10", 68}, {"NMLK", 69}, {"SCLK", 70}, {"KP7", 71},  {"KP8", 72},
    {"KP9", 73},  {"KPSU", 74}, {"KP4", 75},  {"KP5", 76},  {"KP6", 77},  {"KPAD", 78},
    {"KP1", 79},  {"KP2", 80},  {"KP3", 81},  {"KP0", 82},  {"KPDL", 83}, {"LSGT", 86},
    {"FK11", 87}, {"FK12", 88}, {"KPEN", 96}, {"RCTL", 97}, {"KPDV", 98}, {"PRSC", 99},
    {"RALT", 100}, {"HOME", 102}, {"UP", 103}, {"PGUP", 104}, {"LEFT", 105}, {"RGHT", 106},
    {"END", 107}, {"DOWN", 108}, {"PGDN", 109}, {"INS", 110}, {"DELE", 111}, {"PAUS", 119},
    {"LWIN", 125}, {"RWIN", 126}, {"COMP", 127}, {"MENU", 127},
};

// Set-1 code of an evdev key code; 0 for keys without one.
int32_t evdev_to_scan(int32_t ev, uint32_t state) {
  if (ev == 69) return ScanNumLock;
  if (ev == 119) return (state & ControlMask) ? ScanBreak : ScanPause;
  if (ev >= 1 && ev <= 83) return ev;
  switch (ev) {
    case 86: return 0x56;  case 87: return 0x57;  case 88: return 0x58;
    case 89: return 0x73;  case 92: return 0x79;  case 93: return 0x70;  case 94: return 0x7B;
    case 96: return 0x11C; case 97: return 0x11D; case 98: return 0x135; case 99: return 0x137;
    case 100: return 0x138;
    case 102: return 0x147; case 103: return 0x148; case 104: return 0x149;
    case 105: return 0x14B; case 106: return 0x14D;
    case 107: return 0x14F; case 108: return 0x150; case 109: return 0x151;
    case 110: return 0x152; case 111: return 0x153;
    case 113: return 0x120; case 114: return 0x12E; case 115: return 0x130; case 116: return 0x15E;
    case 117: return 0x59;  case 121: return 0x7E;  case 124: return 0x7D;
    case 125: return 0x15B; case 126: return 0x15C; case 127: return 0x15D;
    default: break;
  }
  if (ev >= 183 && ev <= 193) return 0x64 + (ev - 183);
  if (ev == 194) return 0x76;
  return 0;
}

// Both run inside Xlib's event conversion with the display lock held: their targets only set flags.
void on_close_message() {
  if (void (*close)() = X11EventCalls.close_request) close();
}
void on_repaint_request() {
  if (void (*repaint)() = X11EventCalls.repaint_request) repaint();
}

// The keysym the keymap gives a keycode under a modifier state (Shift, Caps and Num Lock, group).
uint32_t keysym_of(uint8_t keycode, uint16_t state) {
  unsigned consumed = 0;
  KeySym keysym = NoSymbol;
  if (!XkbLookupKeySym(GlutDisplay, keycode, state, &consumed, &keysym)) return 0;
  return static_cast<uint32_t>(keysym);
}

// Reads the keycode names; when they are not evdev, maps keycodes through the key names instead.
void learn_keycodes(Display* display) {
  UseNameTable = false;
  XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
  if (xkb == nullptr) return;
  if (XkbGetNames(display, XkbKeycodesNameMask | XkbKeyNamesMask, xkb) == Success && xkb->names) {
    char* name = xkb->names->keycodes ? XGetAtomName(display, xkb->names->keycodes) : nullptr;
    const bool evdev = name != nullptr && std::strncmp(name, "evdev", 5) == 0;
    if (name) XFree(name);
    if (!evdev && xkb->names->keys) {
      UseNameTable = true;
      KeycodeScan.fill(0);
      for (int code = xkb->min_key_code; code <= xkb->max_key_code && code < 256; ++code) {
        char key[XkbKeyNameLength + 1] = {};
        std::memcpy(key, xkb->names->keys[code].name, XkbKeyNameLength);
        for (const NamedKey& named : StandardKeyNames)
          if (std::strcmp(key, named.name) == 0) KeycodeScan[code] = named.evdev;
      }
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
}

void open_raw_motion() {
  RawDisplay = XOpenDisplay(DisplayName);
  if (RawDisplay == nullptr) return;
  int event = 0, error = 0, major = 2, minor = 2;
  if (!XQueryExtension(RawDisplay, "XInputExtension", &RawOpcode, &event, &error) ||
      XIQueryVersion(RawDisplay, &major, &minor) != Success) {
    XCloseDisplay(RawDisplay);
    RawDisplay = nullptr;
    return;
  }
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawMotion);
  XIEventMask event_mask{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
  XISelectEvents(RawDisplay, DefaultRootWindow(RawDisplay), &event_mask, 1);
  XFlush(RawDisplay);
}

void pump_raw_motion() {
  if (RawDisplay == nullptr) return;
  while (XPending(RawDisplay)) {
    XEvent event;
    XNextEvent(RawDisplay, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != RawOpcode) continue;
    if (!XGetEventData(RawDisplay, cookie)) continue;
    if (cookie->evtype == XI_RawMotion) {
      const XIRawEvent* raw = static_cast<const XIRawEvent*>(cookie->data);
      const double* value = raw->raw_values;
      double dx = 0, dy = 0;
      if (XIMaskIsSet(raw->valuators.mask, 0)) dx = *value++;
      if (XIMaskIsSet(raw->valuators.mask, 1)) dy = *value++;
      const int32_t mx = static_cast<int32_t>(std::lround(dx));
      const int32_t my = static_cast<int32_t>(std::lround(dy));
      if (mx != 0 || my != 0) x11_dispatch_raw_motion(mx, my);
    }
    XFreeEventData(RawDisplay, cookie);
  }
}

}  // namespace

namespace {

bool manager_on(Display* display);

// A connection that dies mid-call ends the process: the first thread to see it says so and ends it;
// any other thread that sees it stays here until that end. Xlib would call exit() itself if the
// handler returned, on every thread that sees the loss at once, and those exits then run the GL
// library's clean-up against each other.
int display_lost(Display* display) {
  if (DisplayLostSeen.exchange(1, std::memory_order_acq_rel) == 0) {
    std::fprintf(stderr, "quorvane: the display '%s' was lost\n", DisplayString(display));
    end_process(1);
  }
  for (;;) pause();
}

}  // namespace

bool x11_probe_display(char* reason, size_t reason_size) {
  const char* name = XDisplayName(DisplayName);
  Display* display = XOpenDisplay(DisplayName);
  if (display == nullptr) {
    if (!out_of_descriptors(reason, reason_size))
      std::snprintf(reason, reason_size, "cannot open the display '%s'", name ? name : "");
    return false;
  }
  int error_base = 0, event_base = 0;
  const bool glx = glXQueryExtension(display, &error_base, &event_base);
  ManagerPresent = manager_on(display) ? 1 : 0;
  XCloseDisplay(display);
  if (!glx) {
    std::snprintf(reason, reason_size, "the display '%s' has no OpenGL (GLX) support",
                  name ? name : "");
    return false;
  }
  return true;
}

bool x11_init(int argc, char** argv, char* reason, size_t reason_size) {
  XInitThreads();
  // One handler serves every connection of the process, so it is in place before the first opens.
  XSetIOErrorHandler(display_lost);
  // Protocol errors about windows of other clients are caught where they can happen (x11.h).
  x11_install_error_dispatch();
  // The window library takes the last "-display NAME" of the arguments; every other connection
  // and the probe must reach the same server.
  DisplayName = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-display") != 0) continue;
    if (++i >= argc) {
      std::snprintf(reason, reason_size, "-display must be followed by a display name");
      return false;
    }
    DisplayName = argv[i];
  }
  return true;
}

const char* x11_display_name() { return DisplayName; }

namespace {
// Whole-word lookup in a space-separated extension list ("..._control" must not match
// "..._control_tear").
bool has_extension(const char* list, const char* name) {
  const size_t length = std::strlen(name);
  for (const char* at = list; at != nullptr && (at = std::strstr(at, name)) != nullptr; at += length) {
    const bool starts = at == list || at[-1] == ' ';
    const bool ends = at[length] == '\0' || at[length] == ' ';
    if (starts && ends) return true;
  }
  return false;
}
}  // namespace

int32_t x11_swap_interval() {
  Display* display = glXGetCurrentDisplay();
  const GLXDrawable drawable = glXGetCurrentDrawable();
  if (display == nullptr || drawable == 0) return -1;
  const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
  if (has_extension(extensions, "GLX_EXT_swap_control")) {
    unsigned int interval = 0;
    glXQueryDrawable(display, drawable, GLX_SWAP_INTERVAL_EXT, &interval);
    return static_cast<int32_t>(interval);
  }
  if (has_extension(extensions, "GLX_MESA_swap_control")) {
    using GetInterval = int (*)();
    const auto get = reinterpret_cast<GetInterval>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXGetSwapIntervalMESA")));
    if (get != nullptr) return get();
  }
  return -1;
}

namespace {

bool manager_on(Display* display) { return x11_manager_check_window(display) != 0; }

}  // namespace

bool x11_window_manager_present() {
  if (x11_manager_watched()) return x11_manager_seen();
  if (ManagerPresent < 0 && GlutDisplay != nullptr) ManagerPresent = manager_on(GlutDisplay) ? 1 : 0;
  return ManagerPresent > 0;
}

static void set_net_wm_name(Display* display, Window window, const char* title) {
  std::string utf8;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(title); *c != 0; ++c) {
    if (*c < 0x80) {
      utf8 += static_cast<char>(*c);
    } else {
      utf8 += static_cast<char>(0xC0 | (*c >> 6));
      utf8 += static_cast<char>(0x80 | (*c & 0x3F));
    }
  }
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
}

// The window library opens its connection inside its initialisation, and keeps it to itself; the
// process's own XOpenDisplay comes first in the library's symbol lookup, so the connection is
// caught as it opens. Only an open on the thread that asked is caught: another thread's open in
// the meantime goes straight through.
namespace {
std::atomic<bool> CatchingOpen{false};
std::thread::id CatchingThread;
Display* WindowLibraryDisplay = nullptr;
}  // namespace

void x11_catch_window_library_connection() {
  CatchingThread = std::this_thread::get_id();
  WindowLibraryDisplay = nullptr;
  CatchingOpen.store(true, std::memory_order_release);
}

Display* x11_window_library_display() { return WindowLibraryDisplay; }

extern "C" Display* XOpenDisplay(const char* name) {
  using OpenFunction = Display* (*)(const char*);
  static const OpenFunction real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "XOpenDisplay"));
  Display* display = real != nullptr ? real(name) : nullptr;
  if (CatchingOpen.load(std::memory_order_acquire) && std::this_thread::get_id() == CatchingThread) {
    CatchingOpen.store(false, std::memory_order_relaxed);
    WindowLibraryDisplay = display;
  }
  return display;
}

// The title for the next window mapped, set by x11_name_next_window; main thread only.
static const char* NextWindowTitle = nullptr;

void x11_name_next_window(const char* title) { NextWindowTitle = title != nullptr ? title : ""; }

// The process's own XMapWindow comes first in the symbol lookup of the window library, so the
// window it creates is named between its creation and its map request; every other map goes
// straight through.
extern "C" int XMapWindow(Display* display, Window window) {
  using MapFunction = int (*)(Display*, Window);
  static const MapFunction real = reinterpret_cast<MapFunction>(dlsym(RTLD_NEXT, "XMapWindow"));
  if (NextWindowTitle != nullptr) {
    const char* title = NextWindowTitle;
    NextWindowTitle = nullptr;
    char instance[] = "quorvane", class_name[] = "Quorvane";
    XClassHint hint{instance, class_name};
    XSetClassHint(display, window, &hint);
    set_net_wm_name(display, window, title);
  }
  return real != nullptr ? real(display, window) : 0;
}

void x11_set_net_wm_name(const char* title) {
  if (GlutDisplay == nullptr || ProgramWindow == 0) return;
  set_net_wm_name(GlutDisplay, ProgramWindow, title != nullptr ? title : "");
}

bool x11_install_hooks() {
  GlutDisplay = glXGetCurrentDisplay();
  ProgramWindow = static_cast<Window>(glXGetCurrentDrawable());
  if (GlutDisplay == nullptr || ProgramWindow == 0) return false;
  WindowOwner.store(ProgramWindow, std::memory_order_release);
  learn_keycodes(GlutDisplay);
  qv_wire_install(GlutDisplay, ProgramWindow, on_close_message, on_repaint_request);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(GlutDisplay, True, &supported);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(GlutDisplay, ProgramWindow, &attributes))
    XSelectInput(GlutDisplay, ProgramWindow, attributes.your_event_mask | FocusChangeMask);
  // Which process owns the window, for managers and tools on a server that cannot tell them
  // (the window library sets the host name but not this).
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(GlutDisplay, ProgramWindow, XInternAtom(GlutDisplay, "_NET_WM_PID", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  // The window may already hold the focus (pointer-root focus without a window manager).
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(GlutDisplay, &focus, &revert);
  x11_dispatch_key_event(WireKeyEvent{focus == ProgramWindow ? WireFocusIn : WireFocusOut, 0, 0, 0});
  // The first keysym lookup loads the keymap with a round trip: do it here rather than in the pump.
  int min_keycode = 0, max_keycode = 0;
  XDisplayKeycodes(GlutDisplay, &min_keycode, &max_keycode);
  keysym_of(static_cast<uint8_t>(min_keycode), 0);
  open_raw_motion();
  x11_manager_attach(GlutDisplay, ProgramWindow);
  XFlush(GlutDisplay);
  return true;
}

int32_t x11_keycode_to_scan(uint32_t keycode, uint32_t state) {
  if (keycode >= 256) return 0;
  if (UseNameTable) return KeycodeScan[keycode] ? evdev_to_scan(KeycodeScan[keycode], state) : 0;
  return evdev_to_scan(static_cast<int32_t>(keycode) - 8, state);
}

void x11_pump_events() {
  QvWireRecord batch[256];
  for (;;) {
    // Take a batch first: a runtime call below could read the connection and re-enter the hook.
    const int count = qv_wire_take(batch, 256);
    for (int i = 0; i < count; ++i) {
      const QvWireRecord& r = batch[i];
      const bool key = r.kind == WireKeyDown || r.kind == WireKeyUp;
      const uint32_t keysym = key ? keysym_of(r.keycode, r.state) : 0;
      x11_dispatch_key_event(WireKeyEvent{r.kind, r.keycode, r.state, keysym});
    }
    if (count < 256) break;
  }
  pump_raw_motion();
  x11_manager_pump();
  pump_lock_indicators();
}

// The other threads' wake of the main thread (os.h).
void x11_wake_main_thread() {
  const int fd = wake_descriptor(MainThreadWake);
  if (fd < 0) return;
  const uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) {
    // The counter is full: a wake is waiting already.
  }
}

void x11_wait_for_events(int32_t timeout_ms) {
  if (GlutDisplay == nullptr) {
    sleep_ms(static_cast<uint32_t>(timeout_ms));
    return;
  }
  if (XPending(GlutDisplay) || (RawDisplay && XPending(RawDisplay)) || x11_manager_pending()) return;
  bool lights_queued = false;
  const int lights = lock_indicator_fd(&lights_queued);
  if (lights_queued) return;
  const int MainWakeFd = wake_descriptor(MainThreadWake);
  fd_set fds;
  FD_ZERO(&fds);
  const int a = ConnectionNumber(GlutDisplay);
  const int b = RawDisplay ? ConnectionNumber(RawDisplay) : a;
  const int c = x11_manager_fd() >= 0 ? x11_manager_fd() : a;
  const int d = lights >= 0 ? lights : a;
  const int e = MainWakeFd >= 0 ? MainWakeFd : a;
  FD_SET(a, &fds);
  FD_SET(b, &fds);
  FD_SET(c, &fds);
  FD_SET(d, &fds);
  FD_SET(e, &fds);
  timeval tv{static_cast<time_t>(timeout_ms / 1000), static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
  if (select(std::max({a, b, c, d, e}) + 1, &fds, nullptr, nullptr, &tv) > 0 && MainWakeFd >= 0 &&
      FD_ISSET(MainWakeFd, &fds)) {
    uint64_t count = 0;
    if (read(MainWakeFd, &count, sizeof count) < 0) {
      // Nothing left to take: the wake was seen all the same.
    }
  }
}

uint64_t x11_close_requests_seen() { return qv_wire_close_count(); }

bool query_key_states(KeyStates* states) {
  *states = KeyStates{};
  std::lock_guard<std::mutex> guard(KeyStateLock);
  if (!open_key_state_display_locked()) return false;
  Display* display = KeyStateDisplay;
  unsigned lit = 0;
  XkbGetIndicatorState(display, XkbUseCoreKbd, &lit);
  *states = lock_states_from(lit);
  char keys[32] = {};
  XQueryKeymap(display, keys);
  auto down = [&](KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(display, keysym);
    return code != 0 && (keys[code >> 3] & (1 << (code & 7))) != 0;
  };
  states->scroll_lock_down = down(XK_Scroll_Lock);
  states->left_shift_down = down(XK_Shift_L);
  states->right_shift_down = down(XK_Shift_R);
  states->left_ctrl_down = down(XK_Control_L);
  states->right_ctrl_down = down(XK_Control_R);
  states->left_alt_down = down(XK_Alt_L);
  states->right_alt_down = down(XK_Alt_R) || down(XK_ISO_Level3_Shift);
  return true;
}

bool x11_watch_lock_indicators() {
  std::lock_guard<std::mutex> guard(KeyStateLock);
  if (!open_key_state_display_locked()) return false;
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(KeyStateDisplay, &opcode, &event, &error, &major, &minor)) return false;
  if (!XkbSelectEventDetails(KeyStateDisplay, XkbUseCoreKbd, XkbIndicatorStateNotify,
                             XkbAllIndicatorsMask, XkbAllIndicatorsMask))
    return false;
  XFlush(KeyStateDisplay);
  IndicatorEventType = event;
  IndicatorEventsSelected.store(true, std::memory_order_relaxed);
  return true;
}
