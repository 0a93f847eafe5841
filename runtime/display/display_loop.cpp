// MainLoopThread: the paced loop behind the display. Every pass sleeps 16 ms; odd passes refresh
// the frame (about 30 frames a second), even passes mirror the lock keys. The loop is also the
// only way the process ends normally: it notices ProgramEnded or CloseRequest and runs the
// shut-down handshake.

#include "runtime/display/display.h"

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

void MainLoopThread() {
  int32_t refresh_phase = 0;
  for (;;) {
    if (CloseRequest.load(std::memory_order_relaxed) != 0) break;
    update_bios_tick_count();
    // One sleep a pass: every wake-up of a thread costs the processor, on virtual machines most.
    sleep_ms(16);
    // main_loop_pass repeats the close check and the tick update; both are cheap and idempotent,
    // and keeping the pass whole lets tests drive it without the sleep.
    if (!main_loop_pass(&refresh_phase)) return;
  }
  display_exit_path();
}
