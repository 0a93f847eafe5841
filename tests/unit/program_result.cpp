// The result step of the procedure: the elapsed time from two readings of the time-of-day clock,
// and the result line on standard output when that cannot be written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "program/program.h"
#include "runtime/frame/frame.h"

namespace {

// A reading of the clock as the procedure gets it: a whole number of its 1/18.2 s steps since
// midnight, rounded to single precision.
float reading(int64_t steps) { return static_cast<float>(static_cast<double>(steps) / 18.2); }

constexpr int64_t StepsPerDay = 1'572'480;  // 86,400 s x 18.2

TEST(ProgramResult, ElapsedTimeOnBothSidesOfMidnight) {
  struct Case {
    const char* what;
    int64_t start_steps;
    int64_t end_steps;      // of the day the end falls in
    int64_t elapsed_steps;  // what really passed
  };
  const Case cases[] = {
      {"same day, a short run", 1'000, 1'400, 400},
      {"same day, late in the evening", StepsPerDay - 1'000, StepsPerDay - 10, 990},
      {"no step passed", 500'000, 500'000, 0},
      {"across midnight", StepsPerDay - 210, 190, 400},
      {"started in the last step of the day", StepsPerDay - 1, 0, 1},
      {"ended in the first step after midnight", StepsPerDay - 300, 0, 300},
      {"the day's last reading rounds up to a whole day", StepsPerDay, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const float start = reading(c.start_steps), end = reading(c.end_steps);
    const float elapsed = elapsed_seconds(start, end);
    const double truth = static_cast<double>(c.elapsed_steps) / 18.2;
    // The readings near a day's end are singles with steps of 2^-7 s; the result is off by no
    // more than that.
    EXPECT_NEAR(elapsed, truth, 1.0 / 128) << "start " << start << ", end " << end;
    EXPECT_GE(elapsed, 0.0f);
    if (end >= start) {
      // On one side of midnight the number is the benchmark's as it always was: the difference of
      // the two singles, rounded once.
      EXPECT_EQ(elapsed, static_cast<float>(static_cast<double>(end) - static_cast<double>(start)));
    }
  }
}

// Standard output pointed at a full device for the length of the call.
class ResultLineOnAFullDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    ASSERT_GE(saved_, 0);
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    dup2(full, STDOUT_FILENO);
    close(full);
    ExitCode.store(0);
  }
  void TearDown() override {
    std::clearerr(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    ExitCode.store(0);
  }
  int saved_ = -1;
};

TEST_F(ResultLineOnAFullDevice, IsSaidOnStandardErrorAndMakesTheExitCodeOne) {
  testing::internal::CaptureStderr();
  const bool written = write_result_line(" 12.5", 5);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(written);
  EXPECT_EQ(ExitCode.load(), 1);
  EXPECT_EQ(said, "quorvane: the result line could not be written to standard output: No space left on device\n");

  // A stream that refused once is asked afresh: a later line that goes through is not reported.
  dup2(saved_, STDOUT_FILENO);
  ExitCode.store(0);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(write_result_line(" 3", 2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Result:  3\n");
  EXPECT_EQ(ExitCode.load(), 0);
}

}  // namespace
