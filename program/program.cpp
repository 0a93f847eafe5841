// The benchmark procedure, statement by statement. Line numbers are the ones passed to the event
// check; they are what an error report shows.
#include "program/program.h"

#include <cfenv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fpu_control.h>

#include "runtime/display/window.h"
#include "runtime/frame/frame.h"
#include "runtime/screen/screen.h"
#include "runtime/services/clock.h"
#include "runtime/services/number_text.h"
#include "runtime/services/strings.h"

ProgramVariables Variables{};
LoopState ProgramLoop{};
double ProgramLoopLimit = LoopLimit;

const char TitleText[] = "Quorvane";
const char TitleLine1[] = "Quorvane 3.0";
const char TitleLine2[] = "    Video text benchmark";
const char TitleLine3[] = "Press any key to start timing";
static_assert(sizeof TitleLine2 - 1 == 24);
static_assert(sizeof TitleLine3 - 1 == 29);

namespace {

bool PrecisionSet = false;
uint32_t Mark = 0;

// ---- The statement frame -----------------------------------------------------------------------
// After a statement: one relaxed load; only when something needs the program thread does
// handle_event run, and a retry runs the whole statement again.

template <class Body>
inline void statement(int32_t line, Body&& body) {
  for (;;) {
    body();
    if (!event_pending()) [[likely]] return;
    handle_event(line, 0, nullptr);
    if (RetryFlag.load(std::memory_order_relaxed) == 0) return;
  }
}

// A print statement: the text is assigned into a work string, printed and the line ended; the
// work string and the statement's temporaries are released whatever happened.
template <class MakeText>
inline void print_statement(int32_t line, MakeText&& make_text) {
  statement(line, [&] {
    StringDescriptor* work = new_string(0, false);
    assign_string(work, make_text());
    if (!error_pending()) {
      fit_on_line(work);
      print_string(work, 0);
      print_string(SharedEmptyString, 1);
    }
    free_string(work);
    release_temporaries(Mark, 0);
  });
}

// A label line holds no operation; it only serves a pending event.
inline void label(int32_t line) {
  if (!event_pending()) [[likely]] return;
  handle_event(line, 0, nullptr);
  RetryFlag.store(0, std::memory_order_relaxed);
}

// A conditional jump: true when the jump is taken. A pending error takes the jump as well, after
// the event check has had its chance to report it.
template <class Condition>
inline bool jump_if(int32_t line, Condition&& condition) {
  for (;;) {
    if (!condition() && !error_pending()) [[likely]] return false;
    if (event_pending()) {
      handle_event(line, 0, nullptr);
      if (RetryFlag.load(std::memory_order_relaxed) != 0) continue;
    }
    return true;
  }
}

// Whole numbers held in single-precision variables go to integer arguments through the runtime's
// rounding; the values are whole already, so nothing changes.
inline int32_t as_int(float v) { return static_cast<int32_t>(round_to_integer(v)); }

// A random draw: the single result times the multiplier, rounded to single, then the single
// floor. The product is exact in double for every generator state (a test proves it over all of
// them), so double here gives the same bits as the extended precision the procedure was written
// for.
inline float draw(float multiplier) {
  double product = static_cast<double>(random_single(0.0f, false)) * static_cast<double>(multiplier);
  return std::floor(static_cast<float>(product));
}

// The x87 unit's precision control at 64-bit significands, once per process. On x86-64 the
// procedure's arithmetic runs in SSE registers and does not depend on it; it is kept for code that
// does use the x87 unit (the runtime's rounding).
void set_extended_precision() {
  if (PrecisionSet) return;
  PrecisionSet = true;
#if defined(__x86_64__) || defined(__i386__)
  fpu_control_t cw;
  _FPU_GETCW(cw);
  cw = static_cast<fpu_control_t>((cw & ~_FPU_EXTENDED) | _FPU_EXTENDED);
  _FPU_SETCW(cw);
#endif
}

void allocate_variables() {
  float** slots[] = {&Variables.start_time, &Variables.counter, &Variables.colour,
                     &Variables.column,     &Variables.row,     &Variables.code,
                     &Variables.cell,       &Variables.end_time};
  for (float** slot : slots) {
    if (*slot != nullptr) continue;
    *slot = static_cast<float*>(allocate_variable_storage(sizeof(float)));
    **slot = 0.0f;
  }
}

// Line 33's result: "Result: " printed, then the elapsed time's text and one space. The same text
// goes to standard output as one line, so a script can read the result.
void result_statement() {
  statement(33, [&] {
    StringDescriptor* work = new_string(0, false);
    assign_string(work, new_text_string("Result: "));
    if (!error_pending()) {
      fit_on_line(work);
      print_string(work, 0);
      StringDescriptor* space = new_text_string(" ");
      float elapsed = static_cast<float>(static_cast<double>(*Variables.end_time) -
                                         static_cast<double>(*Variables.start_time));
      StringDescriptor* number = number_to_text(elapsed);
      char text[32];
      int32_t length = 0;
      if (number != nullptr && !error_pending()) {
        length = number->length < 31 ? number->length : 31;
        std::memcpy(text, number->data, static_cast<size_t>(length));
      }
      assign_string(work, concat_strings(number, space));
      if (!error_pending()) {
        fit_on_line(work);
        print_string(work, 0);
        print_string(SharedEmptyString, 1);
        write_result_line(text, length);
      }
    }
    free_string(work);
    release_temporaries(Mark, 0);
  });
}

}  // namespace

void write_result_line(const char* number_text, int32_t length) {
  std::fputs("Result: ", stdout);
  std::fwrite(number_text, 1, static_cast<size_t>(length), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ProgramMain() {
  set_extended_precision();
  std::signal(SIGFPE, fpe_handler);
  Mark = TempStringList.count;
  allocate_variables();
  resume_chained_start();

  ProgramVariables& v = Variables;

  statement(1, [] {
    set_window_title(new_text_string(TitleText));
    release_temporaries(Mark, 0);
  });
  statement(2, [] { clear_screen(0, 0, 0); });
  statement(3, [] { set_color(2, 0, 0, 1); });
  statement(4, [] { set_cursor_position(6, 23, 0, 0, 0, 3); });
  print_statement(5, [] { return new_text_string(TitleLine1); });
  statement(6, [] { set_cursor_position(7, 23, 0, 0, 0, 3); });
  statement(6, [] { set_color(3, 0, 0, 1); });
  print_statement(7, [] { return new_text_string(TitleLine2); });
  statement(8, [] { set_cursor_position(8, 23, 0, 0, 0, 3); });
  statement(8, [] { set_color(5, 0, 0, 1); });
  print_statement(9, [] { return new_text_string(TitleLine3); });
  statement(10, [] { pause_program(0, false); });
  statement(11, [&] { *v.start_time = static_cast<float>(timer_seconds(0.0, false)); });
  statement(12, [] { screen_mode(0, 0, 0, 0, 0, 1); });
  statement(12, [] { clear_screen(0, 0, 0); });

  // Lines 13 to 27: the counting loop. The count passes through the single-precision `counter`
  // on every pass; all values up to 5,000,001 are exact in single precision.
  LoopState& loop = ProgramLoop;
loop_start:
  loop.current = 1.0;
  loop.limit = ProgramLoopLimit;
  loop.step = 1.0;
  loop.step_is_negative = loop.step < 0.0;
  if (error_pending()) goto loop_event_check;
loop_test:
  *v.counter = static_cast<float>(loop.current);
  if (loop.step_is_negative ? loop.current < loop.limit : loop.current > loop.limit) goto loop_done;
loop_event_check:
  if (event_pending()) {
    handle_event(13, 0, nullptr);
    if (RetryFlag.load(std::memory_order_relaxed) != 0) goto loop_start;
  }
line_14:
  label(14);
  statement(15, [&] { *v.colour = draw(100.0f); });
  statement(16, [&] { *v.column = draw(100.0f); });
  statement(17, [&] { *v.row = draw(100.0f); });
  if (jump_if(18, [&] { return *v.column > 79.0f || *v.row > 23.0f; })) goto line_14;
  if (jump_if(19, [&] { return *v.column == 0.0f || *v.row == 0.0f; })) goto line_14;
  if (jump_if(20, [&] { return *v.colour > 15.0f || *v.colour == 0.0f; })) goto line_14;
  statement(21, [&] { *v.code = draw(1000.0f); });
  if (jump_if(22, [&] { return *v.code < 33.0f || *v.code > 255.0f; })) goto line_14;
  statement(23, [&] { set_color(static_cast<uint32_t>(as_int(*v.colour)), 0, 0, 1); });
  statement(23, [&] { set_cursor_position(as_int(*v.row), as_int(*v.column), 0, 0, 0, 3); });
  print_statement(23, [&] { return char_to_string(as_int(*v.code)); });
  statement(24, [&] {
    *v.cell = static_cast<float>(read_screen_cell(as_int(*v.row), as_int(*v.column), 0, 1));
  });
  statement(25, [&] {
    *v.cell = static_cast<float>(read_screen_cell(as_int(*v.row), as_int(*v.column), 0, 1));
  });
  statement(26, [&] { *v.code = static_cast<float>(cursor_row()); });
  // Line 27: the next value, from the single-precision counter (exact in double).
  loop.current = static_cast<double>(*v.counter) + loop.step;
  goto loop_test;

loop_done:
  statement(28, [&] { *v.end_time = static_cast<float>(timer_seconds(0.0, false)); });
  label(29);
  statement(30, [] { clear_screen(0, 0, 0); });
  statement(31, [] { set_color(2, 0, 0, 1); });
  statement(32, [] { set_cursor_position(7, 23, 0, 0, 0, 3); });
  result_statement();
  statement(33, [] { pause_program(0, false); });
  end_program();
}
