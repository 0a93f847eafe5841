#include "tools/drive/screen_details.h"

#include <X11/Xatom.h>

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
  XSync(d, False);
  XSetErrorHandler(previous);
  return details;
}
