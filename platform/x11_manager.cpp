// The window manager as the program window meets it (which one runs, whether it does full screen,
// when it ends or is replaced), the one X error handler with its traps, and the window's geometry
// requests. See x11.h for the rules; main thread unless noted.
#include "platform/x11_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "platform/os.h"
#include "platform/x11.h"
#include "platform/x11_wire.h"

namespace {

// ---- Manager state (main thread; set by x11_manager_attach and the watch) -----------------------
Display* GlutDisplay = nullptr;     // freeglut's connection: the geometry requests
Window ProgramWindow = 0;
Display* WatchDisplay = nullptr;    // own connection: property changes of the root, the check
                                    // window's destruction
Window ManagerCheck = 0;            // the verified check window, 0 no manager
bool ManagerFullScreen = false;     // it lists _NET_WM_STATE_FULLSCREEN
uint32_t ManagerChanges = 0;
unsigned long LastRequestSerial = 0;  // of the newest geometry request on GlutDisplay
// A placement asked and not yet checked. Managers read the position of a framed window in their
// own ways (the frame's corner, or the window's, with or without the frame's border); what the
// last check found wrong is learnt as a bias, for the manager that showed it.
bool PlacementOpen = false;
bool PlacementCorrected = false;
int32_t PlacementX = 0, PlacementY = 0, PlacementWidth = 0, PlacementHeight = 0;
int32_t BiasX = 0, BiasY = 0;
uint32_t BiasManager = 0;
Atom CheckAtom = None, SupportedAtom = None;
// Changes of the window's _NET_WM_STATE seen on the watch connection, and their count when the
// window last asked to leave the maximised state: a manager that acted on the request changed it.
Atom StateAtom = None;
uint32_t StateChanges = 0, StateChangesAtLeave = 0;

// ---- The error handler (any thread) -------------------------------------------------------------
thread_local XErrorTrap* CurrentTrap = nullptr;
XErrorHandler DefaultErrorHandler = nullptr;  // Xlib's, which reports and ends the process
std::atomic<bool> ErrorDispatchInstalled{false};

int dispatch_error(Display* display, XErrorEvent* error) {
  for (XErrorTrap* trap = CurrentTrap; trap != nullptr; trap = trap->outer) {
    if (trap->display != nullptr && trap->display != display) continue;
    if (trap->error_code == 0) trap->error_code = error->error_code;
    return 0;
  }
  return DefaultErrorHandler != nullptr ? DefaultErrorHandler(display, error) : 0;
}

// The 32-bit items of a property of w, read under a trap: at most `most` of them; none when w is
// gone, or the property is missing or of another type or format.
std::vector<unsigned long> property_items(Display* display, Window w, Atom property, Atom wanted_type,
                                          long most) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XErrorTrap trap;
  x11_trap_begin(&trap, display);
  const int status = XGetWindowProperty(display, w, property, 0, most, False, AnyPropertyType, &type,
                                        &format, &count, &after, &data);
  const int error = x11_trap_end(&trap);
  std::vector<unsigned long> items;
  if (status == Success && error == 0 && data != nullptr && type == wanted_type && format == 32) {
    const unsigned long* values = reinterpret_cast<unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data) XFree(data);
  return items;
}

// One WINDOW of format 32 held by a property of w; 0 for anything else, or when w is gone.
Window window_property(Display* display, Window w, Atom property) {
  const std::vector<unsigned long> items = property_items(display, w, property, XA_WINDOW, 1);
  return items.size() == 1 ? static_cast<Window>(items[0]) : 0;
}

bool lists_full_screen(Display* display) {
  const Atom wanted = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  const std::vector<unsigned long> supported = property_items(
      display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 4096);
  return std::find(supported.begin(), supported.end(), wanted) != supported.end();
}

// Learns the manager again on the watch connection, and asks to hear of its check window's end.
void learn_manager() {
  Window check = x11_manager_check_window(WatchDisplay);
  if (check != 0) {
    XErrorTrap trap;
    x11_trap_begin(&trap, WatchDisplay);
    XSelectInput(WatchDisplay, check, StructureNotifyMask);
    if (x11_trap_end(&trap) != 0) check = 0;  // it ended between the two requests
  }
  if (check != ManagerCheck) ++ManagerChanges;
  ManagerCheck = check;
  ManagerFullScreen = check != 0 && lists_full_screen(WatchDisplay);
}

// How far the window's inside lies from the outer corner of the manager's frame around it (the
// window's own border without one), and how much larger the frame is than the inside. The frame
// is another client's window and may go at any time.
void frame_measure(int* left, int* top, int* extra_width, int* extra_height) {
  *left = *top = *extra_width = *extra_height = 0;
  XErrorTrap trap;
  x11_trap_begin(&trap, GlutDisplay);
  const Window root = DefaultRootWindow(GlutDisplay);
  Window top_level = ProgramWindow;
  for (int depth = 0; depth < 32; ++depth) {
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(GlutDisplay, top_level, &root_return, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    top_level = parent;
  }
  int inside_x = 0, inside_y = 0, frame_x = 0, frame_y = 0, x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0, inside_width = 0, inside_height = 0;
  Window child = 0, root_return = 0;
  const bool known =
      XTranslateCoordinates(GlutDisplay, ProgramWindow, root, 0, 0, &inside_x, &inside_y, &child) &&
      XGetGeometry(GlutDisplay, top_level, &root_return, &frame_x, &frame_y, &width, &height, &border,
                   &depth) &&
      XGetGeometry(GlutDisplay, ProgramWindow, &root_return, &x, &y, &inside_width, &inside_height, &border,
                   &depth);
  if (x11_trap_end(&trap) == 0 && known) {
    *left = inside_x - frame_x;
    *top = inside_y - frame_y;
    if (top_level != ProgramWindow) {
      *extra_width = std::max(0, static_cast<int>(width) - static_cast<int>(inside_width));
      *extra_height = std::max(0, static_cast<int>(height) - static_cast<int>(inside_height));
    }
  }
}

void frame_offset(int* left, int* top) {
  int width = 0, height = 0;
  frame_measure(left, top, &width, &height);
}

}  // namespace

// ---- Error traps --------------------------------------------------------------------------------

void x11_install_error_dispatch() {
  XErrorHandler previous = XSetErrorHandler(dispatch_error);
  if (previous != dispatch_error) DefaultErrorHandler = previous;
  ErrorDispatchInstalled.store(true, std::memory_order_release);
}

void x11_trap_begin(XErrorTrap* trap, Display* display) {
  // A process that skipped x11_init (a test) gets the handler here, in front of its own.
  if (!ErrorDispatchInstalled.load(std::memory_order_acquire)) x11_install_error_dispatch();
  trap->display = display;
  trap->error_code = 0;
  trap->outer = CurrentTrap;
  CurrentTrap = trap;
}

int x11_trap_end(XErrorTrap* trap) {
  if (trap->display != nullptr) XSync(trap->display, False);
  CurrentTrap = trap->outer;
  return trap->error_code;
}

// ---- The manager --------------------------------------------------------------------------------

unsigned long x11_manager_check_window(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return 0;
  const Window named = window_property(display, DefaultRootWindow(display), check);
  if (named == 0) return 0;
  return window_property(display, named, check) == named ? named : 0;
}

void x11_manager_attach(Display* glut_display, Window window) {
  GlutDisplay = glut_display;
  ProgramWindow = window;
  WatchDisplay = XOpenDisplay(x11_display_name());
  if (WatchDisplay == nullptr) return;
  CheckAtom = XInternAtom(WatchDisplay, "_NET_SUPPORTING_WM_CHECK", False);
  SupportedAtom = XInternAtom(WatchDisplay, "_NET_SUPPORTED", False);
  XSelectInput(WatchDisplay, DefaultRootWindow(WatchDisplay), PropertyChangeMask);
  StateAtom = XInternAtom(WatchDisplay, "_NET_WM_STATE", False);
  XSelectInput(WatchDisplay, window, PropertyChangeMask);
  learn_manager();
  ManagerChanges = 0;  // what start-up saw is the first manager, not a change
  XFlush(WatchDisplay);
}

void x11_manager_pump() {
  if (WatchDisplay == nullptr) return;
  bool again = false;
  while (XPending(WatchDisplay)) {
    XEvent event;
    XNextEvent(WatchDisplay, &event);
    if (event.type == PropertyNotify && event.xproperty.window == ProgramWindow) {
      if (event.xproperty.atom == StateAtom) ++StateChanges;
    } else if (event.type == PropertyNotify &&
               (event.xproperty.atom == CheckAtom || event.xproperty.atom == SupportedAtom)) {
      again = true;
    }
    if (event.type == DestroyNotify && event.xdestroywindow.window == ManagerCheck) again = true;
  }
  if (again) learn_manager();
}

int x11_manager_fd() { return WatchDisplay != nullptr ? ConnectionNumber(WatchDisplay) : -1; }
bool x11_manager_pending() { return WatchDisplay != nullptr && XPending(WatchDisplay) != 0; }

bool x11_manager_does_full_screen() { return ManagerCheck != 0 && ManagerFullScreen; }
uint32_t x11_manager_changes() { return ManagerChanges; }
bool x11_manager_watched() { return WatchDisplay != nullptr; }
bool x11_manager_seen() { return ManagerCheck != 0; }

// ---- Geometry -----------------------------------------------------------------------------------

void x11_resize_window(int32_t width, int32_t height) {
  if (GlutDisplay == nullptr) return;
  LastRequestSerial = NextRequest(GlutDisplay);
  XResizeWindow(GlutDisplay, ProgramWindow, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(GlutDisplay);
}

namespace {
void request_placement() {
  int left = 0, top = 0;
  frame_offset(&left, &top);
  if (BiasManager != ManagerChanges) BiasX = BiasY = 0;
  LastRequestSerial = NextRequest(GlutDisplay);
  XMoveResizeWindow(GlutDisplay, ProgramWindow, PlacementX - left - BiasX, PlacementY - top - BiasY,
                    static_cast<unsigned>(PlacementWidth), static_cast<unsigned>(PlacementHeight));
}
}  // namespace

void x11_place_window(int32_t x, int32_t y, int32_t width, int32_t height, bool raise) {
  if (GlutDisplay == nullptr) return;
  PlacementX = x;
  PlacementY = y;
  PlacementWidth = width;
  PlacementHeight = height;
  PlacementOpen = true;
  PlacementCorrected = false;
  request_placement();
  if (raise) XRaiseWindow(GlutDisplay, ProgramWindow);
  XFlush(GlutDisplay);
}

bool x11_settle_placement() {
  if (GlutDisplay == nullptr || !PlacementOpen) return false;
  int32_t x = 0, y = 0;
  x11_window_origin(&x, &y);
  if ((x == PlacementX && y == PlacementY) || PlacementCorrected) {
    PlacementOpen = false;
    return false;
  }
  // Once per placement: a manager that puts the window elsewhere again has decided.
  if (BiasManager != ManagerChanges) BiasX = BiasY = 0;
  BiasX += x - PlacementX;
  BiasY += y - PlacementY;
  BiasManager = ManagerChanges;
  PlacementCorrected = true;
  request_placement();
  XFlush(GlutDisplay);
  return true;
}

void x11_set_full_screen_state(bool on) {
  if (GlutDisplay == nullptr) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = ProgramWindow;
  event.xclient.message_type = XInternAtom(GlutDisplay, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = on ? 1 : 0;  // add or remove
  event.xclient.data.l[1] =
      static_cast<long>(XInternAtom(GlutDisplay, "_NET_WM_STATE_FULLSCREEN", False));
  event.xclient.data.l[3] = 1;  // from an application
  LastRequestSerial = NextRequest(GlutDisplay);
  XSendEvent(GlutDisplay, DefaultRootWindow(GlutDisplay), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(GlutDisplay);
}

void x11_leave_maximised() {
  if (GlutDisplay == nullptr || ProgramWindow == 0) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = ProgramWindow;
  event.xclient.message_type = XInternAtom(GlutDisplay, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 0;  // remove
  event.xclient.data.l[1] =
      static_cast<long>(XInternAtom(GlutDisplay, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  event.xclient.data.l[2] =
      static_cast<long>(XInternAtom(GlutDisplay, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  event.xclient.data.l[3] = 1;  // from an application
  if (WatchDisplay != nullptr) {
    // What the watch has not read yet happened before this request.
    XSync(WatchDisplay, False);
    x11_manager_pump();
  }
  StateChangesAtLeave = StateChanges;
  XSendEvent(GlutDisplay, DefaultRootWindow(GlutDisplay), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(GlutDisplay);
}

bool x11_maximised_state_kept() {
  // Without the watch there is no telling: the window is never withdrawn on a guess.
  if (GlutDisplay == nullptr || WatchDisplay == nullptr) return false;
  XSync(WatchDisplay, False);
  x11_manager_pump();
  if (StateChanges != StateChangesAtLeave) return false;
  const Atom vertical = XInternAtom(GlutDisplay, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  const Atom horizontal = XInternAtom(GlutDisplay, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  const std::vector<unsigned long> states = property_items(
      GlutDisplay, ProgramWindow, XInternAtom(GlutDisplay, "_NET_WM_STATE", False), XA_ATOM, 64);
  return std::any_of(states.begin(), states.end(),
                     [&](unsigned long state) { return state == vertical || state == horizontal; });
}

void x11_remanage_window(int32_t width, int32_t height) {
  if (GlutDisplay == nullptr) return;
  XWithdrawWindow(GlutDisplay, ProgramWindow, DefaultScreen(GlutDisplay));
  // Mapped again before the manager has let it go, the window could stay in its hands with the
  // old state. A manager that never answers is not waited for long: the map then goes ahead.
  constexpr auto longest_wait = std::chrono::milliseconds(500);
  const Atom wm_state = XInternAtom(GlutDisplay, "WM_STATE", False);
  const auto deadline = std::chrono::steady_clock::now() + longest_wait;
  for (;;) {
    const std::vector<unsigned long> state = property_items(GlutDisplay, ProgramWindow, wm_state, wm_state, 1);
    if (state.empty() || state[0] == WithdrawnState || std::chrono::steady_clock::now() >= deadline) break;
    sleep_ms(2);
  }
  XDeleteProperty(GlutDisplay, ProgramWindow, XInternAtom(GlutDisplay, "_NET_WM_STATE", False));
  LastRequestSerial = NextRequest(GlutDisplay);
  XResizeWindow(GlutDisplay, ProgramWindow, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XMapWindow(GlutDisplay, ProgramWindow);
  XFlush(GlutDisplay);
}

bool x11_request_answered() {
  return GlutDisplay == nullptr || qv_wire_configure_serial() >= LastRequestSerial;
}

void x11_window_origin(int32_t* x, int32_t* y) {
  *x = *y = 0;
  if (GlutDisplay == nullptr) return;
  int root_x = 0, root_y = 0;
  Window child = 0;
  if (XTranslateCoordinates(GlutDisplay, ProgramWindow, DefaultRootWindow(GlutDisplay), 0, 0, &root_x,
                            &root_y, &child)) {
    *x = root_x;
    *y = root_y;
  }
}

bool x11_pointer_held() {
  if (GlutDisplay == nullptr) return false;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned mask = 0;
  XQueryPointer(GlutDisplay, DefaultRootWindow(GlutDisplay), &root, &child, &root_x, &root_y, &x, &y, &mask);
  return (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
}

void x11_frame_decoration(int32_t* width, int32_t* height) {
  *width = *height = 0;
  if (GlutDisplay == nullptr || ProgramWindow == 0) return;
  int left = 0, top = 0, extra_width = 0, extra_height = 0;
  frame_measure(&left, &top, &extra_width, &extra_height);
  *width = extra_width;
  *height = extra_height;
}

void x11_screen_size(int32_t* width, int32_t* height) {
  *width = *height = 0;
  if (GlutDisplay == nullptr) return;
  *width = DisplayWidth(GlutDisplay, DefaultScreen(GlutDisplay));
  *height = DisplayHeight(GlutDisplay, DefaultScreen(GlutDisplay));
}
