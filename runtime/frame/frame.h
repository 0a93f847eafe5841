// Run-time frame: the error core every layer above the platform reports through. The statement
// frame (raise_error, the first error of a statement held for handle_event, the message and alert
// boxes) and the process frame's flags that every thread polls (stop, end, close, pause).
//
// Layer 2 of 8 (runtime/frame/): includes platform/ only. Start-up, the program's threads and
// the end of the program are the composition root's (runtime/startup/startup.h).
//
// Threads: raise_error and the boxes may be called from any thread; handle_event, report_error
// and park_program_thread run on ProgramThread. fpe_handler runs in a signal handler on whichever
// thread the signal lands.
//
// Invariants:
// - Runtime operations never throw. A failure calls raise_error(code) and returns at once; the
//   first error of a statement is held in PendingError until handle_event reports it.
// - Every flag below that another thread writes is a std::atomic. Pollers load relaxed; a flag
//   that hands data over (none here) would use release/acquire.
// - Fatal codes never reach PendingError: raise_error shows their box and ends the process.
// - A box is never shown from inside a signal handler that may have interrupted anything: a sent
//   arithmetic signal only leaves its code in PendingFatalError, and the program thread shows the
//   box at its next event check or wait (serve_fatal_error). Only a fault of the running
//   instruction, which cannot be resumed, shows its box from the handler, on the faulting thread.
// - raise_error sets PendingError before it raises EventFlag, and only handle_event lowers
//   EventFlag, reporting the error as it does; so between statements the program thread learns
//   of an error through EventFlag alone (the program's drawing lines rely on it).
#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/message_box.h"
#include "platform/os.h"  // end_process

// ---- Error codes ----------------------------------------------------------------------------------
// Every code raise_error is given and every code the message tables know, by name. The numbers are
// what the user sees in the boxes.
enum ErrorCode : int32_t {
  // The classic run-time errors (Unhandled Error #, Continue?).
  ErrorNextWithoutFor = 1,
  ErrorSyntax = 2,
  ErrorReturnWithoutGosub = 3,
  ErrorOutOfData = 4,
  ErrorIllegalFunctionCall = 5,
  ErrorOverflow = 6,
  ErrorOutOfMemory = 7,
  ErrorLabelNotDefined = 8,
  ErrorSubscriptOutOfRange = 9,
  ErrorDuplicateDefinition = 10,
  ErrorDivisionByZero = 11,
  ErrorIllegalInDirectMode = 12,
  ErrorTypeMismatch = 13,
  ErrorOutOfStringSpace = 14,
  ErrorStringFormulaTooComplex = 16,
  ErrorCannotContinue = 17,
  ErrorFunctionNotDefined = 18,
  ErrorNoResume = 19,
  ErrorResumeWithoutError = 20,
  ErrorDeviceTimeout = 24,
  ErrorDeviceFault = 25,
  ErrorForWithoutNext = 26,
  ErrorOutOfPaper = 27,
  ErrorWhileWithoutWend = 29,
  ErrorWendWithoutWhile = 30,
  ErrorDuplicateLabel = 33,
  ErrorSubprogramNotDefined = 35,
  ErrorArgumentCountMismatch = 37,
  ErrorArrayNotDefined = 38,
  ErrorVariableRequired = 40,
  ErrorFieldOverflow = 50,
  ErrorInternal = 51,
  ErrorBadFileNameOrNumber = 52,
  ErrorFileNotFound = 53,
  ErrorBadFileMode = 54,
  ErrorFileAlreadyOpen = 55,
  ErrorFieldStatementActive = 56,
  ErrorDeviceIo = 57,
  ErrorFileAlreadyExists = 58,
  ErrorBadRecordLength = 59,
  ErrorDiskFull = 61,
  ErrorInputPastEndOfFile = 62,
  ErrorBadRecordNumber = 63,
  ErrorBadFileName = 64,
  ErrorTooManyFiles = 67,
  ErrorDeviceUnavailable = 68,
  ErrorCommunicationBufferOverflow = 69,
  ErrorPermissionDenied = 70,
  ErrorDiskNotReady = 71,
  ErrorDiskMedia = 72,
  ErrorFeatureUnavailable = 73,
  ErrorRenameAcrossDisks = 74,
  ErrorPathFileAccess = 75,
  ErrorPathNotFound = 76,
  // Critical errors: a box and the end of the process. 257 and 502..518 are the allocation
  // failures ("Critical Error #1" to "#18"), each named for what could not grow.
  ErrorOutOfStackSpace = 256,
  ErrorAllocationFailed = 257,
  ErrorInvalidHandle = 258,
  ErrorLibraryNotFound = 259,
  ErrorLibrarySubMissing = 260,
  ErrorLibraryFunctionMissing = 261,
  ErrorRestrictedFunction = 262,
  ErrorRestrictedPath = 263,
  ErrorDrawingCommandOutsideRoutine = 270,
  ErrorEndInDrawingRoutine = 271,
  ErrorImageTableFull = 502,
  ErrorFreeSlotStackFull = 503,
  ErrorVariableStorageFull = 504,
  ErrorOutOfMemory5 = 505,
  ErrorOutOfMemory6 = 506,
  ErrorOutOfMemory7 = 507,
  ErrorRecycleStackFull = 508,
  ErrorSegmentListFull = 509,
  ErrorMainListFull = 510,
  ErrorTempListFull = 511,
  ErrorMainPoolFull = 512,
  ErrorSegmentFull = 513,
  ErrorSegmentDescriptorsFull = 514,
  ErrorFixedDescriptorsFull = 515,
  ErrorOutOfMemory16 = 516,
  ErrorOutOfMemory17 = 517,
  ErrorOutOfMemory18 = 518,
  // Memory-region errors: reported like the classic ones but as critical, with no Continue.
  ErrorRegionOutOfRange = 300,
  ErrorInvalidSize = 301,
  ErrorSourceRegionOutOfRange = 302,
  ErrorDestinationRegionOutOfRange = 303,
  ErrorBothRegionsOutOfRange = 304,
  ErrorSourceFreed = 305,
  ErrorDestinationFreed = 306,
  ErrorAlreadyFreed = 307,
  ErrorRegionFreed = 308,
  ErrorNotInitialized = 309,
  ErrorSourceNotInitialized = 310,
  ErrorDestinationNotInitialized = 311,
  ErrorBothNotInitialized = 312,
  ErrorBothFreed = 313,
};

// ---- Optional arguments ---------------------------------------------------------------------------
// Which optional arguments a call was given: bit n stands for the (n+1)-th optional argument, in
// argument order. Call sites name the bits, so set_cursor_position(6, 23, 0, 0, 0, GivenFirst |
// GivenSecond) reads as "row 6 and column 23 given, the cursor's shape left alone". Operations with
// a single optional argument take a bool instead.
using GivenMask = uint32_t;
enum : GivenMask {
  GivenFirst = 1u << 0,
  GivenSecond = 1u << 1,
  GivenThird = 1u << 2,
  GivenFourth = 1u << 3,
  GivenFifth = 1u << 4,
};

// ---- Statement frame and error globals ---------------------------------------------------------
extern std::atomic<int32_t> EventFlag;        // something needs handle_event
extern std::atomic<uint32_t> PendingError;    // first error of the running statement, 0 for none
extern std::atomic<int32_t> RetryFlag;        // always clear when handle_event returns
extern std::atomic<uint8_t> PauseState;       // the Pause key holds the program
extern std::atomic<uint32_t> PendingFatalError;  // a fatal code a signal handler left, 0 for none
extern int32_t ErrorLine;
extern int32_t ErrorIncludeLine;
extern const char* ErrorIncludeFile;

// ---- Process frame globals ----------------------------------------------------------------------
extern std::atomic<uint8_t> StopRequested;    // the process is stopping; waits and handle_event park
extern std::atomic<uint8_t> ProgramEnded;     // the program finished or must stop
extern std::atomic<uint32_t> CloseRequest;    // bit 0: the window's close button
extern std::atomic<uint32_t> ThreadsFinished; // bit 0 program thread parked, bit 1 timer thread ended
extern std::atomic<int32_t> ExitCode;        // 0; 1 once a result could not be delivered

// The event timer's sleep. With no timer armed its thread waits on EventTimerWake instead of
// polling; whatever may give it work (a change of the timer table, a stop) calls
// wake_event_timer, which moves EventTimerWakeups on under EventTimerLock, so a wake that comes
// between the thread's look at the table and its wait is not lost. The timer table itself is read
// and changed under EventTimerLock too.
extern std::mutex EventTimerLock;
extern std::condition_variable EventTimerWake;
extern uint64_t EventTimerWakeups;            // under EventTimerLock
void wake_event_timer();

// Every box goes through this hook when it is set (tests); otherwise through the X11 box. owner is
// the X window the box belongs to, 0 for none. Answers are the BoxAnswer values or BoxCannotShow.
using MessageBoxFunction = int32_t (*)(const char* text, const char* caption, uint32_t style,
                                       unsigned long owner);
extern MessageBoxFunction MessageBoxHook;  // nullptr: the real box

// ---- Statement frame operations ----------------------------------------------------------------
// Resets the statement frame's and the process frame's flags to their start-up values (tests).
void frame_init();
// Records code (an ErrorCode; anything not above 0 is ErrorIllegalFunctionCall) as the statement's
// error unless one is held already; fatal codes show their box and end the process. Returns the
// code now held.
int32_t raise_error(int32_t code);
void handle_event(int32_t line, int32_t include_line, const char* include_file);
void report_error();
// The arithmetic-error signal: a sent signal leaves ErrorDivisionByZero in PendingFatalError and
// raises EventFlag; a real arithmetic fault shows the box and ends the process at once.
void fpe_handler(int signal_number, siginfo_t* info, void* context);
// Installs fpe_handler for SIGFPE.
void install_fpe_handler();
// On the program thread: when a signal handler left a fatal code, shows its box and ends the
// process; otherwise returns.
void serve_fatal_error();
int32_t show_message(const char* text, const char* caption, uint32_t style);
void show_alert(const char* text);
void show_alert_number(int64_t value);

// The statement frame's check after each statement: one relaxed load and a predictable branch.
inline bool event_pending() { return EventFlag.load(std::memory_order_relaxed) != 0; }
inline bool error_pending() { return PendingError.load(std::memory_order_relaxed) != 0; }

// ---- Process frame operations ------------------------------------------------------------------
[[noreturn]] void park_program_thread();
