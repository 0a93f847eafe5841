#include "tools/drive/screen_details.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Errors during the reads below: counted, not fatal. Only this file's reads run under it.
int ScreenReadErrors = 0;
int count_error(Display*, XErrorEvent*) {
  ++ScreenReadErrors;
  return 0;
}

// The window a _NET_SUPPORTING_WM_CHECK property on `w` names; 0 when none or on an error.
Window check_window_of(Display* d, Window w, Atom check) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window named = 0;
  if (XGetWindowProperty(d, w, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && type == XA_WINDOW && format == 32 && count == 1) {
    named = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return named;
}

std::string text_property(Display* d, Window w, Atom property, Atom type_wanted) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(d, w, property, 0, 256, False, type_wanted, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && type == type_wanted && format == 8) {
    text.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return text;
}

bool has_property(Display* d, Window w, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &type, &format,
                                        &count, &after, &data) == Success &&
                     type != None;
  if (data != nullptr) XFree(data);
  return found;
}

std::vector<Window> children_of(Display* d, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  std::vector<Window> found;
  if (XQueryTree(d, w, &root, &parent, &children, &count) && children != nullptr)
    found.assign(children, children + count);
  if (children != nullptr) XFree(children);
  return found;
}

// Whether a client's window (one with WM_STATE, which only a manager sets) lies below w.
bool holds_client(Display* d, Window w, Atom wm_state, int depth) {
  for (Window child : children_of(d, w)) {
    if (has_property(d, child, wm_state)) return true;
    if (depth > 0 && holds_client(d, child, wm_state, depth - 1)) return true;
  }
  return false;
}

// The WM_CLASS class of a window in [base, base | mask] at or below w; "" when none has one.
std::string class_of_client(Display* d, Window w, XID base, XID mask, int depth) {
  if ((w & ~mask) == base) {
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      std::string name = hint.res_class != nullptr && hint.res_class[0] != '\0' ? hint.res_class
                         : hint.res_name != nullptr                              ? hint.res_name
                                                                                  : "";
      if (hint.res_class != nullptr) XFree(hint.res_class);
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (!name.empty()) return name;
    }
  }
  if (depth == 0) return "";
  for (Window child : children_of(d, w)) {
    std::string name = class_of_client(d, child, base, mask, depth - 1);
    if (!name.empty()) return name;
  }
  return "";
}

// A manager that makes no check window still frames the windows it manages: a child of the root
// that is no client's own window but holds one. Whoever made that frame is the manager, and its
// name is the WM_CLASS of a window it made, where it gave one (the server says which client made a
// window through X-Resource); "" when there is no frame to go by, or no name.
std::string framing_client_name(Display* d, Window root) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XResQueryExtension(d, &event_base, &error_base) || !XResQueryVersion(d, &major, &minor)) return "";
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  Window frame = 0;
  for (Window child : children_of(d, root)) {
    if (!has_property(d, child, wm_state) && holds_client(d, child, wm_state, 2)) {
      frame = child;
      break;
    }
  }
  if (frame == 0) return "";
  int count = 0;
  XResClient* clients = nullptr;
  if (!XResQueryClients(d, &count, &clients)) return "";
  std::string name;
  for (int i = 0; i < count; ++i) {
    if ((frame & ~clients[i].resource_mask) != clients[i].resource_base) continue;
    name = class_of_client(d, root, clients[i].resource_base, clients[i].resource_mask, 3);
    break;
  }
  if (clients != nullptr) XFree(clients);
  return name;
}

}  // namespace

namespace {

// The refresh rate of a mode, from its timings; -1 when the server gives none (Xvfb's mode has no
// clock). Rounded to a hundredth: the fingerprint compares it, and the division's last digits mean
// nothing.
double mode_refresh_hz(const XRRModeInfo& mode) {
  if (mode.dotClock == 0 || mode.hTotal == 0 || mode.vTotal == 0) return -1;
  double lines = mode.vTotal;
  if (mode.modeFlags & RR_DoubleScan) lines *= 2;
  if (mode.modeFlags & RR_Interlace) lines /= 2;
  const double hz = static_cast<double>(mode.dotClock) / (static_cast<double>(mode.hTotal) * lines);
  return std::round(hz * 100) / 100;
}

// What RandR tells: the monitors in use and the refresh rate of the primary output's mode (the
// first lit one when none is primary). Left unknown where the server has no RandR 1.3.
void read_randr(Display* d, Window root, ScreenDetails* details) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor)) return;
  const auto at_least = [&](int want_minor) { return major > 1 || (major == 1 && minor >= want_minor); };
  if (!at_least(3)) return;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, root);
  if (resources == nullptr) return;
  int32_t lit = 0;
  RRCrtc chosen = 0;
  const RROutput primary = XRRGetOutputPrimary(d, root);
  for (int i = 0; i < resources->noutput; ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(d, resources, resources->outputs[i]);
    if (output == nullptr) continue;
    if (output->crtc != 0) {
      ++lit;
      if (chosen == 0 || resources->outputs[i] == primary) chosen = output->crtc;
    }
    XRRFreeOutputInfo(output);
  }
  details->monitors = lit;
  if (at_least(5)) {
    // Monitors as the desktop sees them: outputs that mirror each other are one.
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
    if (monitors != nullptr) {
      details->monitors = count;
      XRRFreeMonitors(monitors);
    }
  }
  if (chosen != 0) {
    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, resources, chosen)) {
      for (int i = 0; i < resources->nmode; ++i)
        if (resources->modes[i].id == crtc->mode) details->refresh_hz = mode_refresh_hz(resources->modes[i]);
      XRRFreeCrtcInfo(crtc);
    }
  }
  XRRFreeScreenResources(resources);
}

}  // namespace

ScreenDetails read_screen_details(Display* d) {
  ScreenDetails details;
  const int screen = DefaultScreen(d);
  details.known = true;
  details.width = DisplayWidth(d, screen);
  details.height = DisplayHeight(d, screen);
  details.depth = DefaultDepth(d, screen);

  XSync(d, False);
  ScreenReadErrors = 0;
  XErrorHandler previous = XSetErrorHandler(count_error);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const Window root = RootWindow(d, screen);
  const Window named = check_window_of(d, root, check);
  if (named != 0 && check_window_of(d, named, check) == named && ScreenReadErrors == 0) {
    std::string name = text_property(d, named, XInternAtom(d, "_NET_WM_NAME", False),
                                     XInternAtom(d, "UTF8_STRING", False));
    if (name.empty()) name = text_property(d, named, XA_WM_NAME, XA_STRING);
    XSync(d, False);
    if (ScreenReadErrors == 0) {
      details.window_manager = true;
      details.window_manager_name = name;
    }
  }
  // Only one client can hold the root's substructure redirection, and holding it is what makes a
  // manager, announced or not. The server tells whether some client holds it without the race of
  // asking for it: every client's mask on the root, together.
  XWindowAttributes attributes;
  if (!details.window_manager && XGetWindowAttributes(d, root, &attributes) &&
      (attributes.all_event_masks & SubstructureRedirectMask) != 0) {
    details.window_manager = true;
    details.window_manager_name = framing_client_name(d, root);
  }
  // A compositor owns the screen's _NET_WM_CM_S<screen> selection while it runs.
  const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
  details.compositor = XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != None ? 1 : 0;
  read_randr(d, root, &details);
  XSync(d, False);
  XSetErrorHandler(previous);
  return details;
}
