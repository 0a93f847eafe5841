// Clock, pauses, random numbers and rounding: the program's sense of time and chance.
//
// Layer 3 of 8 (runtime/services/): includes runtime/frame/ and platform/ only.
//
// Invariants:
// - now_milliseconds and now_microseconds measure elapsed real time from a monotonic clock (never
//   processor time) and never run backwards; their origin is the start of the process.
// - ClockBase is written once, by clock_init before the program thread starts, and only read after.
//   timer_seconds and the display's tick counter derive the time of day from it and the running
//   clock alone, so neither needs a lock. It is pinned to the last whole second of the real-time
//   clock, worked out from one sub-second reading: start-up never waits for a second to begin.
// - RandomSeed keeps 24 significant bits after every step; random_single's value is the state
//   divided by 2^24, exact in single precision. InitialSeed never changes.
// - Waits never spin: they sleep in 9 ms steps and finish with one sleep of the exact remainder,
//   running the statement frame's event check as they go so that errors and stops are served.
// - Every operation the program calls returns at once (with 0 where it has a result) while an
//   error is pending; round_to_integer alone is plain arithmetic and always rounds.
//
// Threads: everything here runs on the program thread except now_milliseconds and the read of
// ClockBase, which MainLoopThread also uses, and now_microseconds, which the main thread uses.
// WakeFlag is set by the keyboard callbacks and the event dispatch on other threads and polled
// here with relaxed loads; StopRequested likewise.
#pragma once

#include <atomic>
#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstdint>

#include "runtime/frame/frame.h"

// ---- Records ------------------------------------------------------------------------------------

// The moment start-up pinned to a whole second of the local time of day.
struct ClockBaseRecord {
  uint32_t time_of_day_ms;  // local time of day at that second, ms since midnight
  uint32_t clock_ms;        // low 32 bits of now_milliseconds at that moment
};
static_assert(sizeof(ClockBaseRecord) == 8);

// The real-time and the monotonic clock read at one instant.
struct ClockReading {
  bool calendar_valid;       // false: the real-time clock could not be read
  int64_t calendar_seconds;  // whole seconds of the real-time clock
  int64_t calendar_ns;       // 0 to 999,999,999 past them
  int64_t monotonic_ns;      // the monotonic clock, on the same scale as ClockOriginNs
};

// ---- Constants ----------------------------------------------------------------------------------

constexpr uint32_t MillisecondsPerDay = 86'400'000;
constexpr double TimerStepsPerSecond = 18.2;  // timer_seconds without accuracy counts in these steps
constexpr int64_t WaitStepMs = 9;             // sleep granularity of every wait loop
// The longest sleep of a wait for a key: a key, a stop and a signalled error wake it at once
// (wake_program_thread); the bound only limits what a wake nobody gave would cost.
constexpr uint32_t KeyWaitMaxMs = 250;
constexpr double DelayMaxSeconds = 2'147'483.647;
constexpr double RateMaxFrameMs = 60'000.0;
constexpr double RateOvershootMs = 32.0;      // limit_rate keeps its cadence within this lateness
constexpr uint32_t RandomMultiplier = 16'598'013;
constexpr uint32_t RandomIncrement = 12'820'163;
constexpr uint32_t RandomMask = 0xFF'FFFF;
constexpr float RandomScale = 1.0f / 16'777'216.0f;  // exact: a power of two
constexpr uint32_t RandomInitialState = 327'680;

// seed_random forms; any other value asks the user.
enum : int32_t {
  SeedGiven = 1,
  SeedReset = 3,
};

// ---- Global state (defined in clock.cpp) --------------------------------------------------------

extern const int64_t ClockOriginNs;    // monotonic reading at process start, in ns
extern ClockBaseRecord ClockBase;
extern uint32_t RandomSeed;             // program thread only
extern const uint32_t InitialSeed;
extern std::atomic<int32_t> WakeFlag;   // set by key presses and timer events; ends a pause
extern double RateLastPassMs;           // limit_rate's last pass
extern bool RateHasPass;                // false until limit_rate's first call records a pass
// The line input seed_random's asking form reads the seed with. It prints and reads keys, which
// live above this layer, so the keyboard sets it (keyboard_init: input_integer16). Null: the
// asking form leaves the state alone.
extern bool (*SeedPrompt)(const char* prompt, int16_t* value);

// ---- Operations ---------------------------------------------------------------------------------

// Resets the clock state and takes the clock base from one reading of both clocks, without
// waiting. Start-up calls it once.
void clock_init();
// The base that a reading pins: the local time of day of the reading's whole second, and what
// now_milliseconds read at that second, the sub-second part being taken off the monotonic reading.
// That second may lie before the process started: the reading is then negative and kept in its low
// 32 bits, which the 32-bit arithmetic of the time of day undoes. A reading without the real-time
// clock pins calendar time 0 at the monotonic reading itself.
ClockBaseRecord pin_clock_base(const ClockReading& reading);
// Resets the clock state with the base given directly, without waiting (tests, replay).
void clock_init_for_test(uint32_t clock_ms, uint32_t time_of_day_ms);

int64_t now_milliseconds();
// The same clock in microseconds: fine enough to time one presentation of the window.
int64_t now_microseconds();
// The local time of day in milliseconds from the clock base; 0 again at midnight.
uint32_t milliseconds_since_midnight();

// Seconds since midnight. Without accuracy: steps of 1/18.2 s, rounded to single precision (the
// returned double holds a single value exactly). With accuracy a > 0: steps of a, double precision.
double timer_seconds(double accuracy, bool accuracy_given);

// Waits for a key (WakeFlag), a stop, or the given seconds when they are given and positive.
void pause_program(int32_t seconds, bool seconds_given);
// Waits the given seconds (0 to 2,147,483.647); keys do not end it.
void delay_program(double seconds);
// Holds the caller to the given passes per second (frame time at most 60 s).
void limit_rate(double passes_per_second);

void seed_random(double seed, int32_t form);

// Rounds to the nearest integer, ties to even. Values above 2^63-1 come back with the top bit set,
// to be read as unsigned. The float and double forms give the same results as the extended one
// for every value of their type (a single or double converts to extended exactly); they round in
// the SSE unit, which keeps the x87 stack out of the benchmark's per-character statements.
inline int64_t round_to_integer(long double x);
inline int64_t round_to_integer(double x);
inline int64_t round_to_integer(float x);

// The next value of the 24-bit generator, in [0, 1). Argument 0 repeats the last value, a negative
// argument reseeds from its bit pattern first, anything else (or none) just steps.
inline float random_single(float x, bool x_given);
// One step of the generator, and the value of a state, for a state held elsewhere than RandomSeed:
// the program keeps it in a register while nothing else can observe it. random_single is made of
// these two.
constexpr uint32_t random_step(uint32_t state) {
  return (state * RandomMultiplier + RandomIncrement) & RandomMask;
}
constexpr float random_value(uint32_t state) { return static_cast<float>(state) * RandomScale; }

// ---- Inline bodies (hot path: the benchmark calls both millions of times) ----------------------

inline float random_single(float x, bool x_given) {
  if (error_pending()) return 0.0f;
  if (x_given) {
    if (x == 0.0f) return random_value(RandomSeed);
    if (x < 0.0f) {
      uint32_t bits = std::bit_cast<uint32_t>(x);
      RandomSeed = (bits & RandomMask) + (bits >> 24);
    }
  }
  RandomSeed = random_step(RandomSeed);
  return random_value(RandomSeed);
}

// The processor's rounding (ties to even in the default mode) on the full 64-bit significand.
inline int64_t round_long_double_to_int64(long double x) {
#if defined(__x86_64__) || defined(__i386__)
  int64_t r;
  __asm__("fistpll %0" : "=m"(r) : "t"(x) : "st");
  return r;
#else
  return __builtin_llrintl(x);
#endif
}

// The processor's rounding of a double in the SSE unit (ties to even in the default mode); out of
// range and not-a-number give the same "integer indefinite" as the x87 unit.
inline int64_t round_double_to_int64(double x) {
#if defined(__x86_64__)
  return _mm_cvtsd_si64(_mm_set_sd(x));
#else
  return round_long_double_to_int64(x);
#endif
}

inline int64_t round_to_integer(double x) {
  constexpr double TwoTo63 = 9'223'372'036'854'775'808.0;
  // 2^63 - 1 is not a double; every double above it is at least 2^63.
  if (x >= TwoTo63) {
    uint64_t r = static_cast<uint64_t>(round_double_to_int64(x - TwoTo63));
    return static_cast<int64_t>(r | 0x8000'0000'0000'0000ULL);
  }
  return round_double_to_int64(x);
}

inline int64_t round_to_integer(float x) { return round_to_integer(static_cast<double>(x)); }

inline int64_t round_to_integer(long double x) {
  constexpr long double TwoTo63 = 9'223'372'036'854'775'808.0L;
  if (x > 9'223'372'036'854'775'807.0L) {
    uint64_t r = static_cast<uint64_t>(round_long_double_to_int64(x - TwoTo63));
    return static_cast<int64_t>(r | 0x8000'0000'0000'0000ULL);
  }
  return round_long_double_to_int64(x);
}
