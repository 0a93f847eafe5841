/*
 * Tracks other copies of the program during one run and the processor time each used.
 * copy_watch_start resets one file-level watch, takes a first look and starts a thread that looks
 * again every CopyWatchMs. copy_watch_stop must follow: it stops and joins that thread, takes a
 * last look and converts ticks to seconds.
 */
#include "tools/noise/copies.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/files/output_file.h"

void copy_watch_see(CopyWatch* watch, const std::vector<ProcessTimes>& seen) {
  for (const ProcessTimes& process : seen) {
    // Skips the driver itself and its direct children, the program it launched.
    if (process.parent == watch->driver || process.pid == watch->driver) continue;
    CopySighting* known = nullptr;
    for (CopySighting& c : watch->copies)
      if (c.pid == process.pid && c.start_ticks == process.start_ticks) known = &c;
    if (known == nullptr) {
      CopySighting sighting;
      sighting.pid = process.pid;
      sighting.start_ticks = process.start_ticks;
      // A copy that started at or after the run's start counts from zero, so all its time falls in
      // the run; an older one counts only beyond what it had used when first seen, e.g. beyond 500
      // ticks if first seen at 500.
      sighting.first_cpu_ticks = process.start_ticks >= watch->run_start_ticks ? 0 : process.cpu_ticks;
      sighting.last_cpu_ticks = process.cpu_ticks;
      watch->copies.push_back(sighting);
    } else if (process.cpu_ticks > known->last_cpu_ticks) {
      known->last_cpu_ticks = process.cpu_ticks;
    }
  }
}

std::vector<OtherCopy> copy_watch_result(const CopyWatch& watch, double ticks_per_second) {
  std::vector<OtherCopy> result;
  for (const CopySighting& c : watch.copies) {
    OtherCopy copy;
    copy.pid = c.pid;
    // A zero or negative tick rate skips the conversion rather than dividing by it.
    if (ticks_per_second > 0)
      copy.cpu_seconds = static_cast<double>(c.last_cpu_ticks - c.first_cpu_ticks) / ticks_per_second;
    result.push_back(copy);
  }
  return result;
}

// ================================================================================================
// The watcher thread
// ================================================================================================

namespace {

struct CopyWatcher {
  CopyWatch watch;
  std::thread thread;
  std::mutex lock;                 // guards stopping with the condition
  std::condition_variable wake;
  std::atomic<bool> stopping{false};
};
CopyWatcher Watcher;

void watch_copies() {
  std::unique_lock<std::mutex> held(Watcher.lock);
  while (!Watcher.stopping.load()) {
    // Wakes after CopyWatchMs or when stop notifies; the check right after the wait ends the loop
    // without another look once stopping is set.
    Watcher.wake.wait_for(held, std::chrono::milliseconds(CopyWatchMs));
    if (Watcher.stopping.load()) break;
    // The lock is released during the /proc look, so copy_watch_stop can set stopping without
    // waiting for a whole scan.
    held.unlock();
    copy_watch_see(&Watcher.watch, program_processes_in(ProcRoot));
    held.lock();
  }
}

}  // namespace

void copy_watch_start() {
  Watcher.watch = CopyWatch{};
  Watcher.watch.run_start_ticks = boot_ticks_now();
  Watcher.watch.driver = getpid();
  // This first look, before the thread exists, records copies already running with their processor
  // time at the run's start.
  copy_watch_see(&Watcher.watch, program_processes_in(ProcRoot));
  Watcher.stopping.store(false);
  // The watcher never takes an interruption: its handler must run on the main thread, which then
  // cannot go on meanwhile (and reap the program the handler stopped).
  const sigset_t previous = block_interrupts();
  Watcher.thread = std::thread(watch_copies);
  restore_interrupts(previous);
}

std::vector<OtherCopy> copy_watch_stop() {
  {
    std::lock_guard<std::mutex> held(Watcher.lock);
    // Setting stopping under the lock means the watcher is either before its check or already
    // waiting, so the notification that follows is not lost.
    Watcher.stopping.store(true);
  }
  Watcher.wake.notify_all();
  if (Watcher.thread.joinable()) Watcher.thread.join();
  // After the join the watch belongs to this thread alone, so the last look needs no lock.
  copy_watch_see(&Watcher.watch, program_processes_in(ProcRoot));
  return copy_watch_result(Watcher.watch, static_cast<double>(sysconf(_SC_CLK_TCK)));
}
