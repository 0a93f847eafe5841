/*
 * Reads rectangles of one X window into WindowPicture pixels. capture_start checks the window's
 * visual and, where Composite 0.2 or later is present, redirects the window into storage of its
 * own. read_window then clips the asked area to the window (and, without that storage, to the
 * screen), fetches an image and turns it into pixel values through copy_pixels. ErrorTrap wraps
 * the requests whose X errors are counted rather than left to the connection's handler, resetting
 * the file-wide CaptureErrors count each time one is made.
 */
#include "tools/drive/window_capture.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cstring>

namespace {

// Errors met while the functions below run: counted, not fatal.
int CaptureErrors = 0;
// Returning instead of exiting keeps the process alive; each error only raises the count that
// failed() reads.
int count_capture_error(Display*, XErrorEvent*) {
  ++CaptureErrors;
  return 0;
}

// Counts the errors of the requests made while it lives; the caller's handler is back after it.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);  // the caller's own errors are the caller's
    CaptureErrors = 0;
    previous_ = XSetErrorHandler(count_capture_error);
  }
  // Syncing before restoring makes errors from the trap's last requests reach count_capture_error,
  // not the caller's handler.
  ~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  // Errors arrive asynchronously: the sync waits until the server has answered every request sent
  // so far, so the count covers all of them.
  bool failed() {
    XSync(display_, False);
    return CaptureErrors != 0;
  }

 private:
  Display* display_;
  XErrorHandler previous_ = nullptr;
};

const char* class_name(int visual_class) {
  switch (visual_class) {
    case StaticGray: return "StaticGray";
    case GrayScale: return "GrayScale";
    case StaticColor: return "StaticColor";
    case PseudoColor: return "PseudoColor";
    case TrueColor: return "TrueColor";
    case DirectColor: return "DirectColor";
    default: return "unknown";
  }
}

// Only the three colour masks are copied, narrowed to 32 bits; the rest of PixelFormat keeps its
// defaults.
PixelFormat format_of(const Visual* visual) {
  PixelFormat format;
  format.red_mask = static_cast<uint32_t>(visual->red_mask);
  format.green_mask = static_cast<uint32_t>(visual->green_mask);
  format.blue_mask = static_cast<uint32_t>(visual->blue_mask);
  return format;
}

// readable_format judges the masks; the class must also be TrueColor, so a DirectColor visual with
// the same masks is refused.
bool readable_visual(const Visual* visual) {
  return visual->c_class == TrueColor && readable_format(format_of(visual));
}

// The image's pixel values, as many as the picture's size says.
void copy_pixels(XImage* image, WindowPicture* picture) {
  picture->pixels.resize(static_cast<size_t>(picture->width) * picture->height);
  const uint16_t probe = 1;
  // The probe's first byte is 1 only on a little-endian host. host_order holds when the image's
  // bytes come in the host's order, so they can be copied as native integers.
  const bool host_lsb_first = *reinterpret_cast<const uint8_t*>(&probe) == 1;
  const bool host_order = (image->byte_order == LSBFirst) == host_lsb_first;
  for (int32_t y = 0; y < picture->height; ++y) {
    uint32_t* out = &picture->pixels[static_cast<size_t>(y) * picture->width];
    const char* row = image->data + static_cast<size_t>(y) * image->bytes_per_line;
    // The usual formats straight from the rows: the driver reads the window every few
    // milliseconds while a key is due.
    if (host_order && image->bits_per_pixel == 32) {
      // Each row starts at its own bytes_per_line offset, because rows may be padded beyond width
      // times 4 bytes.
      std::memcpy(out, row, static_cast<size_t>(picture->width) * 4);
    } else if (host_order && image->bits_per_pixel == 16) {
      for (int32_t x = 0; x < picture->width; ++x) {
        uint16_t value;
        std::memcpy(&value, row + static_cast<size_t>(x) * 2, 2);
        out[x] = value;
      }
    } else {
      // Any other pixel size or byte order goes through XGetPixel, one call per pixel.
      for (int32_t x = 0; x < picture->width; ++x) out[x] = static_cast<uint32_t>(XGetPixel(image, x, y));
    }
  }
}

}  // namespace

CaptureSupport capture_support(Display* display) {
  CaptureSupport support;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Version 0.1 gives false; 0.2 and 1.0 give true.
  support.composite = XCompositeQueryExtension(display, &event_base, &error_base) &&
                      XCompositeQueryVersion(display, &major, &minor) &&
                      (major > 0 || minor >= 2);
  return support;
}

std::string visual_description(int depth, int visual_class) {
  return "depth " + std::to_string(depth) + ", " + class_name(visual_class) + " visual";
}

bool display_readable(Display* display, std::string* why) {
  XVisualInfo wanted{};
  wanted.screen = DefaultScreen(display);
  int count = 0;
  XVisualInfo* visuals = XGetVisualInfo(display, VisualScreenMask, &wanted, &count);
  bool readable = false;
  for (int i = 0; i < count && !readable; ++i)
    readable = visuals[i].depth >= 15 && readable_visual(visuals[i].visual);
  if (visuals != nullptr) XFree(visuals);
  if (!readable) {
    const Visual* visual = DefaultVisual(display, DefaultScreen(display));
    *why = "cannot read the display " + std::string(DisplayString(display)) + ": its " +
           visual_description(DefaultDepth(display, DefaultScreen(display)), visual->c_class) +
           " is not supported (the driver reads TrueColor visuals of 15 bits or more)";
  }
  return readable;
}

bool capture_start(Display* display, const CaptureSupport& support, Window window,
                   WindowCapture* capture, std::string* why) {
  *capture = WindowCapture{};
  capture->window = window;
  XWindowAttributes attributes;
  {
    ErrorTrap trap(display);
    // trap.failed syncs, so an error for a window that is already gone counts even when
    // XGetWindowAttributes returned nonzero.
    if (!XGetWindowAttributes(display, window, &attributes) || trap.failed()) {
      *why = "the program's window went before it could be read";
      return false;
    }
  }
  if (!readable_visual(attributes.visual)) {
    *why = "cannot read the program's window: its " +
           visual_description(attributes.depth, attributes.visual->c_class) +
           " is not supported (the driver reads TrueColor visuals)";
    return false;
  }
  capture->format = format_of(attributes.visual);
  if (support.composite) {
    ErrorTrap trap(display);
    XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
    // When the server refused the redirection, own_storage stays false and reads go to the screen
    // instead.
    capture->own_storage = !trap.failed();
    // A window redirected while something covered it starts with the cover's pixels in its
    // storage: exposed whole, the program draws it again.
    if (capture->own_storage) XClearArea(display, window, 0, 0, 0, 0, True);
  }
  return true;
}

bool window_state(Display* display, Window window, int32_t* width, int32_t* height, int* map_state) {
  XWindowAttributes attributes;
  ErrorTrap trap(display);
  if (!XGetWindowAttributes(display, window, &attributes) || trap.failed()) return false;
  *width = attributes.width;
  *height = attributes.height;
  *map_state = attributes.map_state;
  return true;
}

ReadResult read_window(Display* display, const WindowCapture& capture, WindowArea area,
                       WindowPicture* picture) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, capture.window, &attributes)) return ReadResult::failed;
  if (attributes.map_state != IsViewable) return ReadResult::not_viewable;
  // The part of the area inside the window and, read from the screen, on the screen.
  int32_t left = std::max(area.x, 0), top = std::max(area.y, 0);
  // Example: area x 50, width 100 on a window 120 wide gives left 50 and right 120, so 70 columns
  // are read.
  int32_t right = std::min(area.x + area.width, attributes.width);
  int32_t bottom = std::min(area.y + area.height, attributes.height);
  if (!capture.own_storage) {
    int root_x = 0, root_y = 0;
    Window child = 0;
    const Window root = attributes.root;
    if (!XTranslateCoordinates(display, capture.window, root, 0, 0, &root_x, &root_y, &child))
      return ReadResult::failed;
    // A negative root_x means the window starts left of the screen. With root_x -30, window
    // columns below 30 are off screen, so left becomes at least 30.
    left = std::max(left, -root_x);
    top = std::max(top, -root_y);
    right = std::min(right, DisplayWidth(display, DefaultScreen(display)) - root_x);
    bottom = std::min(bottom, DisplayHeight(display, DefaultScreen(display)) - root_y);
  }
  picture->window_width = attributes.width;
  picture->window_height = attributes.height;
  picture->format = capture.format;
  picture->left = left;
  picture->top = top;
  // An area wholly outside the window gives right below left; the max turns that into zero width,
  // an empty read that still counts as read.
  picture->width = std::max(0, right - left);
  picture->height = std::max(0, bottom - top);
  picture->pixels.clear();
  if (picture->width == 0 || picture->height == 0) return ReadResult::read;

  XImage* image = nullptr;
  if (capture.own_storage) {
    // Named afresh at each read: a resize or a new map gives the window new storage.
    const Pixmap storage = XCompositeNameWindowPixmap(display, capture.window);
    // The storage holds the border too.
    const int border = attributes.border_width;
    // With a border of 2, window column 10 is pixmap column 12.
    image = XGetImage(display, storage, left + border, top + border, static_cast<unsigned>(picture->width),
                      static_cast<unsigned>(picture->height), AllPlanes, ZPixmap);
    // Each read names a new pixmap, and only this call frees it.
    XFreePixmap(display, storage);
  } else {
    image = XGetImage(display, capture.window, left, top, static_cast<unsigned>(picture->width),
                      static_cast<unsigned>(picture->height), AllPlanes, ZPixmap);
  }
  if (image == nullptr) {
    // A failed image leaves an empty picture; its pixels were already cleared above.
    picture->width = picture->height = 0;
    return ReadResult::failed;
  }
  copy_pixels(image, picture);
  XDestroyImage(image);
  return ReadResult::read;
}
