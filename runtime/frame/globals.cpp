// The frame's global words, in one place so tests can see and reset them.
#include "runtime/frame/frame.h"

std::atomic<int32_t> EventFlag{0};
std::atomic<uint32_t> PendingError{0};
std::atomic<int32_t> RetryFlag{0};
std::atomic<uint8_t> PauseState{0};
std::atomic<uint32_t> PendingFatalError{0};
int32_t ErrorLine = 0;
int32_t ErrorIncludeLine = 0;
const char* ErrorIncludeFile = nullptr;

std::atomic<uint8_t> StopRequested{0};
std::atomic<uint8_t> ProgramEnded{0};
std::atomic<uint32_t> CloseRequest{0};
std::atomic<uint32_t> ThreadsFinished{0};
std::atomic<int32_t> ExitCode{0};

std::mutex EventTimerLock;
std::condition_variable EventTimerWake;
uint64_t EventTimerWakeups = 0;

// The counter moves on under EventTimerLock so a waiter that checks it under the same lock cannot
// miss this wake; notify_all comes after the guard is released, so a woken thread does not block
// on the lock at once.
void wake_event_timer() {
  {
    std::lock_guard<std::mutex> guard(EventTimerLock);
    ++EventTimerWakeups;
  }
  EventTimerWake.notify_all();
}

MessageBoxFunction MessageBoxHook = nullptr;
