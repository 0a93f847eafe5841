// qv_drive: runs the benchmark on a display, presses its three keys, and reports the result; with
// --runs it does so several times and ends with a summary line (options: tools/drive/options.h).
//
// One run: start the program, find the window its own process made (the server says which client
// made each window, and so which process; the window's _NET_WM_PID where the server cannot tell),
// and follow the run through the program's own screens, each recognised from the font and the
// palette: the title, then, once a key has taken it away, the loop until the result line comes on
// the program's standard output, the result screen, the final prompt, and the end. The window is
// read as the program drew it, whatever covers it and wherever it stands (tools/drive/
// window_capture.h), at the window's depth and wherever and at whatever scale the frame is drawn
// (tools/recognition/screens.h). A key is pressed only while a screen that waits for one shows
// (again after a second if that screen stays); after the result, when no screen can be recognised
// (the window resized to nothing, a server without Composite and a window covered), a key once a
// second ends it, and a picture asked for is missed: the run still ends, and the series ends with
// one line and no file written. A window out of view (unmapped, minimised, on another workspace)
// for 3 s while a screen must be seen ends the run with one line; so does, before anything runs,
// a display whose visuals cannot be read (8-bit pseudo-colour).
//
// Keys are sent to the program's window itself, so they reach it whatever holds the focus or the
// pointer, and the user's pointer and focus stay where they are. (The program takes sent key events
// like any others.)
//
// --tap: for a program that shows nothing until its end (the display-less benchmark variant):
// instead of waiting for the title, press a key every 300 ms until the result line comes. Keys
// pressed during the loop end none of the later waits, so the result is the same.
//
// Standard output carries the result lines as the program wrote them and, with any measuring
// option, one summary line; progress goes to standard error only when that is a terminal. The
// exit code is the program's (1 on a timeout, 2 on bad options or an unwritable file, before
// anything runs).
//
// Around the runs: with --json - the record takes standard output and the result lines and the
// summary go to standard error. Each run is sampled for what else the machine did
// (tools/noise/noise.h) and the warnings go to standard error and the record. The record and the
// picture are made whole before either replaces a file (tools/files/output_file.h). A result line
// or summary that cannot be written, a lost display, or an interruption ends the series with one
// line and nothing written.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "program/build_facts.h"
#include "tools/drive/options.h"
#include "tools/drive/window_capture.h"
#include "tools/drive/screen_details.h"
#include "tools/drive/sitting.h"
#include "tools/drive/temporary_folder.h"
#include "tools/files/input_file.h"
#include "tools/files/output_file.h"
#include "tools/files/png.h"
#include "tools/noise/noise.h"
#include "tools/recognition/result_line.h"
#include "tools/recognition/screens.h"
#include "tools/record/record.h"
#include "tools/stats/stats.h"
#include "tools/stats/summary.h"
#include "tools/store/store.h"
#include "tools/system/activity.h"
#include "tools/system/machine.h"
#include "tools/system/sysfs.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* WindowName = "Quorvane";
constexpr int WindowTimeoutMs = 30000;
constexpr int TitleTimeoutMs = 30000;     // from the window to its title screen
constexpr int StartTimeoutMs = 30000;     // from the first key to the loop
constexpr int ResultTimeoutMs = 900000;
constexpr int NotShownMs = 3000;          // a window out of view while a screen must be seen
constexpr int EndTimeoutMs = 60000;
constexpr int PollMs = 10;                // between looks at the window while a key is due
constexpr int RepeatMs = 1000;            // a screen that stays after its key gets another
constexpr int BlindAfterMs = 2000;        // after the result: no screen recognised, press anyway
constexpr int TapMs = 300;

const char* Name = "qv_drive";

long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// ---- Progress on a terminal ---------------------------------------------------------------------
// One line on standard error, rewritten in place while it changes, wiped before any other output.
// Once the result line is out the line stays wiped for the rest of the run: the result and prompt
// screens wait for keys, and a counter coming back under the result would read as another run.
struct Progress {
  bool on = false;
  std::string what;  // "run 3 of 10", "versus run 2 of 10", "warm-up 1 of 2"
  Clock::time_point start;
  long shown = -1;   // seconds last written, -1 when the line is blank
  bool held = false; // the run's result line is out
};
Progress RunProgress;

void progress_start(const std::string& what) {
  RunProgress.what = what;
  RunProgress.start = Clock::now();
  RunProgress.shown = -1;
  RunProgress.held = false;
}

void progress_tick() {
  if (!RunProgress.on || RunProgress.held) return;
  const long seconds = elapsed_ms(RunProgress.start) / 1000;
  if (seconds == RunProgress.shown) return;
  RunProgress.shown = seconds;
  std::fprintf(stderr, "\r\033[K%s: %ld s", RunProgress.what.c_str(), seconds);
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

// What a run's program writes: the lines of a warm-up run are not shown, and with --versus each line
// says whose it is ("versus: Result:  8.5").
bool RunLinesShown = true;
std::string RunLinePrefix;

void print_run(const std::string& text) {
  if (!RunLinesShown || text.empty()) return;
  if (RunLinePrefix.empty()) return print_out(text);
  std::string labelled;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t stop = end == std::string::npos ? text.size() : end + 1;
    labelled += RunLinePrefix + text.substr(start, stop - start);
    start = stop;
  }
  print_out(labelled);
}

// ---- The window ---------------------------------------------------------------------------------
// Which process made a window: the server's own answer (X-Resource) where it has one, which no
// client can fake, else the _NET_WM_PID the window library set.
struct Owners {
  bool server_knows = false;  // the server has the X-Resource extension, version 1.2 or later
  Atom net_wm_pid = 0;
};
Owners WindowOwners;

void owners_init(Display* d) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  WindowOwners.server_knows = XResQueryExtension(d, &event_base, &error_base) &&
                              XResQueryVersion(d, &major, &minor) &&
                              (major > 1 || (major == 1 && minor >= 2));
  WindowOwners.net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
}

pid_t server_pid_of(Display* d, Window w) {
  if (!WindowOwners.server_knows) return -1;
  XResClientIdSpec client{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(d, 1, &client, &count, &values) != Success) return -1;
  pid_t pid = -1;
  for (long i = 0; i < count; ++i)
    if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&values[i]);
  XResClientIdsDestroy(count, values);
  return pid;
}

pid_t property_pid_of(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = -1;
  if (XGetWindowProperty(d, w, WindowOwners.net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return pid;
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

bool made_by(Display* d, Window w, pid_t pid) {
  const pid_t server_pid = server_pid_of(d, w);
  // A client the server cannot place (one that came over the network) leaves the property.
  if (server_pid > 0) return server_pid == pid;
  return property_pid_of(d, w) == pid;
}

// The program's window under w: named as the program names it and made by process `pid`.
Window find_window(Display* d, Window w, pid_t pid) {
  if (window_named(d, w) && made_by(d, w, pid)) return w;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = find_window(d, children[i], pid);
  if (children) XFree(children);
  return found;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// A press and a release sent to the window itself: no focus or pointer needed, none moved.
void press_key(Display* d, Window w, KeySym keysym) {
  XEvent event{};
  XKeyEvent& key = event.xkey;
  key.display = d;
  key.window = w;
  key.root = DefaultRootWindow(d);
  key.subwindow = None;
  key.time = CurrentTime;
  key.x = key.y = key.x_root = key.y_root = 1;
  key.state = 0;
  key.keycode = XKeysymToKeycode(d, keysym);
  key.same_screen = True;
  key.type = KeyPress;
  XSendEvent(d, w, False, KeyPressMask, &event);
  key.type = KeyRelease;
  XSendEvent(d, w, False, KeyReleaseMask, &event);
  XSync(d, False);
}

// ---- What the window shows ---------------------------------------------------------------------
// The window is read as the program drew it (tools/drive/window_capture.h) and judged at each place
// the program may have put its frame (tools/recognition/screens.h): 1:1 first, which is where it is
// unless the user chose full screen.
CaptureSupport Capture;

enum class Shown { Nothing, Title, Result, Prompt, NotViewable };

struct Look {
  Shown shown = Shown::Nothing;
  WindowPicture picture;      // what was read, where a screen was recognised
  FramePlacement placement;
};

// The window's top `rows` text rows, judged by `judge` at each placement until one shows a screen.
template <typename Judge>
Look look(Display* d, const WindowCapture& window, int32_t rows, Judge judge) {
  Look seen;
  const ReadResult first =
      read_window(d, window, WindowArea{0, 0, ScreenWidth, rows * 16}, &seen.picture);
  if (first == ReadResult::not_viewable) seen.shown = Shown::NotViewable;
  if (first != ReadResult::read) return seen;
  for (const FramePlacement& placement :
       frame_placements(seen.picture.window_width, seen.picture.window_height)) {
    if (placement.scaled()) {
      const WindowArea area{placement.x, 0, placement.width,
                            window_rows_for(placement, rows, seen.picture.window_height)};
      if (read_window(d, window, area, &seen.picture) != ReadResult::read) return seen;
    }
    seen.shown = judge(seen.picture, placement);
    if (seen.shown != Shown::Nothing) {
      seen.placement = placement;
      return seen;
    }
  }
  return seen;
}

Shown title_shows(Display* d, const WindowCapture& window) {
  return look(d, window, 8, [](const WindowPicture& picture, const FramePlacement& placement) {
           return shows_title(picture, placement) ? Shown::Title : Shown::Nothing;
         }).shown;
}

// One line for a window the driver cannot see.
std::string not_viewable_reason(Display* d, Window w) {
  int32_t width = 0, height = 0;
  int map_state = IsUnmapped;
  window_state(d, w, &width, &height, &map_state);
  return map_state == IsUnviewable
             ? "the program's window is not viewable (on a workspace or desktop not shown, or its frame is "
               "unmapped), so its screens cannot be seen"
             : "the program's window is not viewable (unmapped: minimised, or on a workspace not shown), "
               "so its screens cannot be seen";
}

// ---- The program --------------------------------------------------------------------------------

// Reads what the child has written so far, waiting up to wait_ms for it; false once its output
// ended.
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

// Reaped here, the child is forgotten by the interruption handler at the same moment: its id may
// be another process's from then on.
bool ended(const Child& child, int* status) { return reap_child(child.pid, status, WNOHANG) == child.pid; }

int finish(Child* child, int code) {
  kill(child->pid, SIGKILL);
  reap_child(child->pid, nullptr, 0);
  close(child->out);
  return code;
}

// The interruption signals stay blocked from the fork until the child is registered, so that one
// arriving in between still stops it.
bool launch(const std::vector<std::string>& program, Child* child) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  const pid_t driver = getpid();
  const sigset_t previous = block_interrupts();
  const pid_t pid = fork();
  if (pid < 0) {
    restore_interrupts(previous);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return false;
  }
  if (pid == 0) {
    reset_interrupts_in_child(previous);
    // The program ends with its driver, whatever ended the driver (a SIGKILL runs no handler): a
    // program waiting for a key would stay on the user's display for ever. A driver that ended
    // before this line is not our parent any more.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != driver) _exit(1);
    dup2(pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : program) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::fprintf(stderr, "%s: cannot start '%s': %s\n", Name, argv[0], std::strerror(errno));
    _exit(127);
  }
  close(pipe_fds[1]);
  cleanup_set_child(pid);
  restore_interrupts(previous);
  child->pid = pid;
  child->out = pipe_fds[0];
  return true;
}

// Where a run stands, as the driver has seen it.
enum class Phase { Window, Title, Loop, Result };
// The screens after the result; Unknown when the window shows neither (covered, resized).
enum class Screen { Unknown, Result, Prompt };

// One run from start to exit. The result line goes to *line (and to standard output); with
// `picture` set, the result screen's pixels go there. Returns the exit code to end with, or 0.
int run_once(Display* d, const DriveOptions& options, std::string* line, Picture* picture) {
  Child child;
  if (!launch(options.program, &child)) {
    say("cannot start the program");
    return 1;
  }
  Phase phase = Phase::Window;
  auto phase_start = Clock::now();
  auto pressed = Clock::now();
  bool ever_pressed = false;
  const auto press_due = [&](int every_ms) { return !ever_pressed || elapsed_ms(pressed) >= every_ms; };
  const auto press = [&](Window w) {
    press_key(d, w, XK_space);
    pressed = Clock::now();
    ever_pressed = true;
  };
  const auto enter = [&](Phase next) {
    phase = next;
    phase_start = Clock::now();
    ever_pressed = false;
  };

  Window window = 0;
  WindowCapture capture;
  // When the window was last seen viewable (or found): one that stays out of view longer than
  // NotShownMs while a screen must be seen ends the run.
  auto viewable_at = Clock::now();
  const auto not_shown = [&](Shown shown) {
    if (shown != Shown::NotViewable) viewable_at = Clock::now();
    return shown == Shown::NotViewable && elapsed_ms(viewable_at) > NotShownMs;
  };
  std::string output;
  bool output_open = true;
  Screen pressed_for = Screen::Unknown;  // the screen the last key went to after the result
  int status = 0;
  for (;;) {
    progress_tick();
    // While the loop runs nothing is due but its result line: wait on the output alone, and look
    // at the window once a second in case its title was hidden when it was last read.
    const int wait = phase == Phase::Loop ? RepeatMs : PollMs;
    if (output_open) output_open = read_output(child.out, &output, wait);
    else usleep(static_cast<useconds_t>(wait) * 1000);
    if (phase < Phase::Result && output.find('\n') != std::string::npos) {
      *line = output.substr(0, output.find('\n'));
      print_run(output.substr(0, output.find('\n') + 1));
      RunProgress.held = true;
      output.erase(0, output.find('\n') + 1);
      enter(Phase::Result);
    }
    if (ended(child, &status)) break;
    if (!output_open && phase < Phase::Result) {
      say("no result line");
      return finish(&child, 1);
    }

    switch (phase) {
      case Phase::Window:
        window = find_window(d, DefaultRootWindow(d), child.pid);
        if (window != 0) {
          std::string why;
          if (!capture_start(d, Capture, window, &capture, &why)) {
            say(why.c_str());
            return finish(&child, 1);
          }
          viewable_at = Clock::now();
          enter(Phase::Title);
        } else if (elapsed_ms(phase_start) > WindowTimeoutMs) {
          say("no window appeared");
          return finish(&child, 1);
        }
        break;
      case Phase::Title:
        if (options.tap) {
          if (elapsed_ms(phase_start) > ResultTimeoutMs) {
            say("no result line");
            return finish(&child, 1);
          }
          if (press_due(TapMs)) press(window);
        } else if (const Shown shown = title_shows(d, capture); shown == Shown::Title) {
          press(window);
          enter(Phase::Loop);
          ever_pressed = true;
        } else if (not_shown(shown)) {
          say(not_viewable_reason(d, window).c_str());
          return finish(&child, 1);
        } else if (elapsed_ms(phase_start) > TitleTimeoutMs) {
          say("the title screen did not show");
          return finish(&child, 1);
        }
        break;
      case Phase::Loop:
        // A title still there a second after its key missed it (pressed before the wait began).
        if (title_shows(d, capture) == Shown::Title) {
          if (elapsed_ms(phase_start) > StartTimeoutMs) {
            say("the benchmark did not start");
            return finish(&child, 1);
          }
          if (press_due(RepeatMs)) press(window);
        } else if (elapsed_ms(phase_start) > ResultTimeoutMs) {
          say("no result line");
          return finish(&child, 1);
        }
        break;
      case Phase::Result: {
        // The result screen waits for a key, then the final prompt does; a key counts only once
        // its wait has begun, which the screen showing it tells. Each screen gets its key as soon
        // as it shows, and another each second it stays.
        if (elapsed_ms(phase_start) > EndTimeoutMs) {
          say("the program did not end");
          return finish(&child, 1);
        }
        const Look seen = look(d, capture, 25, [&](const WindowPicture& p, const FramePlacement& where) {
          if (shows_result(p, where, *line)) return Shown::Result;
          return shows_prompt(p, where, *line) ? Shown::Prompt : Shown::Nothing;
        });
        Screen now = Screen::Unknown;
        if (seen.shown == Shown::Result) now = Screen::Result;
        else if (seen.shown == Shown::Prompt) now = Screen::Prompt;
        if (now == Screen::Result && picture != nullptr && picture->rgb.empty())
          *picture = frame_picture(seen.picture, seen.placement);
        // Without its picture the run can still end: unrecognised, the screens get their keys
        // blind below, and the picture is missed; out of view, it cannot be taken at all.
        if (not_shown(seen.shown) && picture != nullptr && picture->rgb.empty()) {
          say(not_viewable_reason(d, window).c_str());
          return finish(&child, 1);
        }
        if (options.tap) {
          // The display-less variant shows nothing until its prompt.
          if (press_due(TapMs)) press(window);
          break;
        }
        if (now == Screen::Unknown && elapsed_ms(phase_start) < BlindAfterMs) break;
        if (now != pressed_for || press_due(RepeatMs)) {
          press(window);
          pressed_for = now;
        }
        break;
      }
    }
  }
  // What the program wrote last, up to the end of its output.
  std::string rest = output;
  for (int i = 0; i < 20 && output_open && (output_open = read_output(child.out, &rest, 50)); ++i) {}
  close(child.out);
  if (phase == Phase::Window) {
    print_run(rest);
    say("the program ended before its window appeared");
    return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
  }
  if (phase < Phase::Result) {
    // The result line may have come with the end.
    const size_t newline = rest.find('\n');
    if (newline == std::string::npos) {
      print_run(rest);
      say("no result line");
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      return code != 0 ? code : 1;
    }
    *line = rest.substr(0, newline);
  }
  print_run(rest);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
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

// One program of the sitting and what its runs gave.
struct Side {
  DriveOptions options;        // the sitting's options with this side's program
  std::string role;            // "reference" or "versus"
  std::string report;          // its window's report file
  bool reported = false;       // its first run has been, and the report read
  GlContextInfo gl;
  RecordDetails details;
  std::vector<RunRecord> runs;
  std::vector<double> seconds;
  Picture picture;             // the last measured run's result screen, when one is asked for
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 1 && argv[0][0] != '\0') Name = argv[0];
  DriveOptions options;
  std::string error;
  if (!parse_drive_options(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    std::fprintf(stderr, "%s: %s\n", Name, error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(drive_help(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  if (options.version) {
    std::printf("%s (Quorvane tools) commit %s%s, record format %d\n", Name,
                BuiltFrom.commit != nullptr ? BuiltFrom.commit : "unknown", BuiltFrom.dirty == 1 ? " (dirty)" : "",
                RecordVersion);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  std::vector<std::string> notes;
  for (const std::string* path : {&options.json_path, &options.json_versus_path, &options.screenshot_path,
                                  &options.csv_path}) {
    std::string note;
    if (!path->empty() && !check_output_path(*path, &error, &note)) {
      std::fprintf(stderr, "%s: %s\n", Name, error.c_str());
      return 2;
    }
    if (!note.empty()) notes.push_back(note);
  }
  // What a driver killed outright left behind: its process is gone, so its folder goes.
  sweep_driver_folders(temporary_parent());
  if (options.check_only) return 0;
  install_interrupt_handlers(Name);
  for (const std::string& note : notes) warn(note + "; writing there");
  if (options.json_path == "-") ResultStream = stderr;
  const bool versus = !options.versus.empty();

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
  // A display whose pixels the driver cannot judge would only fail at the title, 30 s later.
  if (!display_readable(d, &error)) {
    say(error.c_str());
    return 1;
  }
  Capture = capture_support(d);
  RecordDetails common = read_record_details(options.program);
  common.screen = read_screen_details(d);
  const char* server = std::getenv("QV_DRIVE_DISPLAY_SERVER");  // tools/run says "private"
  common.display_server = server != nullptr && std::strcmp(server, "private") == 0 ? "private" : "user";
  common.warmup_runs = options.warmup;
  common.tag = options.tag;
  const char* by_default = std::getenv("QV_DRIVE_STORE_BY_DEFAULT");  // tools/run says "1"
  const std::string store = options.no_store ? ""
                            : !options.store.empty() ? options.store
                            : by_default != nullptr && std::strcmp(by_default, "1") == 0 ? default_store_spec()
                                                                                         : "";
  XSetErrorHandler(ignore_errors);
  owners_init(d);
  RunProgress.on = isatty(STDERR_FILENO) != 0;
  const auto end_with = [&](int code) {
    cleanup_now();
    return code;
  };

  // The sides: the program, and with --versus the second one with the same arguments.
  std::vector<Side> sides(versus ? 2 : 1);
  sides[0].options = options;
  sides[0].role = "reference";
  sides[0].details = common;
  if (versus) {
    sides[1].options = options;
    sides[1].options.program[0] = options.versus;
    sides[1].role = "versus";
    sides[1].details = common;
    sides[1].details.program = sides[1].options.program;
    sides[1].details.series_id = new_series_id();
    for (int s = 0; s < 2; ++s) {
      VersusDetails& v = sides[s].details.versus;
      v.on = true;
      v.reference = s == 0;
      v.other_program = sides[1 - s].options.program;
      v.other_series_id = sides[1 - s].details.series_id;
    }
  }
  // Each program's first window reports what OpenGL it got and its build, through a file in a
  // folder of ours.
  {
    std::string ignored;
    const std::string folder = make_driver_folder(temporary_parent(), &ignored);
    if (!folder.empty()) {
      cleanup_add_folder(folder);
      for (Side& side : sides) {
        side.report = folder + "/opengl-" + side.role;
        cleanup_add_file(side.report);
      }
    }
  }

  // The check before the runs: it reads, and changes nothing.
  MachineState state;
  state.governors = governors_in(SysRoot);
  state.power_source = common.power_source;
  state.compositor = common.screen.compositor;
  state.monitors = common.screen.monitors;
  state.load = read_loadavg();
  state.cores = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  common.load_before = state.load;
  std::vector<std::string> sitting_warnings = checks_before_runs(state);
  for (const std::string& warning : sitting_warnings) warn(warning);
  for (Side& side : sides) side.details.load_before = state.load;

  const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  int32_t position = 0;  // measured runs so far, both sides
  // One run of a side; a warm-up's result is not kept. Returns the exit code to end with, or 0.
  const auto run_side = [&](Side& side, bool warmup, int32_t number, int32_t of) -> int {
    const std::string whose = versus ? side.role + " " : "";
    const std::string which = (warmup ? whose + "warm-up " : whose + "run ") + std::to_string(number);
    const std::string what = which + " of " + std::to_string(of);
    progress_start(what);
    cleanup_set_during(" during " + what);
    RunLinesShown = !warmup;
    RunLinePrefix = versus ? side.role + ": " : "";
    // The first run of each program reports its OpenGL context and its build.
    if (!side.reported && !side.report.empty()) setenv("QV_GL_INFO_FILE", side.report.c_str(), 1);
    else unsetenv("QV_GL_INFO_FILE");
    const bool picture_wanted = !warmup && &side == &sides[0] && !options.screenshot_path.empty();
    Picture picture;
    RunRecord record;
    copy_watch_start();
    const int64_t throttled_before = throttle_count_in(SysRoot);
    const NoiseSample before = take_noise_sample();
    const int code = run_once(d, side.options, &record.line, picture_wanted ? &picture : nullptr);
    const NoiseSample after = take_noise_sample();
    const int64_t throttled_after = throttle_count_in(SysRoot);
    const std::vector<OtherCopy> copies = copy_watch_stop();
    cleanup_set_child(-1);
    if (code != 0) return code;
    if (ResultStreamError != 0) {
      say(("cannot write the result of " + which + ": " + std::strerror(ResultStreamError)).c_str());
      return 1;
    }
    if (!parse_result_line(record.line, &record.seconds)) {
      say(("not a result line: '" + record.line + "'").c_str());
      return 1;
    }
    if (!side.reported) {
      side.reported = true;
      side.gl = parse_gl_info(read_whole_file(side.report));
      const std::string vsync = swap_interval_warning(side.gl.swap_interval);
      if (!vsync.empty()) {
        const std::string line = versus ? side.role + " program: " + vsync : vsync;
        warn(line);
        sitting_warnings.push_back(line);
      }
    }
    if (warmup) return 0;
    RunNoise noise = run_noise(before, after, ticks_per_second);
    noise.other_programs = copies;
    noise.throttle_events =
        throttled_before >= 0 && throttled_after >= throttled_before ? throttled_after - throttled_before : -1;
    side.details.noise.push_back(noise);
    side.details.positions.push_back(++position);
    side.seconds.push_back(record.seconds);
    side.runs.push_back(record);
    if (picture_wanted) side.picture = std::move(picture);
    return 0;
  };

  // The verdict of the second program against the first, while there are two.
  Comparison verdict;
  const auto judge = [&] {
    verdict = compare_series(sides[0].seconds, sides[1].seconds, options.threshold_percent);
  };
  const auto times_judgeable = [&] {
    for (const Side& side : sides)
      for (const double t : side.seconds)
        if (!(t > 0) || !std::isfinite(t)) return false;
    return true;
  };

  // Warm-ups, then the measured runs; with two programs in pairs, ABBA.
  const int32_t warmup_pairs = options.warmup;
  for (int32_t pair = 0; pair < warmup_pairs; ++pair) {
    for (const int32_t s : versus ? pair_order(pair) : std::vector<int32_t>{0}) {
      if (const int code = run_side(sides[s], true, pair + 1, options.warmup)) return end_with(code);
    }
  }
  int32_t planned = options.runs;
  for (int32_t pair = 0; pair < planned; ++pair) {
    for (const int32_t s : versus ? pair_order(pair) : std::vector<int32_t>{0}) {
      if (const int code = run_side(sides[s], false, pair + 1, planned)) return end_with(code);
    }
    // --until-decided: one more pair while the verdict cannot decide and runs are left.
    if (versus && pair + 1 == planned && options.until_decided > planned && times_judgeable()) {
      judge();
      const bool decided = verdict.verdict != Verdict::inconclusive && verdict.verdict != Verdict::too_few_runs;
      if (wants_more_runs(decided, planned, options.until_decided)) ++planned;
    }
  }
  RunLinesShown = true;
  RunLinePrefix.clear();
  unsetenv("QV_GL_INFO_FILE");
  progress_clear();
  cleanup_set_during("");

  // The warnings: the check's at once (above), the runs' now, each kind once.
  bool noise_warned = !sitting_warnings.empty();
  for (Side& side : sides) {
    const RunSummary summary = summarise(side.seconds);
    std::vector<std::string> lines = noise_warnings(side.details.noise, summary);
    std::vector<std::string> grouped = noise_warnings_summary(side.details.noise, summary);
    noise_warned = noise_warned || !lines.empty();
    for (const std::string& line : grouped) warn(versus ? side.role + " program: " + line : line);
    side.details.warnings = sitting_warnings;
    side.details.warnings.insert(side.details.warnings.end(), lines.begin(), lines.end());
    side.details.warnings_summary = sitting_warnings;
    for (const std::string& line : grouped)
      side.details.warnings_summary.push_back(versus ? side.role + " program: " + line : line);
  }
  if (options.summary) {
    for (const Side& side : sides)
      print_out((versus ? side.role + ": " : "") + summary_line(summarise(side.seconds)) + "\n");
  }
  bool slower = false;
  if (versus) {
    if (times_judgeable()) {
      judge();
      slower = is_regression(verdict);
      print_out("Verdict: " + verdict_sentence(verdict, options.versus) + "\n");
    } else {
      print_out("Verdict: cannot judge: a run's time is not above 0 s\n");
    }
  }
  if (ResultStreamError != 0) {
    say((std::string("cannot write the summary: ") + std::strerror(ResultStreamError)).c_str());
    return end_with(1);
  }

  // Every file is made whole before any is put in place.
  std::vector<OutputBytes> outputs;
  const MachineInfo machine = read_machine_info();
  const char* display = std::getenv("DISPLAY");
  const std::string paths[2] = {options.json_path, options.json_versus_path};
  std::vector<std::string> records(sides.size());
  for (size_t s = 0; s < sides.size(); ++s) {
    if (paths[s].empty() && store.empty()) continue;
    const Record record{sides[s].runs, summarise(sides[s].seconds), machine, sides[s].gl,
                        display != nullptr ? display : "", sides[s].details};
    records[s] = record_json(record);
    if (!paths[s].empty()) outputs.push_back({paths[s], records[s]});
  }
  if (!options.screenshot_path.empty()) {
    const Picture& picture = sides[0].picture;
    std::string bytes;
    if (picture.rgb.empty()) {
      say(("the last run's result screen was not recognised: no picture for '" + options.screenshot_path +
           "', and no file was written").c_str());
      return end_with(1);
    }
    if (!png_bytes(picture.width, picture.height, picture.rgb, &bytes)) {
      say(("no picture to write to '" + options.screenshot_path + "'").c_str());
      return end_with(1);
    }
    outputs.push_back({options.screenshot_path, bytes});
  }
  if (!options.csv_path.empty()) {
    std::vector<TableRow> rows;
    for (const Side& side : sides) {
      for (size_t i = 0; i < side.runs.size(); ++i) {
        rows.push_back({side.options.program[0], side.role, side.details.positions[i], static_cast<int32_t>(i + 1),
                        side.runs[i].seconds, side.details.noise[i]});
      }
    }
    std::sort(rows.begin(), rows.end(), [](const TableRow& a, const TableRow& b) { return a.position < b.position; });
    outputs.push_back({options.csv_path, runs_csv(rows)});
  }
  const bool written = write_outputs(outputs, &error);
  if (!written) say(error.c_str());
  // Last: a store that fails loses nothing the user already has, the lines and the files.
  bool stored = true;
  if (!store.empty()) {
    StoreHandle opened = open_store(store, StoreAccess::create, &error);
    stored = opened != nullptr;
    for (size_t s = 0; stored && s < sides.size(); ++s) {
      Appended appended;
      stored = append_record_text(opened.get(), records[s], &appended, &error);
    }
    if (!stored) say(((versus ? "the series were not stored: " : "the series was not stored: ") + error).c_str());
  }
  if (!written || !stored) return end_with(1);
  return end_with(sitting_exit_code(options.fail_on_noise, noise_warned, options.fail_on_regression, slower));
}
