// MainLoopThread: the paced loop behind the display. Every pass sleeps 16 ms; odd passes refresh
// the frame (about 30 frames a second), even passes mirror the lock keys. The loop is also the
// only way the process ends normally: it notices ProgramEnded or CloseRequest and runs the
// shut-down handshake.

#include "runtime/display/display.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/os.h"
#include "runtime/frame/frame.h"
#include "runtime/input/keyboard.h"
#include "runtime/screen/screen.h"
#include "runtime/services/clock.h"
#include "runtime/services/low_memory.h"

// Readers (byte peeks of the program) may see a partly updated value; each byte is stored alone
// and atomically so that such a read is merely stale, never undefined.
void update_bios_tick_count() {
  const uint32_t ms = milliseconds_since_midnight();
  uint32_t ticks = static_cast<uint32_t>(static_cast<double>(ms) * 0.0182);
  for (int i = 0; i < 3; ++i) {
    std::atomic_ref<uint8_t>(LowMemory[TickCounterOffset + i])
        .store(static_cast<uint8_t>(ticks >> (8 * i)), std::memory_order_relaxed);
  }
}

uint32_t bios_tick_count() {
  uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    value |= uint32_t{std::atomic_ref<uint8_t>(LowMemory[TickCounterOffset + i])
                          .load(std::memory_order_relaxed)}
             << (8 * i);
  }
  return value;
}

void display_exit_path() {
  StopRequested.store(1, std::memory_order_release);
  EventFlag.store(1, std::memory_order_release);
  wake_event_timer();  // it may be asleep with no timer armed
  wake_program_thread();  // and the program thread waiting for a key
  while (ThreadsFinished.load(std::memory_order_acquire) != 3) sleep_ms(16);
  // No file is ever opened by this system, so there is nothing to close before leaving.
  DisplayExitHook(ExitCode);
}

bool main_loop_pass(int32_t* refresh_phase) {
  if (CloseRequest.load(std::memory_order_relaxed) != 0) {
    display_exit_path();
    return false;
  }
  update_bios_tick_count();
  if (ProgramEnded.load(std::memory_order_relaxed) != 0) {
    display_exit_path();
    return false;
  }
  *refresh_phase ^= 1;
  if (*refresh_phase == 1) {
    if (AutoDisplay.load(std::memory_order_relaxed) != 0) display_refresh();
    ++RefreshCount;
  } else {
    sync_lock_keys();
  }
  return true;
}

void count_slept_passes(int64_t slept_ms, int32_t* refresh_phase, int64_t* carry_ms) {
  const int64_t total = slept_ms + *carry_ms;
  const int64_t passes = total / DisplayPassMs;
  *carry_ms = total - passes * DisplayPassMs;
  // The pass about to run is one of them.
  for (int64_t pass = 1; pass < passes; ++pass) {
    *refresh_phase ^= 1;
    if (*refresh_phase == 1) ++RefreshCount;
  }
}

int64_t idle_sleep_ms(int32_t refresh_phase) {
  // The sleep always ends on a refresh's pass: refreshes come every second pass, the next one
  // pass away when the last pass mirrored the lock keys (phase 0), two when it refreshed.
  int64_t longest = DisplayIdleMaxMs / DisplayPassMs;
  if ((longest % 2 == 0) != (refresh_phase == 1)) --longest;
  if (!RefreshShowsPhases) return longest * DisplayPassMs;
  // The last refresh drew with RefreshCount - 1, the next draws with RefreshCount as it is, and
  // the flip comes with the first count whose bit 3 differs from the last one's: k refreshes on.
  const int64_t last = int64_t{RefreshCount} - 1;
  const int64_t k = 8 - (last & 7);
  const int64_t passes = 2 * (k - 1) + (refresh_phase == 1 ? 2 : 1);
  return std::min(passes, longest) * DisplayPassMs;
}

// Whether the loop may sleep past its next pass: the picture stands still and nothing it must
// answer at once is asked. Without reports of the lock keys, the passes ask for them as always.
static bool picture_stands_still() {
  return RefreshFoundNothing && AutoDisplay.load(std::memory_order_relaxed) != 0 &&
         LockKeysFromEvents.load(std::memory_order_relaxed) != 0 &&
         ProgramEnded.load(std::memory_order_relaxed) == 0 &&
         ScreenChangeState.load(std::memory_order_relaxed) == ScreenChangeIdle;
}

void MainLoopThread() {
  int32_t refresh_phase = 0;
  int64_t carry_ms = 0;
  for (;;) {
    if (CloseRequest.load(std::memory_order_relaxed) != 0) break;
    update_bios_tick_count();
    if (picture_stands_still()) {
      const int64_t start = now_milliseconds();
      wait_for_display_wake(static_cast<uint32_t>(idle_sleep_ms(refresh_phase)));
      count_slept_passes(now_milliseconds() - start, &refresh_phase, &carry_ms);
    } else {
      carry_ms = 0;
      // One sleep a pass: every wake-up of a thread costs the processor, on virtual machines most.
      sleep_ms(static_cast<uint32_t>(DisplayPassMs));
    }
    // main_loop_pass repeats the close check and the tick update; both are cheap and idempotent,
    // and keeping the pass whole lets tests drive it without the sleep.
    if (!main_loop_pass(&refresh_phase)) return;
  }
  display_exit_path();
}
