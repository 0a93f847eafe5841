// The OpenGL probe: makes a context the way the window library will, on the library's own
// connection (opened by the probe, see x11_probe_gl) and a scratch window, before any window of
// the program exists, and checks that it names a version
// the renderer draws with. When the GL library cannot give one the window library prints its own
// message, then Xlib's default handler dumps the server's error and ends the process; a context
// that names no version (an indirect one the server cannot serve) gets the GL loader's modal box
// and a window that stays black. Here each is caught and told in one line. Under an address space
// limit the probe runs once more, first, in a child process that draws (see below).
//
// Main thread, before any other thread starts: the X error handler, LIBGL_DEBUG and standard error
// are process-wide, and all three are changed only for the probe's length; the child is forked
// while the process has one thread.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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
enum class Probe { Works, IndirectRefused, DirectFailed, NoVersion, TooOld };

// The oldest OpenGL the renderer draws with: its textures are uploaded as GL_BGRA with
// GL_UNSIGNED_INT_8_8_8_8_REV and clamped with GL_CLAMP_TO_EDGE, all three new in 1.2; everything
// newer it uses (framebuffer objects, shaders, separate blending) it asks for and does without.
constexpr int RequiredMajor = 1, RequiredMinor = 2;

struct ContextFacts {
  bool direct = false;
  int major = 0, minor = 0;  // 0.0: the context named no version
};

// "major.minor" from the start of a GL_VERSION string; false for an empty or malformed one (an
// indirect context the server cannot serve answers with an empty string, not with null).
bool parse_gl_version(const char* text, int* major, int* minor) {
  if (text == nullptr) return false;
  return std::sscanf(text, "%d.%d", major, minor) == 2 && *major > 0;
}

// Draws what the window draws, once, at the screen's size (the largest the window takes, full
// screen): a texture of the frame's padded size uploaded and drawn blended over a cleared buffer.
// A software rasteriser compiles its code and allocates its buffers here, which is where a small
// address space runs out. False when the texture's pixels cannot even be allocated.
bool draw_like_the_window(int width, int height) {
  constexpr int TextureWidth = 1024, TextureHeight = 512;
  uint32_t* pixels = static_cast<uint32_t*>(std::calloc(size_t{TextureWidth} * TextureHeight, 4));
  if (pixels == nullptr) return false;
  const float square[] = {-1, -1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1};
  const float corners[] = {0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1};
  glViewport(0, 0, width, height);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, TextureWidth, TextureHeight, 0, GL_BGRA,
               GL_UNSIGNED_INT_8_8_8_8_REV, pixels);
  glEnable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glVertexPointer(2, GL_FLOAT, 0, square);
  glTexCoordPointer(2, GL_FLOAT, 0, corners);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glFinish();
  glDeleteTextures(1, &texture);
  std::free(pixels);
  return true;
}

// Whether a context like the window's (the window library picks the first double-buffered RGBA
// frame buffer configuration and asks for a direct context, taking an indirect one when that is
// all there is) could be made current and names a version the renderer can draw with; if not,
// what failed. No configuration at all is not judged here: the display-mode check says it. With
// draw, the context also draws once at the screen's size.
Probe try_context(Display* display, bool draw, ContextFacts* facts) {
  const int attributes[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DOUBLEBUFFER, True, GLX_RED_SIZE, 1,
                            GLX_GREEN_SIZE, 1, GLX_BLUE_SIZE, 1, None};
  int count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), attributes, &count);
  XVisualInfo* visual = configs != nullptr && count > 0 ? glXGetVisualFromFBConfig(display, configs[0]) : nullptr;
  XSync(display, False);
  if (visual == nullptr) {
    if (configs != nullptr) XFree(configs);
    return ProbeErrors == 0 ? Probe::Works : Probe::IndirectRefused;
  }
  const Window root = RootWindow(display, visual->screen);
  const int width = draw ? DisplayWidth(display, visual->screen) : 1;
  const int height = draw ? DisplayHeight(display, visual->screen) : 1;
  XSetWindowAttributes window_attributes{};
  window_attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
  const Window scratch = XCreateWindow(display, root, 0, 0, width, height, 0, visual->depth,
                                       InputOutput, visual->visual, CWColormap, &window_attributes);
  // Direct when the library can; otherwise it falls back to an indirect context, which the server
  // may refuse (it answers the creation with an error, not with a null context).
  GLXContext context = glXCreateNewContext(display, configs[0], GLX_RGBA_TYPE, nullptr, True);
  XSync(display, False);
  facts->direct = context != nullptr && glXIsDirect(display, context);
  Probe probe = context != nullptr && ProbeErrors == 0 ? Probe::Works
                : facts->direct                       ? Probe::DirectFailed
                                                      : Probe::IndirectRefused;
  if (probe == Probe::Works) {
    if (!glXMakeCurrent(display, scratch, context)) {
      probe = facts->direct ? Probe::DirectFailed : Probe::IndirectRefused;
    } else if (!parse_gl_version(reinterpret_cast<const char*>(glGetString(GL_VERSION)), &facts->major,
                                 &facts->minor)) {
      probe = Probe::NoVersion;
    } else if (facts->major < RequiredMajor ||
               (facts->major == RequiredMajor && facts->minor < RequiredMinor)) {
      probe = Probe::TooOld;
    } else if (draw && !draw_like_the_window(width, height)) {
      probe = facts->direct ? Probe::DirectFailed : Probe::IndirectRefused;
    }
    XSync(display, False);
    if (probe == Probe::Works && ProbeErrors != 0)
      probe = facts->direct ? Probe::DirectFailed : Probe::IndirectRefused;
    glXMakeCurrent(display, None, nullptr);
  }
  if (context != nullptr) glXDestroyContext(display, context);
  XDestroyWindow(display, scratch);
  XFreeColormap(display, window_attributes.colormap);
  XFree(visual);
  XFree(configs);
  XSync(display, False);
  return probe;
}

// The GL library's fatal complaints ("failed to load driver") are printed whatever LIBGL_DEBUG
// says; while the probe runs they go to /dev/null, unless the user asked for the library's
// messages. The saved copy of standard error holds one descriptor for the probe's length; it is
// kept where x11_restore_standard_error finds it, for a fatal report from inside the probe.
int SavedStandardError = -1;

struct SilentStandardError {
  explicit SilentStandardError(bool wanted) {
    if (!wanted || std::getenv("LIBGL_DEBUG") != nullptr || SavedStandardError >= 0) return;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    std::fflush(stderr);
    SavedStandardError = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (SavedStandardError >= 0) dup2(null, STDERR_FILENO);
    close(null);
  }
  ~SilentStandardError() { x11_restore_standard_error(); }
};

// One probe. With open_window_library, that is run first, inside the probe's silence (the GL
// library loads its driver as the window library opens its connection), and the probe is made on
// the connection it opened, which stays open; else on a connection of the probe's own (the GL
// library remembers a failed driver per connection). False with the reason written when it fails;
// *short_of_descriptors tells whether the process had no descriptor left at the failure, counted
// while all the probe holds is still open.
bool probe_once(void (*open_window_library)(), bool silent, bool draw, char* reason, size_t reason_size,
                bool* short_of_descriptors) {
  *short_of_descriptors = false;
  Display* display = nullptr;
  Probe probe = Probe::Works;
  ContextFacts facts;
  {
    SilentStandardError silence(silent);
    QuietGlLibrary quiet;
    if (open_window_library != nullptr) {
      x11_catch_window_library_connection();
      open_window_library();
      display = x11_window_library_display();
    } else {
      display = XOpenDisplay(x11_display_name());
    }
    if (display != nullptr) {
      ProbeErrors = 0;
      XErrorHandler previous = XSetErrorHandler(count_error);
      probe = try_context(display, draw, &facts);
      XSetErrorHandler(previous);
      if (probe != Probe::Works) *short_of_descriptors = out_of_descriptors(reason, reason_size);
    }
  }
  if (display == nullptr) {
    *short_of_descriptors = out_of_descriptors(reason, reason_size);
    if (!*short_of_descriptors) {
      const char* name = XDisplayName(x11_display_name());
      std::snprintf(reason, reason_size, "cannot open the display '%s'", name ? name : "");
    }
    return false;
  }
  const std::string name = DisplayString(display);
  if (probe != Probe::Works && !*short_of_descriptors) {
    std::string text;
    const char* kind = facts.direct ? "its OpenGL context" : "its indirect OpenGL context";
    const std::string forced = !facts.direct && indirect_forced()
                                   ? " (direct rendering is turned off by LIBGL_ALWAYS_INDIRECT)"
                                   : "";
    char needed[64];
    std::snprintf(needed, sizeof needed, "the window needs OpenGL %d.%d", RequiredMajor, RequiredMinor);
    if (probe == Probe::NoVersion) {
      text = std::string(kind) + " names no OpenGL version, and " + needed + forced;
    } else if (probe == Probe::TooOld) {
      char offered[64];
      std::snprintf(offered, sizeof offered, " offers OpenGL %d.%d, and ", facts.major, facts.minor);
      text = std::string(kind) + offered + needed + forced;
    } else if (probe == Probe::DirectFailed) {
      text = "the OpenGL driver cannot make a context";
    } else if (indirect_forced()) {
      text = "direct rendering is turned off (LIBGL_ALWAYS_INDIRECT) and the server refuses indirect rendering";
    } else {
      text = "no OpenGL driver can be loaded for direct rendering and the server refuses indirect rendering";
    }
    std::snprintf(reason, reason_size, "the display '%s' has no OpenGL rendering: %s", name.c_str(),
                  text.c_str());
  }
  if (open_window_library == nullptr) XCloseDisplay(display);
  return probe == Probe::Works;
}

// ---- Under an address space limit -----------------------------------------------------------------
// A driver that runs out of address space rarely says so: a library that cannot be mapped reads as
// a missing driver, and an allocation that fails deep in a compiler ends the process with a signal
// or an abort. So under a limit the probe runs first in a child process, which may die of it; the
// child keeps back the address space the process needs beside the driver (the threads' stacks and
// the program's own memory), draws once as the window will, and tells how it went.

constexpr uint64_t Megabyte = uint64_t{1} << 20;

// The address space the process needs beside the driver once the probe's context is gone: the
// runtime's three threads, each with a stack of the default size, and 16 MB for the program's own
// memory and the window library's (a sweep of limits in 10 MB steps found no limit that passed the
// probe and then failed in the window with this much kept back).
uint64_t room_beside_the_driver() {
  rlimit stack{};
  uint64_t stack_size = 32 * Megabyte;  // the C library's default when the stack has no limit
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    stack_size = std::max<uint64_t>(stack.rlim_cur, 2 * Megabyte);
  return 3 * stack_size + 16 * Megabyte;
}

// What the loader prints (with LIBGL_DEBUG=verbose) when a library of the driver exists but does
// not fit in the address space, or an allocation fails, as opposed to a driver that is not there.
bool says_out_of_memory(const std::string& text) {
  for (const char* sign : {"failed to map segment", "Cannot allocate memory", "out of memory", "Out of memory"})
    if (text.find(sign) != std::string::npos) return true;
  return false;
}

// The address space a software OpenGL driver maps at the least (its compiler alone maps over
// 100 MB): a driver that fails with less than this free failed for want of it.
constexpr uint64_t DriverNeed = 256 * Megabyte;

// Address space still free under the limit, from the process's own size.
uint64_t free_address_space(uint64_t limit) {
  unsigned long long pages = 0;
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return limit;
  const bool counted = std::fscanf(file, "%llu", &pages) == 1;
  std::fclose(file);
  const uint64_t used = counted ? pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
  return used < limit ? limit - used : 0;
}

// Reads both pipes to their ends (the child's messages may be long), for at most timeout_ms.
bool read_child(int messages, int result, std::string* message_text, std::string* result_text,
                int timeout_ms) {
  pollfd fds[2] = {{messages, POLLIN, 0}, {result, POLLIN, 0}};
  std::string* texts[2] = {message_text, result_text};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    const int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (texts[i]->size() < 65536) texts[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

// The child's side: exit 0 when a context works and drew, 1 with the reason on `result` when not,
// 2 when the room beside the driver could not be kept back or the driver failed with too little
// address space left for it.
[[noreturn]] void child_probe(int messages, int result, uint64_t limit, uint64_t room) {
  dup2(messages, STDERR_FILENO);
  // The loader says why each library failed only when asked to.
  if (std::getenv("LIBGL_DEBUG") == nullptr) setenv("LIBGL_DEBUG", "verbose", 1);
  void* kept = mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (kept == MAP_FAILED) _exit(2);
  char reason[256] = {};
  bool short_of_descriptors = false;
  const bool works = probe_once(nullptr, false, true, reason, sizeof reason, &short_of_descriptors);
  if (!works && free_address_space(limit) < DriverNeed) _exit(2);
  if (!works) {
    const ssize_t written = write(result, reason, std::strlen(reason));
    (void)written;
  }
  _exit(works ? 0 : 1);
}

// False with the reason when OpenGL cannot draw within the limit; true when it can, or when the
// child could not be started (the probe in the process itself still runs).
bool probe_within_limit(uint64_t limit, char* reason, size_t reason_size) {
  int messages[2], result[2];
  if (pipe2(messages, O_CLOEXEC) != 0) return true;
  if (pipe2(result, O_CLOEXEC) != 0) {
    close(messages[0]);
    close(messages[1]);
    return true;
  }
  const uint64_t room = room_beside_the_driver();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    close(messages[0]);
    close(result[0]);
    child_probe(messages[1], result[1], limit, room);
  }
  close(messages[1]);
  close(result[1]);
  if (child < 0) {
    close(messages[0]);
    close(result[0]);
    return true;
  }
  std::string message_text, result_text;
  const bool finished = read_child(messages[0], result[0], &message_text, &result_text, 30000);
  close(messages[0]);
  close(result[0]);
  if (!finished) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const unsigned long long limit_mb = limit / Megabyte;
  if (!finished) {
    std::snprintf(reason, reason_size,
                  "the OpenGL driver did not make a context within 30 s under the address space limit "
                  "(ulimit -v) of %llu MB", limit_mb);
    return false;
  }
  if (WIFSIGNALED(status)) {
    std::snprintf(reason, reason_size,
                  "the address space limit (ulimit -v) of %llu MB is too small for the OpenGL driver: "
                  "it ended with signal %d (%s) while making a context and drawing",
                  limit_mb, WTERMSIG(status), strsignal(WTERMSIG(status)));
    return false;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code == 0) return true;
  if (code == 2 || (code == 1 && says_out_of_memory(message_text))) {
    std::snprintf(reason, reason_size,
                  "the address space limit (ulimit -v) of %llu MB is too small for the OpenGL driver "
                  "and the window",
                  limit_mb);
    return false;
  }
  std::snprintf(reason, reason_size, "%s", result_text.c_str());
  return false;
}

}  // namespace

void x11_restore_standard_error() {
  if (SavedStandardError < 0) return;
  dup2(SavedStandardError, STDERR_FILENO);
  close(SavedStandardError);
  SavedStandardError = -1;
}

bool x11_probe_gl(void (*open_window_library)(), char* reason, size_t reason_size) {
  const uint64_t limit = address_space_limit();
  if (limit != 0 && !probe_within_limit(limit, reason, reason_size)) return false;
  // On the window library's connection the GL library loads its driver and sets up its screen once,
  // for the probe and the window both: a probe on a connection of its own doubled that, the largest
  // part of the start-up.
  bool short_of_descriptors = false;
  if (probe_once(open_window_library, true, false, reason, reason_size, &short_of_descriptors)) return true;
  // The silenced probe held one descriptor more than the window will: on a connection of its own,
  // a shortage is judged again without it, on a fresh connection, since a failed driver is
  // remembered per connection. The window library's connection keeps its failure, and the window
  // would be made on it: there the shortage stands.
  if (short_of_descriptors && open_window_library == nullptr)
    return probe_once(nullptr, false, false, reason, reason_size, &short_of_descriptors);
  return false;
}

bool x11_rasterise_on_calling_thread() {
  // Without overwriting: a value the user set, even an empty one, is theirs.
  return setenv("LP_NUM_THREADS", "0", 0) == 0;
}
