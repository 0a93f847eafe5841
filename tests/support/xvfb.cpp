// Private Xvfb server and XTest helpers for tests (see xvfb.h).
#include "tests/support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// ---- Support globals ----------------------------------------------------------------------------
namespace {
XvfbServer SharedServer;
bool SharedServerTried = false;
pid_t ManagerPid = 0;
Display* SupportDisplay = nullptr;
std::atomic<int> XErrorCount{0};

int count_x_error(Display*, XErrorEvent*) {
  XErrorCount.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

bool path_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Xvfb writes its pid into the lock file; reading it back tells whether the server answering on
// :N is ours or one that another test process started a moment earlier.
pid_t lock_file_pid(int n) {
  char path[64];
  std::snprintf(path, sizeof path, "/tmp/.X%d-lock", n);
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  long pid = 0;
  if (std::fscanf(f, "%ld", &pid) != 1) pid = 0;
  std::fclose(f);
  return static_cast<pid_t>(pid);
}

bool child_alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// Starts a program found on PATH with its output thrown away; its pid, or -1.
pid_t spawn_quiet(const std::vector<const char*>& arguments) {
  std::vector<char*> argv;
  for (const char* a : arguments) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  execvp(argv[0], argv.data());
  _exit(127);
}

void stop_shared_at_exit() { xvfb_stop(&SharedServer); }

void stop_manager_at_exit() {
  if (ManagerPid <= 0 || SharedServer.owner_pid != getpid()) return;
  kill(ManagerPid, SIGTERM);
  waitpid(ManagerPid, nullptr, 0);
  ManagerPid = 0;
}

bool manager_running() {
  Atom check = XInternAtom(SupportDisplay, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(SupportDisplay, DefaultRootWindow(SupportDisplay), check, 0, 1,
                                        False, XA_WINDOW, &type, &format, &count, &after,
                                        &data) == Success && count == 1;
  if (data) XFree(data);
  return found;
}
}  // namespace

// ---- Server ---------------------------------------------------------------------------------------
bool xvfb_start(XvfbServer* server, int timeout_ms, const std::vector<const char*>& extra_arguments) {
  for (int n = 90; n < 190; ++n) {
    char socket_path[64], lock_path[64], name[16];
    std::snprintf(socket_path, sizeof socket_path, "/tmp/.X11-unix/X%d", n);
    std::snprintf(lock_path, sizeof lock_path, "/tmp/.X%d-lock", n);
    std::snprintf(name, sizeof name, ":%d", n);
    if (path_exists(socket_path) || path_exists(lock_path)) continue;

    std::vector<const char*> arguments = {"Xvfb", name, "-screen", "0", "1280x1024x24", "-nolisten",
                                          "tcp", "-noreset"};
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    const pid_t pid = spawn_quiet(arguments);
    if (pid < 0) return false;

    bool up = false, reaped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!child_alive(pid)) {  // lost the race for :N, or Xvfb is missing
        reaped = true;          // its pid may already belong to someone else
        break;
      }
      if (lock_file_pid(n) == pid) {
        if (Display* d = XOpenDisplay(name)) {
          XCloseDisplay(d);
          up = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (up) {
      server->display_number = n;
      server->pid = pid;
      server->owner_pid = getpid();
      setenv("DISPLAY", name, 1);
      return true;
    }
    if (!reaped) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

void xvfb_stop(XvfbServer* server) {
  if (server->pid <= 0 || server->owner_pid != getpid()) return;
  if (server == &SharedServer && SupportDisplay) {
    XCloseDisplay(SupportDisplay);
    SupportDisplay = nullptr;
  }
  kill(server->pid, SIGTERM);
  waitpid(server->pid, nullptr, 0);
  server->pid = 0;
  server->display_number = -1;
}

XvfbServer* xvfb_shared() {
  if (!SharedServerTried) {
    SharedServerTried = true;
    if (xvfb_start(&SharedServer)) {
      std::atexit(stop_shared_at_exit);
      char name[16];
      std::snprintf(name, sizeof name, ":%d", SharedServer.display_number);
      SupportDisplay = XOpenDisplay(name);
      XSetErrorHandler(count_x_error);
    }
  }
  return SharedServer.pid > 0 && SupportDisplay ? &SharedServer : nullptr;
}

Display* test_display() { return SupportDisplay; }
int x_error_count() { return XErrorCount.load(std::memory_order_relaxed); }

bool window_manager_start(int timeout_ms) {
  if (xvfb_shared() == nullptr) return false;
  if (ManagerPid > 0 && child_alive(ManagerPid)) return true;
  char name[16];
  std::snprintf(name, sizeof name, ":%d", SharedServer.display_number);
  setenv("DISPLAY", name, 1);  // the manager takes its server from there
  const pid_t pid = spawn_quiet({"openbox", "--sm-disable"});
  if (pid < 0) return false;
  if (ManagerPid == 0) std::atexit(stop_manager_at_exit);  // runs before the server's stop
  ManagerPid = pid;
  return wait_until([&] { return child_alive(pid) && manager_running(); }, timeout_ms);
}

bool screen_is_managed() {
  if (xvfb_shared() == nullptr) return false;
  // The root's event masks of all clients together: a manager holds the redirection. (Asking for
  // the redirection to see it refused would race with a manager starting that moment.)
  XWindowAttributes root;
  return XGetWindowAttributes(SupportDisplay, DefaultRootWindow(SupportDisplay), &root) &&
         (root.all_event_masks & SubstructureRedirectMask) != 0;
}

bool window_manager_start_command(const std::vector<const char*>& command, int timeout_ms) {
  if (xvfb_shared() == nullptr) return false;
  if (ManagerPid > 0 && child_alive(ManagerPid)) return false;
  char name[16];
  std::snprintf(name, sizeof name, ":%d", SharedServer.display_number);
  setenv("DISPLAY", name, 1);
  std::vector<char*> argv;
  for (const char* a : command) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return false;
  if (ManagerPid == 0) std::atexit(stop_manager_at_exit);
  ManagerPid = pid;
  return wait_until([&] { return child_alive(pid) && screen_is_managed(); }, timeout_ms);
}

void window_manager_kill() {
  if (ManagerPid <= 0) return;
  kill(ManagerPid, SIGKILL);
  waitpid(ManagerPid, nullptr, 0);
  ManagerPid = -1;  // not 0: the exit handler is registered already
  wait_until([] { return !screen_is_managed(); }, 5000);
}

void XvfbTest::SetUp() {
  ASSERT_NE(xvfb_shared(), nullptr) << "could not start Xvfb";
  // A test may have started and stopped a server of its own, which moved DISPLAY.
  char name[16];
  std::snprintf(name, sizeof name, ":%d", SharedServer.display_number);
  setenv("DISPLAY", name, 1);
  if (std::getenv("QV_TEST_WINDOW_MANAGER") != nullptr) {
    ASSERT_TRUE(window_manager_start()) << "could not start the window manager";
  }
}

void ManagedXvfbTest::SetUp() {
  XvfbTest::SetUp();
  ASSERT_TRUE(window_manager_start()) << "could not start the window manager";
}

// ---- Input through XTest --------------------------------------------------------------------------
void key_press_code(unsigned keycode) {
  XTestFakeKeyEvent(SupportDisplay, keycode, True, CurrentTime);
  XSync(SupportDisplay, False);
}
void key_release_code(unsigned keycode) {
  XTestFakeKeyEvent(SupportDisplay, keycode, False, CurrentTime);
  XSync(SupportDisplay, False);
}
void key_tap_code(unsigned keycode) {
  key_press_code(keycode);
  key_release_code(keycode);
}
void key_press_keysym(unsigned long keysym) {
  key_press_code(XKeysymToKeycode(SupportDisplay, keysym));
}
void key_release_keysym(unsigned long keysym) {
  key_release_code(XKeysymToKeycode(SupportDisplay, keysym));
}
void key_tap_keysym(unsigned long keysym) {
  key_tap_code(XKeysymToKeycode(SupportDisplay, keysym));
}

void mouse_move(int x, int y) {
  XTestFakeMotionEvent(SupportDisplay, DefaultScreen(SupportDisplay), x, y, CurrentTime);
  XSync(SupportDisplay, False);
}

void mouse_move_in(Window window, int x, int y) {
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(SupportDisplay, window, DefaultRootWindow(SupportDisplay), x, y, &root_x,
                        &root_y, &child);
  mouse_move(root_x, root_y);
}

void mouse_click(unsigned button) {
  XTestFakeButtonEvent(SupportDisplay, button, True, CurrentTime);
  XTestFakeButtonEvent(SupportDisplay, button, False, CurrentTime);
  XSync(SupportDisplay, False);
}

// ---- Windows --------------------------------------------------------------------------------------
namespace {
bool property_equals(Window w, Atom property, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(SupportDisplay, w, property, 0, 4096, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success)
    return false;
  bool equal = data && format == 8 && count == std::strlen(name) &&
               std::memcmp(data, name, count) == 0;
  if (data) XFree(data);
  return equal;
}

Window find_below(Window w, const char* name, Atom net_wm_name) {
  if (property_equals(w, XA_WM_NAME, name) || property_equals(w, net_wm_name, name)) return w;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(SupportDisplay, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = find_below(children[i], name, net_wm_name);
  if (children) XFree(children);
  return found;
}
}  // namespace

Window find_window_by_name(const char* name) {
  if (!SupportDisplay) return 0;
  Atom net_wm_name = XInternAtom(SupportDisplay, "_NET_WM_NAME", False);
  return find_below(DefaultRootWindow(SupportDisplay), name, net_wm_name);
}

bool send_close(Window window) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(SupportDisplay, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(SupportDisplay, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  int errors = x_error_count();
  Status sent = XSendEvent(SupportDisplay, window, False, NoEventMask, &e);
  XSync(SupportDisplay, False);
  return sent != 0 && x_error_count() == errors;
}

bool focus_window(Window window) {
  int errors = x_error_count();
  XSetInputFocus(SupportDisplay, window, RevertToPointerRoot, CurrentTime);
  XSync(SupportDisplay, False);
  return x_error_count() == errors;
}

bool manager_request(Window window, const char* message, long a, long b, long c, long d) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(SupportDisplay, message, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = a;
  e.xclient.data.l[1] = b;
  e.xclient.data.l[2] = c;
  e.xclient.data.l[3] = d;
  const int errors = x_error_count();
  const Status sent = XSendEvent(SupportDisplay, DefaultRootWindow(SupportDisplay), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(SupportDisplay, False);
  return sent != 0 && x_error_count() == errors;
}

bool has_state(Window window, const char* state) {
  const Atom wanted = XInternAtom(SupportDisplay, state, False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(SupportDisplay, window, XInternAtom(SupportDisplay, "_NET_WM_STATE", False), 0,
                         64, False, XA_ATOM, &type, &format, &count, &after, &data) != Success)
    return false;
  bool found = false;
  for (unsigned long i = 0; data && format == 32 && i < count; ++i)
    found = found || reinterpret_cast<Atom*>(data)[i] == wanted;
  if (data) XFree(data);
  return found;
}

Window frame_of(Window window) {
  // The manager's frame is the ancestor that is a child of the root.
  const Window root_window = DefaultRootWindow(SupportDisplay);
  for (Window w = window;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(SupportDisplay, w, &root, &parent, &children, &count)) return window;
    if (children) XFree(children);
    if (parent == root_window || parent == 0) return w;
    w = parent;
  }
}

bool read_window_pixels(Window window, RgbImage* image) {
  XWindowAttributes attributes;
  int errors = x_error_count();
  if (!XGetWindowAttributes(SupportDisplay, window, &attributes) || x_error_count() != errors)
    return false;
  return read_window_region(window, 0, 0, attributes.width, attributes.height, image);
}

// A window read back arrives in a buffer of a megabyte or more, and is turned into another, at
// every poll. glibc maps blocks that large afresh and unmaps them once freed, so each poll paid a
// page fault per 4 KB twice over: a large part of a polling test's own processor time, and it
// slowed the program it watched. Kept in the heap (up to glibc's largest threshold), freed blocks
// are reused. Under the sanitizers, whose allocators ignore this, nothing changes.
namespace {
void keep_large_blocks_in_the_heap() {
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    return true;
  }();
  (void)done;
}
}  // namespace

bool read_window_region(Window window, int left, int top, int width, int height, RgbImage* image) {
  if (width <= 0 || height <= 0) return false;
  keep_large_blocks_in_the_heap();
  const int errors = x_error_count();
  XImage* x = XGetImage(SupportDisplay, window, left, top, static_cast<unsigned>(width),
                        static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!x) return false;
  if (x_error_count() != errors) {
    XDestroyImage(x);
    return false;
  }
  image->width = width;
  image->height = height;
  image->rgb.assign(static_cast<size_t>(image->width) * image->height * 3, 0);
  // Each channel is its mask's bits shifted down to bit 0 (Xvfb's 24-bit visual has 8-bit
  // channels). The shifts are found once per image: tests poll whole screens through here, and a
  // per-pixel search made the polling itself the busiest process of a test.
  struct Channel {
    unsigned long mask;
    int shift;
  };
  auto channel_of = [](unsigned long mask) {
    Channel c{mask, 0};
    while (mask != 0 && !(mask & 1)) {
      mask >>= 1;
      ++c.shift;
    }
    return c;
  };
  const Channel channels[3] = {channel_of(x->red_mask), channel_of(x->green_mask), channel_of(x->blue_mask)};
  // 32-bit pixels in this host's byte order are read straight from the rows; others through Xlib.
  const uint16_t probe = 1;
  const bool host_lsb_first = *reinterpret_cast<const uint8_t*>(&probe) == 1;
  const bool direct = x->bits_per_pixel == 32 && (x->byte_order == LSBFirst) == host_lsb_first;
  // Channels that are whole bytes of a little-endian pixel (Xvfb's) are copied byte by byte: the
  // tests' code is compiled without optimisation, and there the general loop below takes three to
  // four times as long (1.3 to 2.5 ms for a 640 x 400 window, read at every poll).
  auto byte_of = [&](const Channel& c) {
    return host_lsb_first && c.shift % 8 == 0 && c.mask == 0xFFUL << c.shift ? c.shift / 8 : -1;
  };
  const int r = byte_of(channels[0]), g = byte_of(channels[1]), b = byte_of(channels[2]);
  if (direct && r >= 0 && g >= 0 && b >= 0) {
    for (int y = 0; y < image->height; ++y) {
      const char* in = x->data + static_cast<size_t>(y) * x->bytes_per_line;
      uint8_t* out = &image->rgb[static_cast<size_t>(y) * image->width * 3];
      for (const char* end = in + static_cast<size_t>(image->width) * 4; in != end; in += 4, out += 3) {
        out[0] = static_cast<uint8_t>(in[r]);
        out[1] = static_cast<uint8_t>(in[g]);
        out[2] = static_cast<uint8_t>(in[b]);
      }
    }
    XDestroyImage(x);
    return true;
  }
  for (int y = 0; y < image->height; ++y) {
    const char* row = x->data + static_cast<size_t>(y) * x->bytes_per_line;
    uint8_t* out = &image->rgb[static_cast<size_t>(y) * image->width * 3];
    for (int x0 = 0; x0 < image->width; ++x0, out += 3) {
      unsigned long p;
      if (direct) {
        uint32_t word;
        std::memcpy(&word, row + static_cast<size_t>(x0) * 4, sizeof word);
        p = word;
      } else {
        p = XGetPixel(x, x0, y);
      }
      for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((p & channels[c].mask) >> channels[c].shift);
    }
  }
  XDestroyImage(x);
  return true;
}

int64_t screen_pixel(Window window, int x, int y) {
  const Window root = DefaultRootWindow(SupportDisplay);
  int root_x = 0, root_y = 0;
  Window child = 0;
  const int errors = x_error_count();
  XTranslateCoordinates(SupportDisplay, window, root, x, y, &root_x, &root_y, &child);
  XImage* image = XGetImage(SupportDisplay, root, root_x, root_y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr || x_error_count() != errors) return -1;
  const int64_t pixel = static_cast<int64_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
  XDestroyImage(image);
  return pixel;
}

Window cover_window(Window window, uint32_t rgb) {
  XWindowAttributes attributes;
  const int errors = x_error_count();
  if (!XGetWindowAttributes(SupportDisplay, window, &attributes) || x_error_count() != errors) return 0;
  const Window root = DefaultRootWindow(SupportDisplay);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(SupportDisplay, window, root, 0, 0, &x, &y, &child);
  XSetWindowAttributes set;
  set.override_redirect = True;
  set.background_pixel = rgb;  // the 24-bit TrueColor visual: 0xRRGGBB is the pixel value
  const Window cover = XCreateWindow(SupportDisplay, root, x, y, attributes.width, attributes.height, 0,
                                     CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &set);
  XMapRaised(SupportDisplay, cover);
  XSync(SupportDisplay, False);
  return x_error_count() == errors ? cover : 0;
}

void uncover(Window cover) {
  XDestroyWindow(SupportDisplay, cover);
  XSync(SupportDisplay, False);
}

void draw_nothing() {}
