// The operating system side of the platform layer: thread start, millisecond sleeps and the
// executable's path. Every call here may be made from any thread.
//
// Layer 1 of 8 (platform/): includes nothing of the runtime.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The executable's full path (from /proc/self/exe), zero-terminated; returns its length, 0 on
// failure.
size_t executable_path(char* buffer, size_t buffer_size);
// Starts a detached thread running entry, named `name` (cut to its first 15 characters, the most
// the system keeps) before entry runs, so that top -H, perf and /proc/PID/task/TID/comm tell the
// threads apart; false if the system refused.
bool start_thread(void (*entry)(), const char* name);
// Sleeps ms milliseconds; 0 yields the processor once.
// First thing in the process, before any file or connection opens: each of descriptors 0, 1 and 2
// that is closed is opened on /dev/null. A launcher that closed one would otherwise hand its number
// to the next connection, and a write meant for the stream would go into that connection. False
// when /dev/null cannot be opened (the descriptors that could be filled are).
bool fill_closed_standard_streams();
// A write to a pipe nobody reads fails with EPIPE instead of killing the process, so the writer
// can say the output was lost. Once, before any thread starts.
void ignore_broken_pipes();
// True, with a one-line reason (no newline), when the process cannot open one more descriptor
// because it has reached its limit. Asked after an open failed, to tell the cause apart.
bool out_of_descriptors(char* reason, size_t reason_size);
// The process's address space limit (RLIMIT_AS, `ulimit -v`) in bytes; 0 when there is none.
uint64_t address_space_limit();
// Under an address space limit, first thing, before any thread starts: every thread allocates from
// the one heap. Each thread's own heap would reserve 64 MB of address space at its first
// allocation, and whether a thread gets one depends on when threads meet, so how much memory is
// left for the OpenGL driver would change from run to run. Nothing without a limit.
void share_one_heap_under_address_limit();

// What this executable was built from: set by its main, before process_entry, to the facts its
// build generated (program/build_facts.h); null in executables whose build says nothing (test
// probes). Read-only once set.
struct BuildFacts {
  const char* commit;    // the source tree's commit, or null when the build could not ask git
  int8_t dirty;          // 1 when tracked files differed from the commit, 0 when not, -1 unknown
  const char* compiler;  // the C++ compiler's name and version
  const char* flags;     // the C++ compile flags, as the build passed them
  const char* type;      // the build type (Release, Debug, ...)
};
extern const BuildFacts* ExecutableBuild;

void sleep_ms(uint32_t ms);
// The program thread's sleep while it waits for a key: until wake_program_thread is called or
// timeout_ms pass. A wake that came before the wait ends it at once, so one given between the
// waiter's last look and its wait is not lost; a wake may also be left over from earlier, so
// the waiter looks again after every return.
void wait_for_program_wake(uint32_t timeout_ms);
// Any thread, and signal handlers (it only writes to a descriptor).
void wake_program_thread();
// The same pair for the display thread's sleep while the picture stands still.
// Each pair's descriptor is made at its first use (any thread), or by prepare_thread_wakes.
int wake_descriptor(std::atomic<int>& slot);
// Start-up, after the standard streams are filled and before the probe of the display: makes
// every wake descriptor (the program's, the display thread's and MainThreadWake), so the probe
// meets the descriptors the window library will meet.
void prepare_thread_wakes();
// The main thread's wake, which platform/x11 waits on beside its connections.
extern std::atomic<int> MainThreadWake;
// The main thread's sleep on that wake outside the window's event loop, timeout_ms at most.
void wait_for_main_thread_wake(uint32_t timeout_ms);
void wait_for_display_wake(uint32_t timeout_ms);
void wake_display_thread();
// Ends the process at once with `code`, after flushing the standard streams. The process is ended
// from a thread while the main thread may be inside the window library: exit() would run that
// library's clean-up and the static destructors under the other threads' feet (and turn code 0
// into 1), so every end of the process goes through here.
[[noreturn]] void end_process(int32_t code);
