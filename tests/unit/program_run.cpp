// The benchmark procedure run whole on a runtime without a window: the draws it makes, what it
// leaves on the screen and on standard output, and the three keys it takes from start to end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "program/program.h"
#include "runtime/frame/frame.h"
#include "runtime/frame/startup.h"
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

TEST(ProgramRun, WritesEveryCharacterAndReportsTheElapsedTime) {
  static char name[] = "quorvane";
  static char* argv[] = {name, nullptr};
  prepare_runtime(1, argv);
  clock_init_for_test(static_cast<uint32_t>(now_milliseconds()), 0);
  const uint32_t start_seed = RandomSeed;
  ProgramLoopLimit = Passes;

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

}  // namespace
