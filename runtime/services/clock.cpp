// Clock, pauses, random numbers and rounding (see clock.h for the contract).
#include "runtime/services/clock.h"

#include "platform/os.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The statement frame's check, as a wait runs it: serve a pending error or a stop (which parks
// this thread and never comes back).
void wait_event_check() {
  if (event_pending()) handle_event(0, 0, nullptr);
}

bool stop_requested() { return StopRequested.load(std::memory_order_relaxed) != 0; }

// What is left of a timed wait, in whole ms: at least 1, so a fraction still sleeps.
int64_t remaining_ms(double wait_ms, double elapsed_ms) {
  int64_t remaining = static_cast<int64_t>(wait_ms - elapsed_ms);
  return remaining == 0 ? 1 : remaining;
}

void reset_clock_state() {
  RandomSeed = InitialSeed;
  WakeFlag.store(0, std::memory_order_relaxed);
  RateLastPassMs = 0.0;
  RateHasPass = false;
}

}  // namespace

// ---- Global state -------------------------------------------------------------------------------

// Taken during static initialisation, before anything can ask for the time; nothing may call
// now_milliseconds from another file's static initialiser.
const int64_t ClockOriginNs = monotonic_ns();
ClockBaseRecord ClockBase{};
const uint32_t InitialSeed = RandomInitialState;
uint32_t RandomSeed = RandomInitialState;
std::atomic<int32_t> WakeFlag{0};
bool (*SeedPrompt)(const char* prompt, int16_t* value) = nullptr;
double RateLastPassMs = 0.0;
// Kept apart from the time itself: the clock starts at 0 with the process, so a pass recorded in
// the first millisecond is a real pass, not the absence of one.
bool RateHasPass = false;

// ---- Clock --------------------------------------------------------------------------------------

int64_t now_milliseconds() { return (monotonic_ns() - ClockOriginNs) / 1'000'000; }

int64_t now_microseconds() { return (monotonic_ns() - ClockOriginNs) / 1'000; }

ClockBaseRecord pin_clock_base(const ClockReading& reading) {
  time_t calendar = 0;
  int64_t at_second_ns = reading.monotonic_ns;
  if (reading.calendar_valid) {
    calendar = static_cast<time_t>(reading.calendar_seconds);
    at_second_ns -= reading.calendar_ns;
  }
  // Rounded down, as now_milliseconds rounds every later reading: a second before the process
  // started is a negative reading, and the difference of two readings stays the elapsed time.
  const int64_t since_origin_ns = at_second_ns - ClockOriginNs;
  int64_t at_second_ms = since_origin_ns / 1'000'000;
  if (since_origin_ns % 1'000'000 < 0) --at_second_ms;
  ClockBaseRecord base{};
  base.clock_ms = static_cast<uint32_t>(at_second_ms);
  tm local;
  if (localtime_r(&calendar, &local) != nullptr) {
    base.time_of_day_ms =
        static_cast<uint32_t>((local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000);
  }
  return base;
}

void clock_init() {
  reset_clock_state();
  // The real-time reading is taken between two monotonic ones and placed at their middle; a pair
  // that a preemption pulled apart is taken again, and the closest of a few pairs is kept.
  ClockReading reading{};
  int64_t best_gap = INT64_MAX;
  for (int attempt = 0; attempt < 4 && best_gap > 50'000; ++attempt) {
    const int64_t before = monotonic_ns();
    timespec real;
    const bool valid = clock_gettime(CLOCK_REALTIME, &real) == 0;
    const int64_t after = monotonic_ns();
    if (after - before >= best_gap) continue;
    best_gap = after - before;
    reading.calendar_valid = valid;
    reading.calendar_seconds = valid ? static_cast<int64_t>(real.tv_sec) : 0;
    reading.calendar_ns = valid ? static_cast<int64_t>(real.tv_nsec) : 0;
    reading.monotonic_ns = before + (after - before) / 2;
  }
  ClockBase = pin_clock_base(reading);
}

void clock_init_for_test(uint32_t clock_ms, uint32_t time_of_day_ms) {
  reset_clock_state();
  ClockBase.clock_ms = clock_ms;
  ClockBase.time_of_day_ms = time_of_day_ms;
}

uint32_t milliseconds_since_midnight() {
  // In 32-bit arithmetic, as the classic clock counted; it wraps at midnight.
  return (static_cast<uint32_t>(now_milliseconds()) - ClockBase.clock_ms + ClockBase.time_of_day_ms) %
         MillisecondsPerDay;
}

double timer_seconds(double accuracy, bool accuracy_given) {
  if (error_pending()) return 0.0;
  const uint32_t ms = milliseconds_since_midnight();
  const double s = ms / 1000.0;
  double f = TimerStepsPerSecond;
  if (accuracy_given) {
    // Written so that a not-a-number accuracy is refused too: it would make the reading NaN.
    if (!(accuracy > 0.0)) {
      raise_error(ErrorIllegalFunctionCall);
      return 0.0;
    }
    f = 1.0 / accuracy;
  }
  const double product = s * f;  // rounded to double before the rounding to an integer
  const double v = static_cast<double>(round_to_integer(product)) / f;
  if (!accuracy_given) return static_cast<float>(v);
  return v;
}

// ---- Waits --------------------------------------------------------------------------------------

void pause_program(int32_t seconds, bool seconds_given) {
  if (error_pending()) return;
  WakeFlag.store(0, std::memory_order_relaxed);
  const int64_t start = seconds_given ? now_milliseconds() : 0;
  const double wait_ms = seconds_given ? seconds * 1000.0 : 0.0;
  for (;;) {
    wait_event_check();
    if (WakeFlag.load(std::memory_order_relaxed) != 0) return;
    if (stop_requested()) return;
    if (!(wait_ms > 0.0)) {  // no time limit: only a key or a stop ends it
      wait_for_program_wake(KeyWaitMaxMs);
      continue;
    }
    const int64_t now = now_milliseconds();
    if (start > now) return;
    const double elapsed = static_cast<double>(now - start);
    if (elapsed >= wait_ms) return;
    const int64_t remaining = remaining_ms(wait_ms, elapsed);
    // A key ends the wait at once: the thread sleeps until one comes or the time is up.
    wait_for_program_wake(static_cast<uint32_t>(std::min<int64_t>(remaining, KeyWaitMaxMs)));
  }
}

void delay_program(double seconds) {
  int64_t start = now_milliseconds();
  if (error_pending()) return;
  // The negated test also refuses not-a-number, which would otherwise never end the wait.
  if (!(seconds >= 0.0 && seconds <= DelayMaxSeconds)) {
    raise_error(ErrorIllegalFunctionCall);
    return;
  }
  const double wait_ms = seconds * 1000.0;
  int64_t previous = start;
  for (;;) {
    if (stop_requested()) return;
    const int64_t now = now_milliseconds();
    if (now < previous) start += now - previous;  // a clock stepping back keeps the time waited
    previous = now;
    const double elapsed = static_cast<double>(now - start);
    if (elapsed >= wait_ms) return;
    const int64_t remaining = remaining_ms(wait_ms, elapsed);
    if (remaining <= WaitStepMs) {
      sleep_ms(static_cast<uint32_t>(remaining));
      return;
    }
    sleep_ms(static_cast<uint32_t>(WaitStepMs));
    wait_event_check();
  }
}

void limit_rate(double passes_per_second) {
  if (error_pending()) return;
  if (!(passes_per_second > 0.0)) {
    raise_error(ErrorIllegalFunctionCall);
    return;
  }
  const double frame_ms = 1000.0 / passes_per_second;
  if (frame_ms > RateMaxFrameMs) {
    raise_error(ErrorIllegalFunctionCall);
    return;
  }
  // Keys do not end a rate wait: WakeFlag stays set until the next pause, and honouring it here
  // would switch the limit off for good after a single key press.
  for (;;) {
    const double now = static_cast<double>(now_milliseconds());
    if (!RateHasPass || now < RateLastPassMs) {
      RateLastPassMs = now;
      RateHasPass = true;
      return;
    }
    const double elapsed = now - RateLastPassMs;
    if (elapsed == frame_ms) {
      RateLastPassMs += frame_ms;
      return;
    }
    if (elapsed > frame_ms) {
      // A little late keeps the cadence; far behind starts a new one rather than rushing.
      if (elapsed - frame_ms <= RateOvershootMs) {
        RateLastPassMs += frame_ms;
      } else {
        RateLastPassMs = now;
      }
      return;
    }
    wait_event_check();
    if (stop_requested()) return;
    const int64_t remaining = remaining_ms(frame_ms, elapsed);
    sleep_ms(static_cast<uint32_t>(remaining <= WaitStepMs ? remaining : WaitStepMs));
  }
}

// ---- Random numbers -----------------------------------------------------------------------------

void seed_random(double seed, int32_t form) {
  if (error_pending()) return;
  uint32_t high = static_cast<uint32_t>(std::bit_cast<uint64_t>(seed) >> 32);
  const uint32_t folded = (high ^ (high >> 16)) & 0xFFFF;
  switch (form) {
    case SeedGiven:
      RandomSeed = (folded << 8) | (RandomSeed & 0xFF);
      return;
    case SeedReset:
      RandomSeed = (folded << 8) | (InitialSeed & 0xFF);
      return;
    default: {
      // The typed answer's 16 bits stand in for the folded seed.
      int16_t answer = 0;
      if (!SeedPrompt || !SeedPrompt("Random-number seed (-32768 to 32767)? ", &answer)) return;
      RandomSeed = (static_cast<uint32_t>(static_cast<uint16_t>(answer)) << 8) | (RandomSeed & 0xFF);
      return;
    }
  }
}
