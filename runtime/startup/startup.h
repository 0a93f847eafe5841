// Start-up: the composition root. It prepares every subsystem's tables, wires the calls that
// lower layers make upward (X events, the close request, the seed prompt, the full-screen step),
// starts the program's threads, and owns the end of the program and the hand-over of a chained
// start. The only runtime layer that includes every other one; only program/ sits above it.
//
// Layer 7 of 8 (runtime/startup/).
//
// Threads:
// - The main thread runs process_entry: the start-up steps, then the window's event loop for the
//   rest of the process. It alone calls freeglut and Xlib on freeglut's connection.
// - ProgramThread runs ProgramMain and ends parked (end_program, park_program_thread).
// - EventTimerThread polls TimerTable every millisecond while a timer is armed, and sleeps on
//   EventTimerWake (frame.h) while none is, until StopRequested; it then sets bit 1 of
//   ThreadsFinished and returns. The table is read and changed under EventTimerLock; set_timer
//   changes it from any thread and wakes the poller.
// - MainLoopThread (runtime/display) refreshes the display and ends the process.
//
// Invariants:
// - TimerTable entry 0 is in use with no handler; no entry ever gets a handler in this program.
//   TimerTableChanging is raised around any change of the table, and the poller skips a pass then
//   (a reader that does not take EventTimerLock may meet a table being replaced).
// - CommandLine and StartDirectory are non-temporary strings made before any thread starts.
// - The chained-start hand-over file is only ever the 12-character name "chain" + three letters or
//   digits + ".tmp" in the working directory; nothing else is opened or deleted. It is used only
//   when it is a regular file of the process's own user, and deleted only while the name still
//   refers to the file that was read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

struct StringDescriptor;

// ---- Records ------------------------------------------------------------------------------------
struct TimerRecord {
  uint8_t in_use;
  int32_t handler;       // 0: none
  uint8_t enabled;
  uint8_t pending;
  double interval_seconds;
  double last_fired_seconds;
};

// What the tail of a command line says about a chained start.
enum class ChainedMarker : uint8_t {
  None,      // no marker: not a chained start
  Unsafe,    // the marker's shape, but the name would not be a plain hand-over file name
  Safe,      // the marker, naming a hand-over file in the working directory
};

// The part of the hand-over file the runtime uses.
struct HandOver {
  uint32_t first_word;
  const uint8_t* directory;   // points into the parsed bytes
  uint32_t directory_length;
};

// Why a hand-over file was not used.
enum class HandOverRefusal : uint8_t {
  None,       // read
  Missing,    // no such name
  NotAFile,   // a link, FIFO, socket, device or folder
  NotOurs,    // a regular file of another user
  Unreadable, // the system refused to open it: HandOverFile::open_error says why
};

// A hand-over file as it was read: its bytes and which file it was.
struct HandOverFile {
  uint64_t device;
  uint64_t inode;
  int64_t size;
  timespec changed;             // the inode's change time
  std::vector<uint8_t> bytes;   // at most HandOverReadLimit
  int open_error;               // errno of a refused open (Unreadable), else 0
};

// ---- Constants ----------------------------------------------------------------------------------
constexpr const char ChainMarkerText[] = "(unique-tag:=/@*$+-)chain";
constexpr size_t ChainMarkerLength = sizeof ChainMarkerText - 1;   // 25
constexpr size_t ChainTailLength = 32;                             // marker + 3 + ".tmp"
constexpr size_t HandOverNameLength = 12;
constexpr size_t HandOverReadLimit = 1u << 20;  // bytes read from a hand-over file at most
constexpr size_t ExecutablePathSize = 65536;
constexpr int32_t EventTimerPollMs = 1;

// ---- Process frame globals ----------------------------------------------------------------------
extern TimerRecord* TimerTable;
extern int32_t TimerCount;
extern std::atomic<uint32_t> TimerTableChanging;
extern int ArgumentCount;
extern char** ArgumentVector;
extern std::atomic<uint64_t> TimerPolls;   // passes of EventTimerThread (tests, diagnostics)
extern StringDescriptor* CommandLine;       // the arguments after the program's name
extern StringDescriptor* StartDirectory;    // the working directory the process started in

// ---- Operations ---------------------------------------------------------------------------------
// The process entry: start-up steps 1 to 23. Returns only if the event loop ever ends (0), or with
// 1 when there is no usable display, no OpenGL on it, no descriptor left, or the display mode is
// not possible. Its first steps open closed standard streams on /dev/null and ignore SIGPIPE.
int process_entry(int argc, char** argv);

// Start-up steps that run before any thread exists (1 to 13), without a display; tests call it to
// get a runtime ready for ProgramMain-like code.
void prepare_runtime(int argc, char** argv);

void timer_table_init();
// Any thread: sets TimerTable entry `index` (which must exist) and wakes the poller at once, so a
// timer armed while it sleeps fires on time. A handler of 0 or enabled false disarms the entry.
void set_timer(int32_t index, int32_t handler, bool enabled, double interval_seconds);
void ProgramThread();
void EventTimerThread();

// Program thread: the final prompt, a key, ProgramEnded, then parked. The program's last statement.
[[noreturn]] void end_program();
// Program thread, first statement: reads and removes a chained start's hand-over file and marker.
void resume_chained_start();

// The pure parts of resume_chained_start, for tests and the fuzz target.
// Recognises the marker at the end of text; on Safe writes the zero-terminated file name to name.
ChainedMarker chained_start_marker(const uint8_t* text, size_t length, char name[HandOverNameLength + 1]);
// Reads the fixed part of a hand-over file: a 32-bit word, the directory's length n and n bytes.
// False when the bytes are too short for what they announce or the directory is unusable (empty,
// or holding a zero byte). What follows the directory is not looked at.
bool parse_hand_over(const uint8_t* bytes, size_t size, HandOver* out);
// The length CommandLine keeps once the marker is removed.
size_t length_without_marker(size_t length);
// Reads the hand-over file `name` in the folder open as `directory` (a descriptor), never through a
// link, never blocking, and only a regular file owned by the process's own user.
HandOverRefusal read_hand_over_file(int directory, const char* name, HandOverFile* file);
// Deletes `name` in `directory` only while it is still the file that was read, unchanged (same
// device, inode, size and change time); true if deleted. When the delete itself is refused (a
// read-only folder) its errno goes to *delete_error; it stays 0 when the name holds another file.
bool delete_hand_over_file(int directory, const char* name, const HandOverFile& file,
                           int* delete_error = nullptr);

// The program the ProgramThread runs; the executable sets it to ProgramMain before process_entry,
// so the runtime library does not depend on the program library.
extern void (*ProgramEntry)();
// AutoDisplay as the program starts: 1 in the shipped executable. The display-less benchmark variant
// sets 0 before process_entry, so it measures the program with no refresh until end_program.
extern int32_t AutoDisplayAtStart;
