// qv_drive: runs the benchmark on a display, presses its three keys, and reports the result; with
// --runs it does so several times and ends with a summary line (options: tools/driver.h).
//
// --tap: for a program that shows nothing until its end (the display-less benchmark variant):
// instead of watching for the loop to start, press a key every 300 ms until the result line comes.
// Keys pressed during the loop end none of the later waits, so the result is the same.
//
// One run: start the program, wait for its window, press a key until the benchmark loop visibly
// starts (ink appears in the top rows, which the title screen leaves blank), wait for the result
// line on the program's standard output, then press a key now and then until the program ends.
// Standard output carries the result lines as the program wrote them and, with any measuring
// option, one summary line; progress goes to standard error only when that is a terminal. The
// exit code is the program's (1 on a timeout, 2 on bad options or an unwritable file, before
// anything runs).
//
// Around the runs: with --json - the record takes standard output and the result lines and the
// summary go to standard error. Each run is sampled for what else the machine did (tools/noise.h)
// and the warnings go to standard error and the record. The record and the picture are made whole
// before either replaces a file (tools/output_file.h). A result line or summary that cannot be
// written, a lost display, or an interruption ends the series with one line and nothing written.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/driver.h"
#include "tools/noise.h"
#include "tools/output_file.h"
#include "tools/record.h"
#include "tools/screen_details.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* WindowName = "Quorvane";
constexpr int WindowTimeoutMs = 30000;
constexpr int StartTimeoutMs = 30000;
constexpr int ResultTimeoutMs = 900000;
constexpr int ResultScreenTimeoutMs = 10000;
constexpr int EndTimeoutMs = 60000;
constexpr int GoneTimeoutMs = 10000;
// Where the result line stands on the screen, and the rows the cursor may blink on below it.
constexpr int ResultRow = 7;
constexpr int ResultColumn = 23;
constexpr int CellWidth = 8;
constexpr int CellHeight = 16;

const char* Name = "qv_drive";

long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// ---- Progress on a terminal ---------------------------------------------------------------------
// One line on standard error, rewritten in place while it changes, wiped before any other output.
struct Progress {
  bool on = false;
  int32_t run = 0;
  int32_t runs = 0;
  Clock::time_point start;
  long shown = -1;  // seconds last written, -1 when the line is blank
};
Progress RunProgress;

void progress_start(int32_t run) {
  RunProgress.run = run;
  RunProgress.start = Clock::now();
  RunProgress.shown = -1;
}

void progress_tick() {
  if (!RunProgress.on) return;
  const long seconds = elapsed_ms(RunProgress.start) / 1000;
  if (seconds == RunProgress.shown) return;
  RunProgress.shown = seconds;
  std::fprintf(stderr, "\r\033[Krun %d of %d: %ld s", static_cast<int>(RunProgress.run),
               static_cast<int>(RunProgress.runs), seconds);
  std::fflush(stderr);
}

void progress_clear() {
  if (!RunProgress.on || RunProgress.shown < 0) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  RunProgress.shown = -1;
}

// The driver's connection, once open: a failure is first checked against a lost display, which
// then is the one thing said (lost_display ends the process from the round trip).
Display* SayProbe = nullptr;

void say(const char* message) {
  if (SayProbe != nullptr) XSync(SayProbe, False);
  progress_clear();
  std::fprintf(stderr, "%s: %s\n", Name, message);
}

// Where the result lines and the summary go: standard output, unless the record goes there.
FILE* ResultStream = stdout;
int ResultStreamError = 0;  // errno of the first write that failed; the series stops at it

void print_out(const std::string& text) {
  if (text.empty() || ResultStreamError != 0) return;
  progress_clear();
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), ResultStream) != text.size() ||
      std::fflush(ResultStream) != 0) {
    ResultStreamError = errno != 0 ? errno : EIO;
  }
}

// ---- The window ---------------------------------------------------------------------------------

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

// The window's picture as packed RGB; false while it cannot be read.
bool grab(Display* d, Window w, int width, int height, std::vector<uint8_t>* rgb) {
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  // Each mask's lowest set bit shifted down to bit 0 (8-bit channels on 24-bit visuals).
  auto channel = [](unsigned long pixel, unsigned long mask) -> uint8_t {
    if (mask == 0) return 0;
    while ((mask & 1) == 0) {
      mask >>= 1;
      pixel >>= 1;
    }
    return static_cast<uint8_t>(pixel & mask);
  };
  rgb->assign(static_cast<size_t>(width) * height * 3, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      uint8_t* out = &(*rgb)[(static_cast<size_t>(y) * width + x) * 3];
      out[0] = channel(p, image->red_mask);
      out[1] = channel(p, image->green_mask);
      out[2] = channel(p, image->blue_mask);
    }
  }
  XDestroyImage(image);
  return true;
}

// Lit pixels in a rectangle of cells (1-based, inclusive) of a 640-pixel-wide picture.
int ink_in_cells(const std::vector<uint8_t>& rgb, int first_row, int last_row, int first_column,
                 int last_column) {
  int lit = 0;
  for (int y = (first_row - 1) * CellHeight; y < last_row * CellHeight; ++y)
    for (int x = (first_column - 1) * CellWidth; x < last_column * CellWidth; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * 640 + x) * 3];
      lit += (p[0] | p[1] | p[2]) != 0;
    }
  return lit;
}

// True when any pixel of the top five text rows is lit.
bool top_rows_have_ink(Display* d, Window w) {
  std::vector<uint8_t> rgb;
  return grab(d, w, 640, 5 * CellHeight, &rgb) && ink_in_cells(rgb, 1, 5, 1, 80) > 0;
}

// The result screen as a picture: the loop's characters are gone (rows 1 to 6 and 9 to 24 are
// blank; the cursor may blink on row 8) and the result's last character is drawn. The program
// prints the line before it writes it to standard output, so the whole line is in the page once
// the output came; this waits for a frame that shows it.
bool result_screen(Display* d, Window w, size_t line_length, std::vector<uint8_t>* rgb) {
  const int last_column = ResultColumn + static_cast<int>(line_length) - 1;
  return grab(d, w, 640, 400, rgb) && ink_in_cells(*rgb, 1, 6, 1, 80) == 0 &&
         ink_in_cells(*rgb, 9, 24, 1, 80) == 0 &&
         ink_in_cells(*rgb, ResultRow, ResultRow, last_column, last_column) > 0;
}

bool window_exists(Display* d, Window w) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(d, w, &attributes) != 0;
}

// ---- The program --------------------------------------------------------------------------------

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

struct Child {
  pid_t pid = -1;
  int out = -1;
};

bool ended(const Child& child, int* status) { return waitpid(child.pid, status, WNOHANG) == child.pid; }

int finish(Child* child, int code) {
  kill(child->pid, SIGKILL);
  waitpid(child->pid, nullptr, 0);
  close(child->out);
  return code;
}

bool launch(const std::vector<std::string>& program, Child* child) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : program) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::fprintf(stderr, "%s: cannot start '%s': %s\n", Name, argv[0], std::strerror(errno));
    _exit(127);
  }
  close(pipe_fds[1]);
  cleanup_set_child(pid);
  child->pid = pid;
  child->out = pipe_fds[0];
  return true;
}

// One run from start to exit. The result line goes to *line (and to standard output); with
// `picture` set, the result screen's pixels go there. Returns the exit code to end with, or 0.
int run_once(Display* d, const DriveOptions& options, std::string* line,
             std::vector<uint8_t>* picture) {
  Child child;
  if (!launch(options.program, &child)) {
    say("cannot start the program");
    return 1;
  }
  auto start = Clock::now();
  Window window = 0;
  int status = 0;
  while ((window = find_window(d, DefaultRootWindow(d))) == 0) {
    if (ended(child, &status)) {
      close(child.out);
      say("the program ended before its window appeared");
      return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
    }
    if (elapsed_ms(start) > WindowTimeoutMs) {
      say("no window appeared");
      return finish(&child, 1);
    }
    progress_tick();
    usleep(20000);
  }
  // Without a window manager the keyboard follows the pointer; put both on the window.
  XWarpPointer(d, None, window, 0, 0, 0, 0, 320, 200);
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  XSync(d, False);

  // The loop has started once its characters show, or once the result line came: a short loop can
  // end between two frames, and a key pressed then would end the result's wait.
  std::string output;
  const auto started = [&] {
    return top_rows_have_ink(d, window) || output.find('\n') != std::string::npos;
  };
  start = Clock::now();
  bool output_open = true;
  while (!options.tap && output_open && !started()) {
    if (elapsed_ms(start) > StartTimeoutMs) {
      say("the benchmark did not start");
      return finish(&child, 1);
    }
    tap(d, XK_space);
    for (int i = 0; i < 10 && output_open && !started(); ++i) {
      progress_tick();
      output_open = read_output(child.out, &output, 50);
    }
  }

  start = Clock::now();
  while (output.find('\n') == std::string::npos) {
    if (options.tap) tap(d, XK_space);
    progress_tick();
    if (!read_output(child.out, &output, options.tap ? 300 : 200) || elapsed_ms(start) > ResultTimeoutMs) {
      say("no result line");
      return finish(&child, 1);
    }
  }
  *line = output.substr(0, output.find('\n'));
  print_out(output);

  if (picture != nullptr) {
    start = Clock::now();
    while (!result_screen(d, window, line->size(), picture)) {
      if (elapsed_ms(start) > ResultScreenTimeoutMs) {
        say("the result screen did not show");
        return finish(&child, 1);
      }
      progress_tick();
      usleep(20000);
    }
  }

  // One key ends the result's wait, another the final prompt's; a key that comes before a wait
  // has begun is not counted, so keep pressing until the program ends.
  start = Clock::now();
  for (;;) {
    if (ended(child, &status)) break;
    if (elapsed_ms(start) > EndTimeoutMs) {
      say("the program did not end");
      return finish(&child, 1);
    }
    tap(d, XK_space);
    std::string more;
    for (int i = 0; i < 6; ++i) read_output(child.out, &more, 50);
    progress_tick();
    print_out(more);
  }
  // What the program wrote last, up to the end of its output.
  std::string rest;
  for (int i = 0; i < 20 && read_output(child.out, &rest, 50); ++i) {}
  print_out(rest);
  close(child.out);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code != 0) return code;

  // The next run must not find this run's window, which the server drops a little after the exit.
  start = Clock::now();
  while (window_exists(d, window)) {
    if (elapsed_ms(start) > GoneTimeoutMs) {
      say("the program's window stayed after its end");
      return 1;
    }
    usleep(20000);
  }
  return 0;
}

// A lost display ends every run at once: one line, and nothing left behind.
int lost_display(Display* d) {
  cleanup_now();
  progress_clear();
  std::fprintf(stderr, "%s: lost the display %s\n", Name, DisplayString(d));
  std::_Exit(1);
}

void warn(const std::string& warning) {
  progress_clear();
  std::fprintf(stderr, "%s: warning: %s\n", Name, warning.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 1 && argv[0][0] != '\0') Name = argv[0];
  DriveOptions options;
  std::string error;
  if (!parse_drive_options(std::vector<std::string>(argv + 1, argv + argc), &options, &error) ||
      (!options.json_path.empty() && !check_writable(options.json_path, &error)) ||
      (!options.screenshot_path.empty() && !check_writable(options.screenshot_path, &error))) {
    std::fprintf(stderr, "%s: %s\n", Name, error.c_str());
    return 2;
  }
  if (options.check_only) return 0;
  install_interrupt_handlers(Name);
  if (options.json_path == "-") ResultStream = stderr;

  // The server may still be coming up.
  Display* d = nullptr;
  for (int i = 0; i < 200 && (d = XOpenDisplay(nullptr)) == nullptr; ++i) usleep(50000);
  if (d == nullptr) {
    const char* display = std::getenv("DISPLAY");
    say(("cannot open the display " + std::string(display != nullptr ? display : "(DISPLAY is not set)")).c_str());
    return 1;
  }
  XSetIOErrorHandler(lost_display);
  SayProbe = d;
  RecordDetails details = read_record_details(options.program);
  details.screen = read_screen_details(d);
  const char* server = std::getenv("QV_DRIVE_DISPLAY_SERVER");  // tools/run says "private"
  details.display_server = server != nullptr && std::strcmp(server, "private") == 0 ? "private" : "user";
  XSetErrorHandler(ignore_errors);
  RunProgress.on = isatty(STDERR_FILENO) != 0;
  RunProgress.runs = options.runs;

  // The first run's window reports what OpenGL it got, through a file of ours.
  std::string gl_file;
  if (!options.json_path.empty()) {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder != nullptr && folder[0] != '\0' ? folder : "/tmp") +
                          "/qv_drive_gl.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
      close(fd);
      gl_file = name.data();
      cleanup_add_file(gl_file);
      setenv("QV_GL_INFO_FILE", gl_file.c_str(), 1);
    }
  }
  const auto end_with = [&](int code) {
    cleanup_now();
    return code;
  };

  details.load_before = read_loadavg();
  const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<RunRecord> runs;
  std::vector<double> seconds;
  std::vector<uint8_t> picture;
  for (int32_t run = 1; run <= options.runs; ++run) {
    progress_start(run);
    cleanup_set_during(" during run " + std::to_string(run) + " of " + std::to_string(options.runs));
    const bool last = run == options.runs;
    RunRecord record;
    std::vector<pid_t> others = other_programs(-1);
    const NoiseSample before = take_noise_sample();
    const int code = run_once(d, options, &record.line,
                              last && !options.screenshot_path.empty() ? &picture : nullptr);
    const NoiseSample after = take_noise_sample();
    cleanup_set_child(-1);
    if (run == 1) unsetenv("QV_GL_INFO_FILE");
    if (code != 0) return end_with(code);
    if (ResultStreamError != 0) {
      say(("cannot write the result of run " + std::to_string(run) + ": " +
           std::strerror(ResultStreamError)).c_str());
      return end_with(1);
    }
    if (!parse_result_line(record.line, &record.seconds)) {
      say(("not a result line: '" + record.line + "'").c_str());
      return end_with(1);
    }
    RunNoise noise = run_noise(before, after, ticks_per_second);
    for (pid_t pid : other_programs(-1))
      if (std::find(others.begin(), others.end(), pid) == others.end()) others.push_back(pid);
    noise.other_programs = others;
    details.noise.push_back(noise);
    seconds.push_back(record.seconds);
    runs.push_back(record);
  }
  progress_clear();
  cleanup_set_during("");

  const RunSummary summary = summarise(seconds);
  details.warnings = noise_warnings(details.noise, summary);
  for (const std::string& warning : details.warnings) warn(warning);
  if (options.summary) print_out(summary_line(summary) + "\n");
  if (ResultStreamError != 0) {
    say((std::string("cannot write the summary: ") + std::strerror(ResultStreamError)).c_str());
    return end_with(1);
  }

  // Both files are made whole before either is put in place.
  std::vector<OutputBytes> outputs;
  if (!options.json_path.empty()) {
    std::ifstream file(gl_file);
    std::stringstream gl_text;
    gl_text << file.rdbuf();
    const GlContextInfo gl = parse_gl_info(gl_text.str());
    const char* display = std::getenv("DISPLAY");
    outputs.push_back({options.json_path, json_record(runs, summary, read_machine_info(), gl,
                                                      display != nullptr ? display : "", &details)});
  }
  if (!options.screenshot_path.empty()) {
    std::string bytes;
    if (!png_bytes(640, 400, picture, &bytes)) {
      say(("no picture to write to '" + options.screenshot_path + "'").c_str());
      return end_with(1);
    }
    outputs.push_back({options.screenshot_path, bytes});
  }
  if (!write_outputs(outputs, &error)) {
    say(error.c_str());
    return end_with(1);
  }
  return end_with(0);
}
