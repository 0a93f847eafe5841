// The OpenGL probe: makes a context the way the window library will, on a connection and a scratch
// window of its own, before any window of the program exists. When the GL library cannot give one
// the window library prints its own message, then Xlib's default handler dumps the server's error
// and ends the process; here the failure is caught with a handler of our own and told in one line.
//
// Main thread, before any other thread starts: the X error handler, LIBGL_DEBUG and standard error
// are process-wide, and all three are changed only for the probe's length.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "platform/x11.h"

namespace {

int ProbeErrors = 0;

int count_error(Display*, XErrorEvent*) {
  ++ProbeErrors;
  return 0;
}

// Whether the GL library was told to render indirectly: any value but the ones it reads as false.
bool indirect_forced() {
  const char* value = std::getenv("LIBGL_ALWAYS_INDIRECT");
  if (value == nullptr || *value == 0) return false;
  return std::strcmp(value, "0") != 0 && strcasecmp(value, "false") != 0 &&
         strcasecmp(value, "no") != 0 && strcasecmp(value, "n") != 0 && strcasecmp(value, "f") != 0;
}

// The GL library's warnings ("failed to create drisw screen" and the like) would come before our
// line; unless the user asked for the library's messages they are turned off for the probe. This
// matters where standard error itself cannot be silenced (the second probe below).
struct QuietGlLibrary {
  bool set = false;
  QuietGlLibrary() {
    if (std::getenv("LIBGL_DEBUG") == nullptr) set = setenv("LIBGL_DEBUG", "quiet", 0) == 0;
  }
  ~QuietGlLibrary() {
    if (set) unsetenv("LIBGL_DEBUG");
  }
};

// How the probe's context went.
enum class Probe { Works, IndirectRefused, DirectFailed };

// Whether a double-buffered RGBA context, as the window asks for, could be made current, and if
// not, whether the failing one was indirect. No visual at all is not judged here: the display-mode check says it.
Probe try_context(Display* display) {
  int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, None};
  XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
  XSync(display, False);
  if (visual == nullptr) return ProbeErrors == 0 ? Probe::Works : Probe::IndirectRefused;
  const Window root = RootWindow(display, visual->screen);
  XSetWindowAttributes window_attributes{};
  window_attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
  const Window scratch = XCreateWindow(display, root, 0, 0, 1, 1, 0, visual->depth, InputOutput,
                                       visual->visual, CWColormap, &window_attributes);
  // Direct when the library can; otherwise it falls back to an indirect context, which the server
  // may refuse (it answers the creation with an error, not with a null context).
  GLXContext context = glXCreateContext(display, visual, nullptr, True);
  XSync(display, False);
  const bool direct = context != nullptr && glXIsDirect(display, context);
  bool works = context != nullptr && ProbeErrors == 0;
  if (works) {
    works = glXMakeCurrent(display, scratch, context) && glGetString(GL_VERSION) != nullptr;
    XSync(display, False);
    works = works && ProbeErrors == 0;
    glXMakeCurrent(display, None, nullptr);
  }
  if (context != nullptr) glXDestroyContext(display, context);
  XDestroyWindow(display, scratch);
  XFreeColormap(display, window_attributes.colormap);
  XFree(visual);
  XSync(display, False);
  if (works) return Probe::Works;
  return direct ? Probe::DirectFailed : Probe::IndirectRefused;
}

// The GL library's fatal complaints ("failed to load driver") are printed whatever LIBGL_DEBUG
// says; while the probe runs they go to /dev/null, unless the user asked for the library's
// messages. The saved copy of standard error holds one descriptor for the probe's length.
struct SilentStandardError {
  int saved = -1;
  explicit SilentStandardError(bool wanted) {
    if (!wanted || std::getenv("LIBGL_DEBUG") != nullptr) return;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    std::fflush(stderr);
    saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved >= 0) dup2(null, STDERR_FILENO);
    close(null);
  }
  void restore() {
    if (saved < 0) return;
    dup2(saved, STDERR_FILENO);
    close(saved);
    saved = -1;
  }
  ~SilentStandardError() { restore(); }
};

// One probe on a connection of its own (the GL library remembers a failed driver per connection).
// False with the reason written when it fails; *short_of_descriptors tells whether the process had
// no descriptor left at the failure, counted while all the probe holds is still open.
bool probe_once(bool silent, char* reason, size_t reason_size, bool* short_of_descriptors) {
  *short_of_descriptors = false;
  Display* display = XOpenDisplay(x11_display_name());
  if (display == nullptr) {
    *short_of_descriptors = out_of_descriptors(reason, reason_size);
    if (!*short_of_descriptors) {
      const char* name = XDisplayName(x11_display_name());
      std::snprintf(reason, reason_size, "cannot open the display '%s'", name ? name : "");
    }
    return false;
  }
  const std::string name = DisplayString(display);
  Probe probe = Probe::Works;
  {
    SilentStandardError silence(silent);
    QuietGlLibrary quiet;
    ProbeErrors = 0;
    XErrorHandler previous = XSetErrorHandler(count_error);
    probe = try_context(display);
    XSetErrorHandler(previous);
    if (probe != Probe::Works) *short_of_descriptors = out_of_descriptors(reason, reason_size);
  }
  if (probe != Probe::Works && !*short_of_descriptors) {
    if (probe == Probe::DirectFailed)
      std::snprintf(reason, reason_size,
                    "the display '%s' has no OpenGL rendering: the OpenGL driver cannot make a context",
                    name.c_str());
    else if (indirect_forced())
      std::snprintf(reason, reason_size,
                    "the display '%s' has no OpenGL rendering: direct rendering is turned off "
                    "(LIBGL_ALWAYS_INDIRECT) and the server refuses indirect rendering",
                    name.c_str());
    else
      std::snprintf(reason, reason_size,
                    "the display '%s' has no OpenGL rendering: no OpenGL driver can be loaded for "
                    "direct rendering and the server refuses indirect rendering",
                    name.c_str());
  }
  XCloseDisplay(display);
  return probe == Probe::Works;
}

}  // namespace

bool x11_probe_gl(char* reason, size_t reason_size) {
  bool short_of_descriptors = false;
  if (probe_once(true, reason, reason_size, &short_of_descriptors)) return true;
  // The silenced probe held one descriptor more than the window library will: judge a shortage
  // again without it.
  if (short_of_descriptors) return probe_once(false, reason, reason_size, &short_of_descriptors);
  return false;
}

bool x11_rasterise_on_calling_thread() {
  // Without overwriting: a value the user set, even an empty one, is theirs.
  return setenv("LP_NUM_THREADS", "0", 0) == 0;
}
