// The benchmark procedure run whole on a runtime without a window: the draws it makes, what it
// leaves on the screen and on standard output, and the three keys it takes from start to end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "program/program.h"
#include "runtime/frame/frame.h"
#include "runtime/startup/startup.h"
#include "runtime/input/keyboard.h"
#include "runtime/screen/screen.h"
#include "runtime/services/clock.h"

namespace {

// The draws of the benchmark replayed with nothing but the generator: the state after the last
// accepted character, and how many draws it took.
struct Replay {
  uint32_t final_seed;
  uint64_t draws;
};

Replay replay_benchmark_draws(uint32_t seed, uint32_t passes) {
  uint64_t draws = 0;
  auto next = [&](float multiplier) {
    seed = (seed * 16'598'013u + 12'820'163u) & 0xFFFFFFu;
    ++draws;
    float value = static_cast<float>(seed) / 16'777'216.0f;
    return std::floor(static_cast<float>(static_cast<double>(value) * multiplier));
  };
  for (uint32_t done = 0; done < passes;) {
    float colour = next(100.0f), column = next(100.0f), row = next(100.0f);
    if (column > 79 || row > 23 || column == 0 || row == 0 || colour > 15 || colour == 0) continue;
    float code = next(1000.0f);
    if (code < 33 || code > 255) continue;
    ++done;
  }
  return {seed, draws};
}

std::string screen_row(int32_t row) {
  std::string text;
  for (int32_t column = 1; column <= 80; ++column)
    text.push_back(static_cast<char>(read_screen_cell(row, column, 0, 1)));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

template <class Predicate>
bool wait_for(Predicate predicate, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The shipped run counts five million characters; the end-to-end tests run that. Here a shorter
// run goes through exactly the same statements.
constexpr uint32_t Passes = 20'000;

// A runtime ready for the procedure, whose loop will make `passes` passes; the generator's state
// at its start.
uint32_t prepare_program(double passes) {
  static char name[] = "quorvane";
  static char* argv[] = {name, nullptr};
  prepare_runtime(1, argv);
  // The string runtime's reset freed the storage of an earlier run's variables: the procedure
  // allocates them afresh.
  Variables = ProgramVariables{};
  clock_init_for_test(static_cast<uint32_t>(now_milliseconds()), 0);
  ProgramLoopLimit = passes;
  return RandomSeed;
}

TEST(ProgramRun, WritesEveryCharacterAndReportsTheElapsedTime) {
  const uint32_t start_seed = prepare_program(Passes);

  testing::internal::CaptureStdout();
  std::thread(ProgramMain).detach();

  // A key now and then, as a user would press them: one leaves the title screen, one the result,
  // one the final prompt. Keys pressed during the loop end none of the later waits early, since each
  // wait starts by forgetting them.
  std::atomic<bool> pressing{true};
  std::thread presser([&] {
    while (pressing.load()) {
      character_key_callback('k', true);
      character_key_callback('k', false);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool parked = wait_for([] { return (ThreadsFinished.load() & 1) != 0; }, std::chrono::seconds(300));
  pressing.store(false);
  presser.join();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(parked) << "the program did not reach its end";
  EXPECT_EQ(PendingError.load(), 0u);
  EXPECT_EQ(ProgramEnded.load(), 1);

  Replay replay = replay_benchmark_draws(start_seed, Passes);
  EXPECT_EQ(RandomSeed, replay.final_seed) << "draws made: " << replay.draws;
  EXPECT_EQ(*Variables.counter, static_cast<float>(Passes + 1));

  // The result line: on the screen at row 7, column 23, and alone on standard output.
  std::string row7 = screen_row(7);
  ASSERT_GE(row7.size(), 32u);
  EXPECT_EQ(row7.substr(0, 22), std::string(22, ' '));
  EXPECT_EQ(row7.substr(22, 9), "Result:  ");
  char* end = nullptr;
  float elapsed = std::strtof(row7.c_str() + 30, &end);
  EXPECT_GE(elapsed, 0.0f);
  EXPECT_EQ(*end, '\0') << "the number is the last thing on the row";
  EXPECT_EQ(out, "Result:  " + row7.substr(31) + "\n");
  EXPECT_EQ(screen_row(25), "Press any key to continue");
  for (int32_t row : {1, 6, 8, 24}) EXPECT_EQ(screen_row(row), "") << "row " << row;
  EXPECT_EQ(read_screen_cell(7, 23, 1, 1), 2u) << "colour 2 on black";
}

// ---- Events in the middle of the loop -----------------------------------------------------------

// What handle_event can observe of the procedure: the generator state and the variables in their
// storage (the clock readings aside).
struct Observed {
  uint32_t seed;
  float counter, colour, column, row, code, cell;
  bool operator==(const Observed&) const = default;
};

Observed observe() {
  const ProgramVariables& v = Variables;
  return {RandomSeed, *v.counter, *v.colour, *v.column, *v.row, *v.code, *v.cell};
}

// The procedure replayed statement by statement with nothing but the generator and the page's
// known answers (a cell reads back the character just printed there; the cursor is then on the
// next row): visit(line, state) is called at every point where the statement frame may call
// handle_event, with the line it would pass, until visit returns true.
template <class Visit>
void replay_statements(uint32_t seed, uint32_t passes, Visit&& visit) {
  Observed s{seed, 0, 0, 0, 0, 0, 0};
  auto next = [&](float multiplier) {
    s.seed = (s.seed * 16'598'013u + 12'820'163u) & 0xFFFFFFu;
    float value = static_cast<float>(s.seed) / 16'777'216.0f;
    return std::floor(static_cast<float>(static_cast<double>(value) * multiplier));
  };
  // The title screen, its wait for a key (whose event checks pass line 0), the clock, the mode and
  // the clearing: nothing drawn yet.
  for (int32_t line : {1, 2, 3, 4, 5, 6, 6, 7, 8, 8, 9, 0, 11, 12, 12})
    if (visit(line, s)) return;
  for (uint32_t pass = 1; pass <= passes; ++pass) {
    s.counter = static_cast<float>(pass);
    if (visit(13, s)) return;
    for (;;) {
      if (visit(14, s)) return;
      s.colour = next(100.0f);
      if (visit(15, s)) return;
      s.column = next(100.0f);
      if (visit(16, s)) return;
      s.row = next(100.0f);
      if (visit(17, s)) return;
      // A jump line checks for events only when it jumps.
      if (s.column > 79 || s.row > 23) {
        if (visit(18, s)) return;
        continue;
      }
      if (s.column == 0 || s.row == 0) {
        if (visit(19, s)) return;
        continue;
      }
      if (s.colour > 15 || s.colour == 0) {
        if (visit(20, s)) return;
        continue;
      }
      s.code = next(1000.0f);
      if (visit(21, s)) return;
      if (s.code < 33 || s.code > 255) {
        if (visit(22, s)) return;
        continue;
      }
      break;
    }
    for (int32_t statements = 0; statements < 3; ++statements)
      if (visit(23, s)) return;
    s.cell = s.code;
    if (visit(24, s) || visit(25, s)) return;
    s.code = s.row + 1.0f;
    if (visit(26, s)) return;
  }
}

// What the error box saw: the line it reports and the procedure's state at that moment. Written on
// the program thread, read by the test after the count says so.
struct Capture {
  int32_t line;  // -1: a stop, which reports no line
  Observed state;
};
std::vector<Capture> Captures;
std::atomic<int32_t> CaptureCount{0};

int32_t capture_box(const char*, const char*, uint32_t, unsigned long) {
  Captures.push_back({ErrorLine, observe()});
  CaptureCount.store(static_cast<int32_t>(Captures.size()), std::memory_order_release);
  return BoxAnswerYes;
}

// The Pause key holds the program; while it is held inside handle_event an error is raised (so no
// statement runs with it pending); a key ends the pause, and handle_event reports the error at the
// line where the pause was served. Then the window is closed. At every report, and where the stop
// parks the program, the generator state and the stored variables must be exactly those of the
// replay at a statement of that line, in order: nothing is lost and nothing runs ahead.
TEST(ProgramRun, EventsMidLoopSeeTheStateOfTheStatementTheyArriveAt) {
  const uint32_t start_seed = prepare_program(LoopLimit);  // far more passes than it will make
  Captures.clear();
  Captures.reserve(64);
  CaptureCount.store(0);
  MessageBoxHook = capture_box;
  std::thread(ProgramMain).detach();

  std::mt19937 delays(9);
  constexpr int32_t Reports = 16;
  for (int32_t report = 1; report <= Reports; ++report) {
    std::this_thread::sleep_for(std::chrono::microseconds(delays() % 4000));
    key_pressed(KeyPause);
    key_released(KeyPause);
    // handle_event takes the flag as it enters; the pause then holds it. (Should the flag have
    // been taken by an earlier call already inside, that one holds the program instead and the
    // flag stays up: the pause is let go and tried again.)
    if (!wait_for([] { return EventFlag.load() == 0; }, std::chrono::seconds(2))) {
      character_key_callback('k', true);
      character_key_callback('k', false);
      --report;
      continue;
    }
    raise_error(5);
    character_key_callback('k', true);  // any key ends the pause
    character_key_callback('k', false);
    ASSERT_TRUE(wait_for([&] { return CaptureCount.load(std::memory_order_acquire) == report; },
                         std::chrono::seconds(30)))
        << "report " << report << " never reached the box";
  }
  // The close: the stop parks the program at its next event check.
  StopRequested.store(1, std::memory_order_release);
  EventFlag.store(1, std::memory_order_release);
  ASSERT_TRUE(wait_for([] { return (ThreadsFinished.load(std::memory_order_acquire) & 1) != 0; },
                       std::chrono::seconds(30)));
  std::vector<Capture> seen = Captures;
  seen.push_back({-1, observe()});
  MessageBoxHook = nullptr;

  ASSERT_LT(seen.back().state.counter, static_cast<float>(LoopLimit)) << "the stop came mid-loop";
  int32_t in_loop = 0;
  for (const Capture& c : seen) in_loop += c.line >= 13 && c.line <= 26;
  EXPECT_GE(in_loop, Reports / 2) << "most reports should land in the loop";

  size_t matched = 0;
  const auto passes = static_cast<uint32_t>(seen.back().state.counter);
  replay_statements(start_seed, passes, [&](int32_t line, const Observed& s) {
    const Capture& c = seen[matched];
    if ((c.line < 0 || c.line == line) && c.state == s) ++matched;
    return matched == seen.size();
  });
  ASSERT_EQ(matched, seen.size()) << "no statement of line " << seen[matched].line
                                  << " has the state seen there (seed " << seen[matched].state.seed
                                  << ", counter " << seen[matched].state.counter << ")";
}

}  // namespace
