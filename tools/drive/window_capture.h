// Reading the program's window as the program drew it, whatever covers it, wherever it stands.
//
// The window is redirected (Composite, automatic: the server still shows it as before) so that its
// contents live in storage of its own, which covering windows, the screen's edge and a compositor
// cannot change; each read names that storage afresh (its pixmap changes with every resize and
// map) and reads the rectangle asked for, clipped to the window. A compositor that redirects the
// window itself is no obstacle: more than one client may ask for automatic redirection. Where the
// server has no Composite extension, the window is read directly, and only the part on the screen
// (a covered part then reads as whatever covers it).
//
// A window can be read only while it is viewable, and only through a TrueColor visual (any depth);
// a pseudo-colour visual (8 bits) is refused with its depth and class named.
//
// Threads: the caller's thread, on the caller's connection.
//
// Invariants: the connection's error handler is the caller's again when a function here returns.
// capture_start and window_state catch the X errors they meet; read_window, which runs every few
// milliseconds while a key is due, spends no round trip on that: the errors of a read that fails
// (the window unmapped or resized between two requests) go to the connection's handler, which
// must not end the process (the driver's ignores them), and the read says `failed`.
#pragma once

#include <X11/Xlib.h>

#include <string>

#include "tools/recognition/screens.h"

// What the display offers: the Composite extension (0.2 or later names a window's storage).
struct CaptureSupport {
  bool composite = false;
};
CaptureSupport capture_support(Display* display);

// "depth 8, PseudoColor visual" for a visual's depth and class.
std::string visual_description(int depth, int visual_class);

// Whether the screen has a visual the driver can read (TrueColor, 15 bits deep or more): false with
// "the display :0 cannot be read: its visual is depth 8, PseudoColor (the driver reads TrueColor
// visuals only)".
bool display_readable(Display* display, std::string* why);

// The program's window as the driver reads it.
struct WindowCapture {
  Window window = 0;
  bool own_storage = false;  // redirected: read from its storage, not from the screen
  PixelFormat format;
};

// Asks for the window's own storage (when the server has Composite) and for a repaint, so that
// what the storage holds is the program's drawing even when the window was covered as it was
// asked for. False, with the reason in one line, when the window's visual cannot be read.
bool capture_start(Display* display, const CaptureSupport& support, Window window,
                   WindowCapture* capture, std::string* why);

enum class ReadResult {
  read,           // *picture holds the rectangle (clipped to the window)
  not_viewable,   // unmapped, or an ancestor is (minimised, another workspace or desktop)
  failed,         // the window changed or went in the meantime: try again
};

// A rectangle of the window, clipped to it: x, y, width, height in window pixels.
struct WindowArea {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The window's current size and whether it is viewable (map_state: IsUnmapped, IsUnviewable or
// IsViewable); false when it is gone.
bool window_state(Display* display, Window window, int32_t* width, int32_t* height, int* map_state);

// Reads `area` of the window, as much of it as lies inside the window.
ReadResult read_window(Display* display, const WindowCapture& capture, WindowArea area,
                       WindowPicture* picture);
