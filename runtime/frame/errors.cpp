// The statement frame: recording errors, reporting them after the statement, the critical errors
// that end the process, the message and alert boxes, and the parking of the program thread.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/message_box.h"
#include "platform/os.h"
#include "platform/x11.h"
#include "runtime/frame/frame.h"

namespace {

struct FatalError {
  int32_t code;
  const char* caption;
  const char* text;
};

// Searched front to back: the allocation failures, raised from any thread, come first.
constexpr FatalError FatalTable[] = {
  {ErrorAllocationFailed, "Critical Error #1", "Out of memory"},
  {ErrorImageTableFull, "Critical Error #2", "Out of memory"},
  {ErrorFreeSlotStackFull, "Critical Error #3", "Out of memory"},
  {ErrorVariableStorageFull, "Critical Error #4", "Out of memory"},
  {ErrorOutOfMemory5, "Critical Error #5", "Out of memory"},
  {ErrorOutOfMemory6, "Critical Error #6", "Out of memory"},
  {ErrorOutOfMemory7, "Critical Error #7", "Out of memory"},
  {ErrorRecycleStackFull, "Critical Error #8", "Out of memory"},
  {ErrorSegmentListFull, "Critical Error #9", "Out of memory"},
  {ErrorMainListFull, "Critical Error #10", "Out of memory"},
  {ErrorTempListFull, "Critical Error #11", "Out of memory"},
  {ErrorMainPoolFull, "Critical Error #12", "Out of memory"},
  {ErrorSegmentFull, "Critical Error #13", "Out of memory"},
  {ErrorSegmentDescriptorsFull, "Critical Error #14", "Out of memory"},
  {ErrorFixedDescriptorsFull, "Critical Error #15", "Out of memory"},
  {ErrorOutOfMemory16, "Critical Error #16", "Out of memory"},
  {ErrorOutOfMemory17, "Critical Error #17", "Out of memory"},
  {ErrorOutOfMemory18, "Critical Error #18", "Out of memory"},
  {ErrorDivisionByZero, "Critical Error", "Division by zero"},
  {ErrorOutOfStackSpace, "Critical Error", "Out of stack space"},
  {ErrorLibraryNotFound, "Critical Error", "Cannot find dynamic library file"},
  {ErrorLibrarySubMissing, "Critical Error", "Sub/Function does not exist in dynamic library"},
  {ErrorLibraryFunctionMissing, "Critical Error", "Sub/Function does not exist in dynamic library"},
  {ErrorRestrictedFunction, "Critical Error", "Function unavailable in VAPRO"},
  {ErrorRestrictedPath, "Critical Error", "Paths/Filename illegal in VAPRO"},
  {ErrorDrawingCommandOutsideRoutine, "Critical Error", "Hardware drawing command called outside of the drawing routine"},
  {ErrorEndInDrawingRoutine, "Critical Error", "Program end called within the drawing routine"},
};

struct ErrorMessage {
  uint32_t code;
  const char* message;
};

constexpr ErrorMessage MessageTable[] = {
  {ErrorNextWithoutFor, "NEXT without FOR"},
  {ErrorSyntax, "Syntax error"},
  {ErrorReturnWithoutGosub, "RETURN without GOSUB"},
  {ErrorOutOfData, "Out of DATA"},
  {ErrorIllegalFunctionCall, "Illegal function call"},
  {ErrorOverflow, "Overflow"},
  {ErrorOutOfMemory, "Out of memory"},
  {ErrorLabelNotDefined, "Label not defined"},
  {ErrorSubscriptOutOfRange, "Subscript out of range"},
  {ErrorDuplicateDefinition, "Duplicate definition"},
  {ErrorIllegalInDirectMode, "Illegal in direct mode"},
  {ErrorTypeMismatch, "Type mismatch"},
  {ErrorOutOfStringSpace, "Out of string space"},
  {ErrorStringFormulaTooComplex, "String formula too complex"},
  {ErrorCannotContinue, "Cannot continue"},
  {ErrorFunctionNotDefined, "Function not defined"},
  {ErrorNoResume, "No RESUME"},
  {ErrorResumeWithoutError, "RESUME without error"},
  {ErrorDeviceTimeout, "Device timeout"},
  {ErrorDeviceFault, "Device fault"},
  {ErrorForWithoutNext, "FOR without NEXT"},
  {ErrorOutOfPaper, "Out of paper"},
  {ErrorWhileWithoutWend, "WHILE without WEND"},
  {ErrorWendWithoutWhile, "WEND without WHILE"},
  {ErrorDuplicateLabel, "Duplicate label"},
  {ErrorSubprogramNotDefined, "Subprogram not defined"},
  {ErrorArgumentCountMismatch, "Argument-count mismatch"},
  {ErrorArrayNotDefined, "Array not defined"},
  {ErrorVariableRequired, "Variable required"},
  {ErrorFieldOverflow, "FIELD overflow"},
  {ErrorInternal, "Internal error"},
  {ErrorBadFileNameOrNumber, "Bad file name or number"},
  {ErrorFileNotFound, "File not found"},
  {ErrorBadFileMode, "Bad file mode"},
  {ErrorFileAlreadyOpen, "File already open"},
  {ErrorFieldStatementActive, "FIELD statement active"},
  {ErrorDeviceIo, "Device I/O error"},
  {ErrorFileAlreadyExists, "File already exists"},
  {ErrorBadRecordLength, "Bad record length"},
  {ErrorDiskFull, "Disk full"},
  {ErrorInputPastEndOfFile, "Input past end of file"},
  {ErrorBadRecordNumber, "Bad record number"},
  {ErrorBadFileName, "Bad file name"},
  {ErrorTooManyFiles, "Too many files"},
  {ErrorDeviceUnavailable, "Device unavailable"},
  {ErrorCommunicationBufferOverflow, "Communication-buffer overflow"},
  {ErrorPermissionDenied, "Permission denied"},
  {ErrorDiskNotReady, "Disk not ready"},
  {ErrorDiskMedia, "Disk-media error"},
  {ErrorFeatureUnavailable, "Feature unavailable"},
  {ErrorRenameAcrossDisks, "Rename across disks"},
  {ErrorPathFileAccess, "Path/File access error"},
  {ErrorPathNotFound, "Path not found"},
  {ErrorInvalidHandle, "Invalid handle"},
  {ErrorRegionOutOfRange, "Memory region out of range"},
  {ErrorInvalidSize, "Invalid size"},
  {ErrorSourceRegionOutOfRange, "Source memory region out of range"},
  {ErrorDestinationRegionOutOfRange, "Destination memory region out of range"},
  {ErrorBothRegionsOutOfRange, "Source and destination memory regions out of range"},
  {ErrorSourceFreed, "Source memory has been freed"},
  {ErrorDestinationFreed, "Destination memory has been freed"},
  {ErrorAlreadyFreed, "Memory already freed"},
  {ErrorRegionFreed, "Memory has been freed"},
  {ErrorNotInitialized, "Memory not initialized"},
  {ErrorSourceNotInitialized, "Source memory not initialized"},
  {ErrorDestinationNotInitialized, "Destination memory not initialized"},
  {ErrorBothNotInitialized, "Source and destination memory not initialized"},
  {ErrorBothFreed, "Source and destination memory have been freed"},
};

const char* error_message(uint32_t code) {
  for (const ErrorMessage& m : MessageTable)
    if (m.code == code) return m.message;
  return "Unprintable error";
}

// Measures, then formats into a buffer of exactly the measured size. A report that cannot be
// built cannot be shown either, so the process ends quietly, as it would after the box.
template <typename... Args>
char* format_exactly(const char* format, Args... args) {
  const int length = std::snprintf(nullptr, 0, format, args...);
  if (length < 0) end_process(0);
  auto* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (!buffer) end_process(0);
  std::snprintf(buffer, static_cast<size_t>(length) + 1, format, args...);
  return buffer;
}

int32_t show_box(const char* text, const char* caption, uint32_t style, unsigned long owner) {
  if (!text) text = "";
  if (!caption) caption = "";
  // One call, one block: a log then shows what the user was asked, even when no box appears.
  std::fprintf(stderr, "== %s ==\n%s\n", caption, text);
  std::fflush(stderr);
  if (MessageBoxFunction hook = MessageBoxHook) return hook(text, caption, style, owner);
  return x11_message_box(text, caption, style, owner);
}


}  // namespace

void frame_init() {
  EventFlag.store(0, std::memory_order_relaxed);
  PendingError.store(0, std::memory_order_relaxed);
  RetryFlag.store(0, std::memory_order_relaxed);
  PauseState.store(0, std::memory_order_relaxed);
  PendingFatalError.store(0, std::memory_order_relaxed);
  ErrorLine = 0;
  ErrorIncludeLine = 0;
  ErrorIncludeFile = nullptr;
  StopRequested.store(0, std::memory_order_relaxed);
  ProgramEnded.store(0, std::memory_order_relaxed);
  CloseRequest.store(0, std::memory_order_relaxed);
  ThreadsFinished.store(0, std::memory_order_relaxed);
  MessageBoxHook = nullptr;
}

int32_t raise_error(int32_t code) {
  for (const FatalError& fatal : FatalTable) {
    if (fatal.code == code) {
      show_message(fatal.text, fatal.caption, BoxOk | BoxSystemModal);
      end_process(0);
    }
  }
  if (code <= 0) code = ErrorIllegalFunctionCall;
  // Errors may be raised on several threads at once; the compare-exchange keeps the first one
  // instead of letting a later store overwrite it. Not a hot path.
  uint32_t first = 0;
  if (!PendingError.compare_exchange_strong(first, static_cast<uint32_t>(code),
                                            std::memory_order_relaxed))
    return static_cast<int32_t>(first);
  // Release: whoever sees the flag also sees the code.
  EventFlag.store(1, std::memory_order_release);
  return code;
}

void handle_event(int32_t line, int32_t include_line, const char* include_file) {
  EventFlag.exchange(0, std::memory_order_acquire);
  RetryFlag.store(0, std::memory_order_relaxed);
  serve_fatal_error();  // fatal: not held back by a pause
  while (PauseState.load(std::memory_order_relaxed) != 0 ||
         StopRequested.load(std::memory_order_relaxed) != 0) {
    if (StopRequested.load(std::memory_order_relaxed) != 0) park_program_thread();
    sleep_ms(10);
    serve_fatal_error();
  }
  if (PendingError.load(std::memory_order_acquire) != 0) {
    ErrorLine = line;
    ErrorIncludeLine = include_line;
    ErrorIncludeFile = include_file;
    report_error();
  }
  // The event dispatch would run here; the program defines no timer, key or device handlers.
}

void report_error() {
  const uint32_t code = PendingError.load(std::memory_order_acquire);
  const bool memory_block = code >= ErrorRegionOutOfRange && code <= ErrorBothFreed;
  unsigned line = static_cast<unsigned>(ErrorLine);
  const char* module = "main module";
  if (ErrorIncludeLine != 0) {
    line = static_cast<unsigned>(ErrorIncludeLine);
    module = ErrorIncludeFile ? ErrorIncludeFile : "";
  }
  char* text = format_exactly("Line: %u (in %s)\n%s%s", line, module, error_message(code),
                              memory_block ? "" : "\nContinue?");
  char* caption =
      format_exactly("%s%u", memory_block ? "Critical Error #" : "Unhandled Error #", code);

  if (memory_block) {
    show_message(text, caption, BoxOk);
    end_process(0);
  }
  const int32_t answer = show_message(text, caption, BoxYesNo | BoxSystemModal);
  std::free(text);
  std::free(caption);
  if (answer == BoxAnswerNo) {
    ProgramEnded.store(1, std::memory_order_relaxed);
    wake_display_thread();
    park_program_thread();
  }
  PendingError.store(0, std::memory_order_relaxed);
}

void fpe_handler(int, siginfo_t* info, void*) {
  // A positive code is the kernel's report of the instruction that faulted: returning would run it
  // again for ever, so the box has to be shown here. Anything else was sent (kill, raise) and may
  // have interrupted this thread anywhere, inside malloc or an X call, where a box could deadlock:
  // leave the code for the program thread. Both stores are lock-free, so safe in a handler.
  if (info != nullptr && info->si_code > 0) {
    raise_error(ErrorDivisionByZero);  // shows the box and ends the process
    return;
  }
  uint32_t none = 0;
  PendingFatalError.compare_exchange_strong(none, ErrorDivisionByZero, std::memory_order_release);
  EventFlag.store(1, std::memory_order_release);
  wake_program_thread();  // it may be waiting for a key
}

void install_fpe_handler() {
  struct sigaction action = {};
  action.sa_sigaction = fpe_handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGFPE, &action, nullptr);
}

void serve_fatal_error() {
  const uint32_t code = PendingFatalError.load(std::memory_order_acquire);
  if (code != 0) raise_error(static_cast<int32_t>(code));
}

int32_t show_message(const char* text, const char* caption, uint32_t style) {
  return show_box(text, caption, style, WindowOwner.load(std::memory_order_relaxed));
}

void show_alert(const char* text) { show_box(text, "Alert", BoxOk, 0); }

void show_alert_number(int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  show_alert(text);
}

void park_program_thread() {
  ThreadsFinished.fetch_or(1, std::memory_order_release);
  while (StopRequested.load(std::memory_order_relaxed) == 0) {
    serve_fatal_error();
    sleep_ms(16);
  }
  for (;;) sleep_ms(16);  // the exit path ends the process around this thread
}
