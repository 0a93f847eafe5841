// qv_drive: runs the benchmark on a display nobody looks at and presses its three keys.
//
//   qv_drive [--tap] <quorvane> [arguments...]
//
// --tap: for a program that shows nothing until its end (the display-less benchmark variant):
// instead of watching for the loop to start, press a key every 300 ms until the result line comes.
// Keys pressed during the loop end none of the later waits, so the result is the same.
//
// Starts the program, waits for its window, presses a key until the benchmark loop visibly starts
// (ink appears in the top rows, which the title screen leaves blank), waits for the result line on
// the program's standard output, then presses a key now and then until the program ends. The
// result line is passed through; the exit code is the program's (1 on a timeout).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* WindowName = "Quorvane";
constexpr int WindowTimeoutMs = 30000;
constexpr int StartTimeoutMs = 30000;
constexpr int ResultTimeoutMs = 900000;
constexpr int EndTimeoutMs = 60000;

long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

bool window_named(Display* d, Window w) {
  char* name = nullptr;
  bool match = false;
  if (XFetchName(d, w, &name) && name != nullptr) {
    match = std::strcmp(name, WindowName) == 0;
    XFree(name);
  }
  return match;
}

Window find_window(Display* d, Window w) {
  if (window_named(d, w)) return w;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = find_window(d, children[i]);
  if (children) XFree(children);
  return found;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

void tap(Display* d, KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(d, keysym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

// True when any pixel of the top five text rows is lit.
bool top_rows_have_ink(Display* d, Window w) {
  XImage* image = XGetImage(d, w, 0, 0, 640, 80, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  bool ink = false;
  for (int y = 0; y < 80 && !ink; ++y)
    for (int x = 0; x < 640 && !ink; ++x) ink = (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
  XDestroyImage(image);
  return ink;
}

// Reads what the child has written so far; returns false once its output ended.
bool read_output(int fd, std::string* text, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return true;
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got <= 0) return false;
  text->append(buffer, static_cast<size_t>(got));
  return true;
}

int finish(pid_t child, int code) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  bool tap_until_result = false;
  if (argc >= 2 && std::strcmp(argv[1], "--tap") == 0) {
    tap_until_result = true;
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: qv_drive [--tap] <quorvane> [arguments...]\n");
    return 2;
  }
  // The server may still be coming up.
  Display* d = nullptr;
  for (int i = 0; i < 200 && (d = XOpenDisplay(nullptr)) == nullptr; ++i) usleep(50000);
  if (d == nullptr) {
    std::fprintf(stderr, "qv_drive: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execv(argv[1], argv + 1);
    std::perror("qv_drive: cannot start the program");
    _exit(127);
  }
  close(pipe_fds[1]);
  const int out = pipe_fds[0];

  auto start = Clock::now();
  Window window = 0;
  while ((window = find_window(d, DefaultRootWindow(d))) == 0) {
    if (elapsed_ms(start) > WindowTimeoutMs) {
      std::fprintf(stderr, "qv_drive: no window appeared\n");
      return finish(child, 1);
    }
    usleep(20000);
  }
  // Without a window manager the keyboard follows the pointer; put both on the window.
  XWarpPointer(d, None, window, 0, 0, 0, 0, 320, 200);
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  XSync(d, False);

  start = Clock::now();
  while (!tap_until_result && !top_rows_have_ink(d, window)) {
    if (elapsed_ms(start) > StartTimeoutMs) {
      std::fprintf(stderr, "qv_drive: the benchmark did not start\n");
      return finish(child, 1);
    }
    tap(d, XK_space);
    for (int i = 0; i < 10 && !top_rows_have_ink(d, window); ++i) usleep(50000);
  }

  std::string output;
  start = Clock::now();
  while (output.find('\n') == std::string::npos) {
    if (tap_until_result) tap(d, XK_space);
    if (!read_output(out, &output, tap_until_result ? 300 : 200) || elapsed_ms(start) > ResultTimeoutMs) {
      std::fprintf(stderr, "qv_drive: no result line\n");
      return finish(child, 1);
    }
  }
  std::fputs(output.c_str(), stdout);
  std::fflush(stdout);

  // One key ends the result's wait, another the final prompt's; a key that comes before a wait
  // has begun is not counted, so keep pressing until the program ends.
  start = Clock::now();
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (elapsed_ms(start) > EndTimeoutMs) {
      std::fprintf(stderr, "qv_drive: the program did not end\n");
      return finish(child, 1);
    }
    tap(d, XK_space);
    std::string more;
    for (int i = 0; i < 6; ++i) read_output(out, &more, 50);
    std::fputs(more.c_str(), stdout);
    std::fflush(stdout);
  }
}
