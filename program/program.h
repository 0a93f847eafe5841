// The benchmark procedure: a three-line title screen, a key, five million random characters written
// at random places and colours and read back, the elapsed seconds, a key, the end.
//
// Layer 8 of 8 (program/): the top: includes every layer.
//
// It runs on ProgramThread only and never returns: its last statement is end_program. Every
// statement goes through the runtime and is followed by the statement frame's event check, so a
// pending error, a pause or a stop is served between statements. The drawing lines keep the
// generator state and their variables in locals; whenever handle_event or a runtime call could
// look, RandomSeed and the variable storage hold exactly what the statements so far have made.
#pragma once

#include <cstdint>

// The procedure's single-precision variables. They live in VariableStorage, allocated on the first
// entry and kept for the life of the process.
struct ProgramVariables {
  float* start_time;
  float* counter;
  float* colour;
  float* column;
  float* row;
  float* code;
  float* cell;
  float* end_time;
};

// The control values of the counting loop, kept apart from `counter`.
struct LoopState {
  double current;
  double limit;
  double step;
  uint8_t step_is_negative;
};

extern ProgramVariables Variables;
extern LoopState ProgramLoop;

// Fixed texts of the title screen and of the result.
extern const char TitleText[];        // window title
extern const char TitleLine1[];       // row 6
extern const char TitleLine2[];       // row 7: 24 characters, the first four spaces
extern const char TitleLine3[];       // row 8: 29 characters

constexpr double LoopLimit = 5'000'000.0;
// The limit the loop starts with: LoopLimit in every run of the program; tests lower it to replay
// a short run through the same statements.
extern double ProgramLoopLimit;

[[noreturn]] void ProgramMain();

// The elapsed seconds between two readings of the time-of-day clock, in single precision: the
// difference taken exactly and rounded once. The clock restarts at midnight, so an end reading
// below the start one means midnight passed (once: the loop takes far less than a day) and the
// day's 86,400 seconds are added before the rounding.
float elapsed_seconds(float start_time, float end_time);
constexpr double SecondsPerDay = 86'400.0;

// The result line's text as it goes to standard output: "Result: " and the number's text.
// Written once, flushed, when the result is printed on the screen. When the line cannot be
// written (a full disk, a pipe nobody reads) it says so on standard error and the process's
// exit code becomes 1: the window still shows the result until the user ends the program, but a
// script must not take the run for a delivered result. False in that case.
bool write_result_line(const char* number_text, int32_t length);
