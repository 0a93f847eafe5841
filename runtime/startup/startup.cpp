// Start-up, the program's threads, the end of the program, and the chained-start hand-over.
//
// The order of start-up matters in three places: the string runtime clears the emulated low
// memory, so everything that lives there (pages, key ring) is made after it; the program thread
// starts before the window exists, so the title and the screen work without one; and the display
// is probed before freeglut, which would end the process itself without a word on a bad display.
#include "runtime/startup/startup.h"

#include <GL/glew.h>
#include <GL/freeglut.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/x11.h"
#include "runtime/display/display.h"
#include "runtime/display/renderer.h"
#include "runtime/display/window.h"
#include "runtime/frame/frame.h"
#include "runtime/input/keyboard.h"
#include "runtime/input/mouse.h"
#include "runtime/screen/screen.h"
#include "runtime/services/clock.h"
#include "runtime/services/strings.h"

// ---- Process frame globals ----------------------------------------------------------------------
TimerRecord* TimerTable = nullptr;
int32_t TimerCount = 0;
std::atomic<uint32_t> TimerTableChanging{0};
int ArgumentCount = 0;
char** ArgumentVector = nullptr;
std::atomic<uint64_t> TimerPolls{0};
void (*ProgramEntry)() = nullptr;
int32_t AutoDisplayAtStart = 1;
StringDescriptor* CommandLine = nullptr;
StringDescriptor* StartDirectory = nullptr;

namespace {

// The process's arguments, for the window library's initialisation inside the probe.
struct {
  int* argc;
  char** argv;
} WindowLibraryArguments{nullptr, nullptr};

void open_window_library() { init_window_library(WindowLibraryArguments.argc, WindowLibraryArguments.argv); }

// How long the window's creation waits at most for the program's first title. The wait ends as
// the title comes, which is the program's first statement: the bound is for a program thread
// that a loaded machine has not run yet (a few milliseconds were not enough at a load of 8 on two
// cores), or a program that names no window, which shows the default name that much later.
constexpr uint32_t FirstTitleWaitMs = 100;

// A non-temporary runtime string holding bytes[0..length).
StringDescriptor* keep_string(const char* bytes, size_t length) {
  StringDescriptor* s = new_string(static_cast<uint32_t>(length), false);
  if (s != nullptr && length != 0 && s->data != nullptr) std::memcpy(s->data, bytes, length);
  return s;
}

void record_start_directory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) {
      buffer[0] = 0;
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  StartDirectory = keep_string(buffer.data(), std::strlen(buffer.data()));
}

// The executable's folder becomes the working directory. Only '/' separates folders here: a
// backslash or a colon is an ordinary character in a Linux file name.
void enter_executable_folder() {
  std::vector<char> path(ExecutablePathSize);
  const size_t length = executable_path(path.data(), path.size());
  if (length == 0) return;
  char* slash = std::strrchr(path.data(), '/');
  if (slash == nullptr) return;
  if (slash == path.data()) slash[1] = 0;  // the root itself
  else *slash = 0;
  if (chdir(path.data()) != 0) {
    // The folder may be gone or unreadable; the program then works from where it started.
  }
}

void build_command_line(int argc, char** argv) {
  std::vector<char> line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.push_back(' ');
    line.insert(line.end(), argv[i], argv[i] + std::strlen(argv[i]));
  }
  CommandLine = keep_string(line.data(), line.size());
}

void leave_with(int code, const char* message) {
  std::fprintf(stderr, "quorvane: %s\n", message);
  end_process(code);
}

void mouse_motion(int x, int y) { mouse_motion_callback(x, y); }

}  // namespace

void timer_table_init() {
  {
    std::lock_guard<std::mutex> guard(EventTimerLock);
    TimerTableChanging.store(1);
    std::free(TimerTable);
    TimerTable = static_cast<TimerRecord*>(std::calloc(1, sizeof(TimerRecord)));
    TimerCount = TimerTable != nullptr ? 1 : 0;
    if (TimerTable != nullptr) TimerTable[0] = TimerRecord{1, 0, 0, 0, 0.0, 0.0};
    TimerTableChanging.store(0);
  }
  wake_event_timer();
}

void set_timer(int32_t index, int32_t handler, bool enabled, double interval_seconds) {
  {
    std::lock_guard<std::mutex> guard(EventTimerLock);
    if (index < 0 || index >= TimerCount) return;
    TimerRecord& timer = TimerTable[index];
    timer.in_use = 1;
    timer.handler = handler;
    timer.enabled = enabled ? 1 : 0;
    timer.pending = 0;
    timer.interval_seconds = interval_seconds;
    timer.last_fired_seconds = static_cast<double>(now_milliseconds()) * 0.001;
  }
  wake_event_timer();
}

void prepare_runtime(int argc, char** argv) {
  frame_init();
  // The renderer's defaults and lists, the frame ring and the window state come first: nothing
  // else may see them half made.
  renderer_init();
  display_init();
  window_init();
  timer_table_init();
  // Strings before the screen: the string runtime clears the emulated low memory the text pages
  // live in.
  strings_init();
  screen_init();
  // Where we started, the executable's folder, and the command line.
  record_start_directory();
  enter_executable_folder();
  ArgumentCount = argc;
  ArgumentVector = argv;
  build_command_line(argc, argv);
  // The clock's base, pinned to the last whole second without waiting for the next.
  clock_init();
  // The key ring, then the lock and modifier keys already down.
  keyboard_init();
  take_startup_key_states();
  // The mouse queue and the two devices.
  mouse_init();
}

int process_entry(int argc, char** argv) {
  // Before anything opens a file or a connection: a closed standard stream would lend its number
  // to the next one, and the program's writes to the stream would go into it.
  if (!fill_closed_standard_streams()) {
    std::fprintf(stderr, "quorvane: a standard stream is closed and /dev/null cannot be opened\n");
    return 1;
  }
  ignore_broken_pipes();
  share_one_heap_under_address_limit();
  // Without a usable display freeglut would end the process from glutInit; say why instead.
  char reason[256];
  if (!x11_init(argc, argv, reason, sizeof reason) || !x11_probe_display(reason, sizeof reason)) {
    std::fprintf(stderr, "quorvane: %s\n", reason);
    return 1;
  }
  prepare_runtime(argc, argv);
  // Before the probe, so that its context is made the way the window's will be.
  x11_rasterise_on_calling_thread();
  prepare_thread_wakes();
  // The probe opens the window library and makes its context on the library's connection: the GL
  // library sets up its screen there once, for the probe and the window. After the runtime's own
  // connection is open, so the probe meets the descriptors the window will meet; before any
  // thread, as the probe changes process-wide settings for its length.
  WindowLibraryArguments = {&argc, argv};
  if (!x11_probe_gl(open_window_library, reason, sizeof reason)) {
    std::fprintf(stderr, "quorvane: %s\n", reason);
    return 1;
  }
  AutoDisplay.store(AutoDisplayAtStart);

  // The program first, so it may run before the window exists; then the timer poller, then the
  // display thread. Each is named after what it runs; the main thread, which runs the window, keeps
  // the process's name, which users and tools look the program up by (pgrep -x, killall, the
  // driver's count of other copies).
  if (!start_thread(ProgramThread, "qv-program") || !start_thread(EventTimerThread, "qv-timer")) {
    leave_with(1, "cannot start the program's threads");
  }
  DisplayExitHook = end_process;
  DisplayThreadStarted.store(1, std::memory_order_release);
  if (!start_thread(MainLoopThread, "qv-display")) leave_with(1, "cannot start the display thread");

  // No depth buffer: the window shows flat layers, and a depth buffer would be one more buffer of
  // the window's size, which a software rasteriser keeps in the program's own memory.
  glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE);
  // No larger than the screen: on a smaller one the frame is shown whole, scaled down.
  const WindowSize initial = window_size_for(640, 400, glutGet(GLUT_SCREEN_WIDTH), glutGet(GLUT_SCREEN_HEIGHT));
  glutInitWindowSize(initial.width, initial.height);
  // Without a window manager nobody places the window: freeglut's "anywhere" becomes -1,-1 and the
  // window's first row and column lie off the screen.
  if (!x11_window_manager_present()) glutInitWindowPosition(0, 0);
  // A window close must never end the loop or the process from inside freeglut; the wire hook
  // takes the close message before freeglut sees it, this only guards the case it could not.
  glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_CONTINUE_EXECUTION);
  if (glutGet(GLUT_DISPLAY_MODE_POSSIBLE) == 0)
    leave_with(1, out_of_descriptors(reason, sizeof reason) ? reason : "the display mode is not possible");

  // The program names the window first of all; before, the window library's initialisation gave
  // it the time to, now done earlier for the probe.
  wait_for_first_title(FirstTitleWaitMs);
  const char* title = take_window_title_for_creation();
  x11_name_next_window(title);
  glutCreateWindow(title);
  WindowCreated.store(1, std::memory_order_release);
  x11_install_hooks();
  // The lock keys' lights are reported as they change; a server without the keyboard extension
  // leaves the display thread asking for them, as it always did.
  if (x11_watch_lock_indicators()) {
    sync_lock_keys();  // a change before the reports began
    LockKeysFromEvents.store(1, std::memory_order_relaxed);
  }

  // A GLEW built for GLX reports "no GLX display" on other contexts after it has loaded
  // the entry points; that is not a failure.
  const GLenum glew = glewInit();
  if (glew != GLEW_OK && glew != GLEW_ERROR_NO_GLX_DISPLAY)
    show_alert(reinterpret_cast<const char*>(glewGetErrorString(glew)));
  if (glewIsSupported("GL_EXT_framebuffer_object")) FramebufferObjectsAvailable.store(1);
  report_gl_context();

  // The callbacks, display and timer first. Keys come through the X key hook (x11_pump_events),
  // which knows the keysym freeglut's key callbacks hide.
  glutDisplayFunc(render_window);
  arm_window_timer(8);
  glutMouseFunc(mouse_button_callback);
  glutMotionFunc(mouse_motion);
  glutPassiveMotionFunc(mouse_motion);
  glutReshapeFunc(window_reshaped);
  glutMouseWheelFunc(mouse_wheel_callback);

  // freeglut's loop, one event batch at a time, so the hooks' records, the raw-motion
  // connection and the title reach the runtime between batches; it sleeps while nothing happens.
  for (;;) {
    // The redisplay timer first, as the window library ran its own timers: their redisplay is
    // drawn in the same batch.
    run_due_window_timer();
    glutMainLoopEvent();
    x11_pump_events();
    apply_window_title();
    keep_window_timer();
    x11_wait_for_events(main_thread_wait_ms());
  }
  return 0;
}

void ProgramThread() {
  if (ProgramEntry != nullptr) ProgramEntry();
  park_program_thread();
}

void EventTimerThread() {
  while (StopRequested.load(std::memory_order_relaxed) == 0) {
    bool armed = false;
    std::unique_lock<std::mutex> lock(EventTimerLock);
    const uint64_t wakeups = EventTimerWakeups;
    if (TimerTableChanging.load(std::memory_order_acquire) == 0) {
      const double now = static_cast<double>(now_milliseconds()) * 0.001;
      for (int32_t i = 0; i < TimerCount; ++i) {
        TimerRecord& timer = TimerTable[i];
        if (!timer.in_use || timer.handler == 0 || !timer.enabled) continue;
        armed = true;
        if (now - timer.last_fired_seconds >= timer.interval_seconds) {
          timer.pending = 1;
          timer.last_fired_seconds = now;
        }
      }
    }
    TimerPolls.fetch_add(1, std::memory_order_relaxed);
    if (armed) {
      lock.unlock();
      sleep_ms(EventTimerPollMs);
      continue;
    }
    // Millisecond polling only matters while a timer can fire. With none armed (this program
    // never arms one) the thread sleeps until the table changes or the process stops: an idle
    // program should cost no wake-ups at all.
    EventTimerWake.wait(lock, [&] {
      return EventTimerWakeups != wakeups || StopRequested.load(std::memory_order_relaxed) != 0;
    });
  }
  ThreadsFinished.fetch_or(2, std::memory_order_release);
}

void end_program() {
  set_dest_image(display_image_handle());
  const ScreenImage* image = dest_image();
  const int32_t rows = image != nullptr ? text_rows(image) : 25;
  set_print_window(rows, rows, 3);
  print_string(SharedEmptyString, 1);
  print_string(new_text_string("Press any key to continue"), 0);

  // Keys typed before the prompt was shown must not answer it.
  const uint32_t mark = temp_mark();
  for (;;) {
    StringDescriptor* key = read_key_text();
    const bool empty = key == nullptr || key->length == 0;
    release_temporaries(mark, 0);
    if (empty) break;
    sleep_ms(0);
  }
  AutoDisplay.store(1, std::memory_order_relaxed);
  for (;;) {
    wait_for_program_wake(KeyWaitMaxMs);
    if (StopRequested.load(std::memory_order_relaxed) != 0) park_program_thread();
    serve_fatal_error();
    StringDescriptor* key = read_key_text();
    const bool empty = key == nullptr || key->length == 0;
    release_temporaries(mark, 0);
    if (!empty) break;
  }
  ProgramEnded.store(1, std::memory_order_release);
  wake_display_thread();
  park_program_thread();
}

// ---- Chained start ------------------------------------------------------------------------------

void resume_chained_start() {
  if (CommandLine == nullptr || CommandLine->length < static_cast<int32_t>(ChainTailLength)) return;
  char name[HandOverNameLength + 1];
  const ChainedMarker marker =
      chained_start_marker(CommandLine->data, static_cast<size_t>(CommandLine->length), name);
  if (marker == ChainedMarker::None) return;

  const char* refused = nullptr;
  if (marker == ChainedMarker::Unsafe) refused = "its name is not a plain file name";
  // The folder stays open, so the file read and the file deleted are looked up in the same one.
  const int folder = marker == ChainedMarker::Safe ? open(".", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  if (marker == ChainedMarker::Safe && folder < 0) refused = "the working folder cannot be opened";
  if (folder >= 0) {
    HandOverFile file;
    HandOver hand_over{};
    switch (read_hand_over_file(folder, name, &file)) {
      case HandOverRefusal::Missing: refused = "it does not exist"; break;
      case HandOverRefusal::NotAFile: refused = "it is not a regular file"; break;
      case HandOverRefusal::NotOurs: refused = "it belongs to another user"; break;
      case HandOverRefusal::Unreadable: refused = std::strerror(file.open_error); break;
      case HandOverRefusal::None:
        if (!parse_hand_over(file.bytes.data(), file.bytes.size(), &hand_over)) refused = "it is malformed";
        break;
    }
    if (refused == nullptr) {
      // The screen state and the closing word that follow belong to the chaining mechanism,
      // which this system does not have: they are read over and dropped.
      std::string directory(reinterpret_cast<const char*>(hand_over.directory), hand_over.directory_length);
      int delete_error = 0;
      if (!delete_hand_over_file(folder, name, file, &delete_error) && delete_error != 0)
        std::fprintf(stderr, "quorvane: the hand-over file '%s' was used but not deleted: %s\n", name,
                     std::strerror(delete_error));
      if (chdir(directory.c_str()) != 0) {
        // The working directory stays as it was.
      }
    }
    close(folder);
  }
  // The program runs on from where it is; the user learns why the hand-over was not taken.
  if (refused != nullptr && marker == ChainedMarker::Safe)
    std::fprintf(stderr, "quorvane: the hand-over file '%s' was not used: %s\n", name, refused);
  else if (refused != nullptr)
    std::fprintf(stderr, "quorvane: the hand-over file was not used: %s\n", refused);

  // The marker leaves the command line whatever became of the file.
  const size_t keep = length_without_marker(static_cast<size_t>(CommandLine->length));
  StringDescriptor* old_line = CommandLine;
  StringDescriptor* shorter = new_string(static_cast<uint32_t>(keep), false);
  if (shorter == nullptr) return;
  if (keep != 0) std::memcpy(shorter->data, old_line->data, keep);  // data re-read after new_string
  CommandLine = shorter;
  free_string(old_line);
}
