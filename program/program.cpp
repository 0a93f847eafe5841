// The benchmark procedure, statement by statement. Line numbers are the ones passed to the event
// check; they are what an error report shows.
#include "program/program.h"

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fpu_control.h>

#include "runtime/display/window.h"
#include "runtime/frame/frame.h"
#include "runtime/screen/screen.h"
#include "runtime/services/clock.h"
#include "runtime/services/number_text.h"
#include "runtime/services/strings.h"
#include "runtime/startup/startup.h"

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

// Whole numbers held in single-precision variables go to integer arguments through the runtime's
// rounding; the values are whole already, so nothing changes.
inline int32_t as_int(float v) { return static_cast<int32_t>(round_to_integer(v)); }

// A random draw's value from the generator state it steps to: the single result times the
// multiplier, rounded to single, then the single floor. The product is exact in double for every
// generator state (a test proves it over all of them), so double here gives the same bits as the
// extended precision the procedure was written for.
inline float draw_value(uint32_t state, float multiplier) {
  double product = static_cast<double>(random_value(state)) * static_cast<double>(multiplier);
  return std::floor(static_cast<float>(product));
}

// ---- State in registers -------------------------------------------------------------------------
// In the drawing lines (14 to 22) the generator's state and the variables they set and test live
// in locals, as an optimising translator keeps them in registers. Whatever else could observe them
// (handle_event, or a runtime call that is not inlined) finds them in RandomSeed and the variable
// storage: they are written back before any such point and read again after it. Only the program
// thread touches either, so nothing else can see the locals run ahead.
//
// A draw here steps the local state without random_single's test of PendingError. That is the same
// as the statement-by-statement form: an error raised on this thread is flagged in EventFlag before
// the statement's event check, and one raised on another thread while no EventFlag is seen is one
// that arrived after the draw, to be served at the event check that sees it.
struct HotState {
  uint32_t seed;
  float colour;
  float column;
  float row;
  float code;
};

inline HotState load_hot() {
  return {RandomSeed, *Variables.colour, *Variables.column, *Variables.row, *Variables.code};
}

inline void store_hot(const HotState& h) {
  RandomSeed = h.seed;
  *Variables.colour = h.colour;
  *Variables.column = h.column;
  *Variables.row = h.row;
  *Variables.code = h.code;
}

inline float draw(HotState& h, float multiplier) {
  h.seed = random_step(h.seed);
  return draw_value(h.seed, multiplier);
}

// The event check's cold path on the hot state: written back, served, read again. True when the
// statement is to run again.
inline bool serve_event(int32_t line, HotState& h) {
  store_hot(h);
  handle_event(line, 0, nullptr);
  h = load_hot();
  return RetryFlag.load(std::memory_order_relaxed) != 0;
}

template <class Body>
inline void hot_statement(int32_t line, HotState& h, Body&& body) {
  for (;;) {
    body(h);
    if (!event_pending()) [[likely]] return;
    if (!serve_event(line, h)) return;
  }
}

inline void hot_label(int32_t line, HotState& h) {
  if (!event_pending()) [[likely]] return;
  serve_event(line, h);
  RetryFlag.store(0, std::memory_order_relaxed);
}

// A conditional jump: true when the jump is taken. A pending error takes the jump as well, after
// the event check has had its chance to report it.
template <class Condition>
inline bool jump_if(int32_t line, HotState& h, Condition&& condition) {
  for (;;) {
    if (!condition(h) && !error_pending()) return false;
    if (event_pending() && serve_event(line, h)) continue;
    return true;
  }
}

// Consecutive conditional jump lines, from first_line on, to the same place; the conditions read
// the hot state and have no side effects. They are evaluated all at once and in full, so a pass
// where none holds, or one where a jump is taken and no event waits, costs one branch and one
// event check. Otherwise the lines run one by one as written: the first whose condition holds (or
// which finds an error pending) serves the event under its own line number. While no event is
// flagged no error can be pending (see above), which is what lets a false condition skip the test
// of PendingError.
template <class... Conditions>
inline bool jump_lines(int32_t first_line, HotState& h, Conditions&&... conditions) {
  if ((static_cast<int>(conditions(h)) + ...) == 0) return false;
  if (!event_pending()) [[likely]] return true;
  int32_t line = first_line;
  return (jump_if(line++, h, conditions) || ...);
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
      const float elapsed = elapsed_seconds(*Variables.start_time, *Variables.end_time);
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

float elapsed_seconds(float start_time, float end_time) {
  // The readings are singles from 0 or 1/18.2 up to a day: their bits span at most 2^-28 to 2^16,
  // so the difference, and the day added to it, are exact in double precision; the one rounding is
  // the one to single.
  double difference = static_cast<double>(end_time) - static_cast<double>(start_time);
  if (end_time < start_time) difference += SecondsPerDay;
  return static_cast<float>(difference);
}

bool write_result_line(const char* number_text, int32_t length) {
  // Anything a stream refused earlier would have been lost too; clear it so the check is about
  // this line.
  std::clearerr(stdout);
  std::fputs("Result: ", stdout);
  std::fwrite(number_text, 1, static_cast<size_t>(length), stdout);
  std::fputc('\n', stdout);
  const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (written) return true;
  const int error = errno;
  std::fprintf(stderr, "quorvane: the result line could not be written to standard output: %s\n",
               std::strerror(error));
  ExitCode.store(1, std::memory_order_relaxed);
  return false;
}

void ProgramMain() {
  set_extended_precision();
  install_fpe_handler();
  Mark = TempStringList.count;
  allocate_variables();
  resume_chained_start();

  ProgramVariables& v = Variables;

  statement(1, [] {
    set_window_title(new_text_string(TitleText));
    release_temporaries(Mark, 0);
  });
  statement(2, [] { clear_screen(0, 0, 0); });
  statement(3, [] { set_color(2, 0, 0, GivenFirst); });
  statement(4, [] { set_cursor_position(6, 23, 0, 0, 0, GivenFirst | GivenSecond); });
  print_statement(5, [] { return new_text_string(TitleLine1); });
  statement(6, [] { set_cursor_position(7, 23, 0, 0, 0, GivenFirst | GivenSecond); });
  statement(6, [] { set_color(3, 0, 0, GivenFirst); });
  print_statement(7, [] { return new_text_string(TitleLine2); });
  statement(8, [] { set_cursor_position(8, 23, 0, 0, 0, GivenFirst | GivenSecond); });
  statement(8, [] { set_color(5, 0, 0, GivenFirst); });
  print_statement(9, [] { return new_text_string(TitleLine3); });
  statement(10, [] { pause_program(0, false); });
  statement(11, [&] { *v.start_time = static_cast<float>(timer_seconds(0.0, false)); });
  statement(12, [] { screen_mode(0, 0, 0, 0, 0, 1); });
  statement(12, [] { clear_screen(0, 0, 0); });

  // Lines 13 to 27: the counting loop. The count passes through the single-precision `counter`
  // on every pass; all values up to 5,000,001 are exact in single precision.
  LoopState& loop = ProgramLoop;
  HotState h;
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
  h = load_hot();
line_14:
  hot_label(14, h);
  hot_statement(15, h, [](HotState& h) { h.colour = draw(h, 100.0f); });
  hot_statement(16, h, [](HotState& h) { h.column = draw(h, 100.0f); });
  hot_statement(17, h, [](HotState& h) { h.row = draw(h, 100.0f); });
  if (jump_lines(18, h,
                 [](const HotState& h) { return (h.column > 79.0f) | (h.row > 23.0f); },
                 [](const HotState& h) { return (h.column == 0.0f) | (h.row == 0.0f); },
                 [](const HotState& h) { return (h.colour > 15.0f) | (h.colour == 0.0f); }))
    goto line_14;
  hot_statement(21, h, [](HotState& h) { h.code = draw(h, 1000.0f); });
  if (jump_lines(22, h, [](const HotState& h) { return (h.code < 33.0f) | (h.code > 255.0f); }))
    goto line_14;
  // Lines 23 to 26 call into the runtime: the state goes back to its storage first.
  store_hot(h);
  statement(23, [&] { set_color(static_cast<uint32_t>(as_int(*v.colour)), 0, 0, GivenFirst); });
  statement(23, [&] {
    set_cursor_position(as_int(*v.row), as_int(*v.column), 0, 0, 0, GivenFirst | GivenSecond);
  });
  print_statement(23, [&] { return char_to_string(as_int(*v.code)); });
  statement(24, [&] {
    *v.cell = static_cast<float>(read_screen_cell(as_int(*v.row), as_int(*v.column), 0, GivenFirst));
  });
  statement(25, [&] {
    *v.cell = static_cast<float>(read_screen_cell(as_int(*v.row), as_int(*v.column), 0, GivenFirst));
  });
  statement(26, [&] { *v.code = static_cast<float>(cursor_row()); });
  // Line 27: the next value, from the single-precision counter (exact in double).
  loop.current = static_cast<double>(*v.counter) + loop.step;
  goto loop_test;

loop_done:
  statement(28, [&] { *v.end_time = static_cast<float>(timer_seconds(0.0, false)); });
  label(29);
  statement(30, [] { clear_screen(0, 0, 0); });
  statement(31, [] { set_color(2, 0, 0, GivenFirst); });
  statement(32, [] { set_cursor_position(7, 23, 0, 0, 0, GivenFirst | GivenSecond); });
  result_statement();
  statement(33, [] { pause_program(0, false); });
  end_program();
}
