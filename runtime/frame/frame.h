// Run-time frame: the process frame around the benchmark (start-up, threads, shut-down) and the
// statement frame (error trapping and reporting).
//
// Threads: the main thread runs start-up and then the window's event loop; ProgramThread runs
// ProgramMain; MainLoopThread renders frames and runs the exit path; EventTimerThread polls timers.
//
// Invariants:
// - Runtime operations never throw. A failure calls raise_error(code) and returns at once; the
//   first error of a statement is held in PendingError until handle_event reports it.
// - Every flag below that another thread writes is a std::atomic. Pollers load relaxed; a flag
//   that hands data over (none here) would use release/acquire.
// - Fatal codes never reach PendingError: raise_error shows their box and ends the process.
// - raise_error sets PendingError before it raises EventFlag, and only handle_event lowers
//   EventFlag, reporting the error as it does; so between statements the program thread learns
//   of an error through EventFlag alone (the program's drawing lines rely on it).
#pragma once

#include <atomic>
#include <cstdint>

struct StringDescriptor;

// ---- Statement frame and error globals ---------------------------------------------------------
extern std::atomic<int32_t> EventFlag;        // something needs handle_event
extern std::atomic<uint32_t> PendingError;    // first error of the running statement, 0 for none
extern std::atomic<int32_t> RetryFlag;        // always clear when handle_event returns
extern std::atomic<uint8_t> PauseState;       // the Pause key holds the program
extern int32_t ErrorLine;
extern int32_t ErrorIncludeLine;
extern const char* ErrorIncludeFile;
extern std::atomic<unsigned long> WindowOwner;  // X window id of the program window, 0 before it exists

// ---- Process frame globals ----------------------------------------------------------------------
extern std::atomic<uint8_t> StopRequested;    // the process is stopping; waits and handle_event park
extern std::atomic<uint8_t> ProgramEnded;     // the program finished or must stop
extern std::atomic<uint32_t> CloseRequest;    // bit 0: the window's close button
extern std::atomic<uint32_t> ThreadsFinished; // bit 0 program thread parked, bit 1 timer thread ended
extern std::atomic<uint32_t> WindowCreated;
extern std::atomic<uint32_t> FramebufferObjectsAvailable;
extern StringDescriptor* CommandLine;
extern StringDescriptor* StartDirectory;
extern int32_t ExitCode;

// Message-box styles and answers (show_message).
enum : uint32_t {
  BoxOk = 0x0,
  BoxYesNo = 0x4,
  BoxSystemModal = 0x1000,
};
enum : int32_t {
  BoxAnswerOk = 1,
  BoxAnswerYes = 6,
  BoxAnswerNo = 7,
  BoxCannotShow = 0,   // no display, or the box could not be made
};

// Every box goes through this hook when it is set (tests); otherwise through the X11 box. owner is
// the X window the box belongs to, 0 for none. Answers are the BoxAnswer values or BoxCannotShow.
using MessageBoxFunction = int32_t (*)(const char* text, const char* caption, uint32_t style,
                                       unsigned long owner);
extern MessageBoxFunction MessageBoxHook;  // nullptr: the real box

// ---- Statement frame operations ----------------------------------------------------------------
// Resets the statement frame's and the process frame's flags to their start-up values (tests).
void frame_init();
int32_t raise_error(int32_t code);
void handle_event(int32_t line, int32_t include_line, const char* include_file);
void report_error();
void fpe_handler(int signal_number);
int32_t show_message(const char* text, const char* caption, uint32_t style);
void show_alert(const char* text);
void show_alert_number(int64_t value);

// The statement frame's check after each statement: one relaxed load and a predictable branch.
inline bool event_pending() { return EventFlag.load(std::memory_order_relaxed) != 0; }
inline bool error_pending() { return PendingError.load(std::memory_order_relaxed) != 0; }

// ---- Process frame operations ------------------------------------------------------------------
[[noreturn]] void park_program_thread();
// Ends the process at once with `code`, after flushing the standard streams. The process is ended
// from a thread while the main thread may be inside the window library: exit() would run that
// library's clean-up and the static destructors under the other threads' feet (and turn code 0
// into 1), so every end of the process goes through here.
[[noreturn]] void end_process(int32_t code);
[[noreturn]] void end_program();
void resume_chained_start();
