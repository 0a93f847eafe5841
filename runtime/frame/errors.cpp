// The statement frame: recording errors, reporting them after the statement, the critical errors
// that end the process, the message and alert boxes, and the parking of the program thread.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/message_box.h"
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
  {257, "Critical Error #1", "Out of memory"},
  {502, "Critical Error #2", "Out of memory"},
  {503, "Critical Error #3", "Out of memory"},
  {504, "Critical Error #4", "Out of memory"},
  {505, "Critical Error #5", "Out of memory"},
  {506, "Critical Error #6", "Out of memory"},
  {507, "Critical Error #7", "Out of memory"},
  {508, "Critical Error #8", "Out of memory"},
  {509, "Critical Error #9", "Out of memory"},
  {510, "Critical Error #10", "Out of memory"},
  {511, "Critical Error #11", "Out of memory"},
  {512, "Critical Error #12", "Out of memory"},
  {513, "Critical Error #13", "Out of memory"},
  {514, "Critical Error #14", "Out of memory"},
  {515, "Critical Error #15", "Out of memory"},
  {516, "Critical Error #16", "Out of memory"},
  {517, "Critical Error #17", "Out of memory"},
  {518, "Critical Error #18", "Out of memory"},
  {11, "Critical Error", "Division by zero"},
  {256, "Critical Error", "Out of stack space"},
  {259, "Critical Error", "Cannot find dynamic library file"},
  {260, "Critical Error", "Sub/Function does not exist in dynamic library"},
  {261, "Critical Error", "Sub/Function does not exist in dynamic library"},
  {262, "Critical Error", "Function unavailable in VAPRO"},
  {263, "Critical Error", "Paths/Filename illegal in VAPRO"},
  {270, "Critical Error", "Hardware drawing command called outside of the drawing routine"},
  {271, "Critical Error", "Program end called within the drawing routine"},
};

struct ErrorMessage {
  uint32_t code;
  const char* message;
};

constexpr ErrorMessage MessageTable[] = {
  {1, "NEXT without FOR"},
  {2, "Syntax error"},
  {3, "RETURN without GOSUB"},
  {4, "Out of DATA"},
  {5, "Illegal function call"},
  {6, "Overflow"},
  {7, "Out of memory"},
  {8, "Label not defined"},
  {9, "Subscript out of range"},
  {10, "Duplicate definition"},
  {12, "Illegal in direct mode"},
  {13, "Type mismatch"},
  {14, "Out of string space"},
  {16, "String formula too complex"},
  {17, "Cannot continue"},
  {18, "Function not defined"},
  {19, "No RESUME"},
  {20, "RESUME without error"},
  {24, "Device timeout"},
  {25, "Device fault"},
  {26, "FOR without NEXT"},
  {27, "Out of paper"},
  {29, "WHILE without WEND"},
  {30, "WEND without WHILE"},
  {33, "Duplicate label"},
  {35, "Subprogram not defined"},
  {37, "Argument-count mismatch"},
  {38, "Array not defined"},
  {40, "Variable required"},
  {50, "FIELD overflow"},
  {51, "Internal error"},
  {52, "Bad file name or number"},
  {53, "File not found"},
  {54, "Bad file mode"},
  {55, "File already open"},
  {56, "FIELD statement active"},
  {57, "Device I/O error"},
  {58, "File already exists"},
  {59, "Bad record length"},
  {61, "Disk full"},
  {62, "Input past end of file"},
  {63, "Bad record number"},
  {64, "Bad file name"},
  {67, "Too many files"},
  {68, "Device unavailable"},
  {69, "Communication-buffer overflow"},
  {70, "Permission denied"},
  {71, "Disk not ready"},
  {72, "Disk-media error"},
  {73, "Feature unavailable"},
  {74, "Rename across disks"},
  {75, "Path/File access error"},
  {76, "Path not found"},
  {258, "Invalid handle"},
  {300, "Memory region out of range"},
  {301, "Invalid size"},
  {302, "Source memory region out of range"},
  {303, "Destination memory region out of range"},
  {304, "Source and destination memory regions out of range"},
  {305, "Source memory has been freed"},
  {306, "Destination memory has been freed"},
  {307, "Memory already freed"},
  {308, "Memory has been freed"},
  {309, "Memory not initialized"},
  {310, "Source memory not initialized"},
  {311, "Destination memory not initialized"},
  {312, "Source and destination memory not initialized"},
  {313, "Source and destination memory have been freed"},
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

void end_process(int32_t code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void frame_init() {
  EventFlag.store(0, std::memory_order_relaxed);
  PendingError.store(0, std::memory_order_relaxed);
  RetryFlag.store(0, std::memory_order_relaxed);
  PauseState.store(0, std::memory_order_relaxed);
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
  if (code <= 0) code = 5;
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
  while (PauseState.load(std::memory_order_relaxed) != 0 ||
         StopRequested.load(std::memory_order_relaxed) != 0) {
    if (StopRequested.load(std::memory_order_relaxed) != 0) park_program_thread();
    sleep_ms(10);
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
  const bool memory_block = code >= 300 && code <= 313;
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
    park_program_thread();
  }
  PendingError.store(0, std::memory_order_relaxed);
}

void fpe_handler(int) { raise_error(11); }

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
  while (StopRequested.load(std::memory_order_relaxed) == 0) sleep_ms(16);
  for (;;) sleep_ms(16);  // the exit path ends the process around this thread
}
