// A run that passes midnight, under a clock the test sets to a few seconds before it: the result
// is the time that really passed, not a day less.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/support/xvfb.h"

namespace {

using namespace e2e;

class Midnight : public XvfbTest {
 protected:
  void TearDown() override { stop(&program_); }
  Program program_;
};

double seconds_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST_F(Midnight, ARunAcrossMidnightReportsTheTimeThatPassed) {
  // The faketime package's library, preloaded into the program itself (its wrapper command would
  // stand between the test and the program's process).
  constexpr const char* FakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  ASSERT_EQ(access(FakeTimeLibrary, R_OK), 0) << "faketime is missing (tools/deps.sh installs it)";
  // The process's clock starts 12 s before midnight and runs at the real pace from there: room for
  // a start-up of up to 10 s, several times what a loaded machine takes.
  constexpr double ToMidnight = 12.0;
  const auto launched = std::chrono::steady_clock::now();
  ASSERT_TRUE(launch(&program_, {}, QV_SHORT_BINARY,
                     {std::string("LD_PRELOAD=") + FakeTimeLibrary, "FAKETIME=@2026-12-13 23:59:48",
                      "QV_LOOP_LIMIT=1000000"}));
  const Window w = wait_window();
  ASSERT_NE(w, 0u);

  // The loop starts well before midnight (the program's clock is, if anything, behind ours) ...
  const double key_sent = seconds_since(launched);
  ASSERT_TRUE(start_benchmark(w));
  const double loop_seen = seconds_since(launched);
  ASSERT_LT(loop_seen, ToMidnight - 2) << "the start-up took too long for the test to mean anything";
  // ... and is held by Pause until midnight is past.
  tap(w, XK_Pause);
  ASSERT_FALSE(wait_until([&] { return has_exited(&program_) || !program_.output.empty(); },
                          static_cast<int>((ToMidnight + 2 - seconds_since(launched)) * 1000)))
      << "the loop ended before midnight: " << program_.output;
  const double resumed = seconds_since(launched);
  tap(w, XK_space);
  ASSERT_TRUE(wait_until([&] { return has_exited(&program_) || program_.output.find('\n') != std::string::npos; },
                         BenchmarkMs));
  const double result_seen = seconds_since(launched);
  ASSERT_FALSE(program_.exited);

  const std::vector<std::string> lines = lines_of(program_.output);
  ASSERT_EQ(lines.size(), 1u) << program_.output;
  ASSERT_EQ(lines[0].rfind("Result: ", 0), 0u) << lines[0];
  const double result = std::strtod(lines[0].c_str() + 8, nullptr);
  // The start reading comes between the key and the ink; the end reading between the end of the
  // pause and the line. One clock step (1/18.2 s) of rounding either way.
  constexpr double Step = 1 / 18.2;
  EXPECT_GE(result, resumed - loop_seen - Step) << lines[0];
  EXPECT_LE(result, result_seen - key_sent + Step) << lines[0];

  // The rest of the run as usual.
  bool prompt = false;
  for (int attempt = 0; attempt < 3 && !prompt; ++attempt) {
    tap(w, XK_space);
    prompt = wait_until([&] { return rows_lit(w, 25, 25); }, 3000);
  }
  ASSERT_TRUE(prompt);
  tap(w, XK_space);
  ASSERT_TRUE(wait_exit(&program_, 5000));
  EXPECT_EQ(exit_code(program_), 0);
}

}  // namespace
