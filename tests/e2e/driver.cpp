// The driver behind tools/run, whole: it runs the shortened program twice on the test's Xvfb and
// its result lines, summary, JSON record and picture must agree with each other and with what the
// program showed; bad options are refused before anything runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/png_file.h"
#include "tests/support/xvfb.h"
#include "tools/driver.h"

namespace {

using namespace e2e;

constexpr int DriveMs = 120000;  // two short runs with their start-ups, on a loaded machine

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Outcome {
  int code = -1;  // -1: killed at the timeout
  std::string out;
  std::string err;
};

class Driver : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    char name[] = "/tmp/qv_drive_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    for (const char* f : {"/out", "/err", "/r.json", "/p.png", "/marker"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }

  // Runs qv_drive with the arguments; standard output and error go to files (not a terminal).
  Outcome drive(const std::vector<std::string>& arguments) {
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      setenv("QV_LOOP_LIMIT", "20000", 1);
      std::vector<char*> argv{const_cast<char*>(QV_DRIVE_BINARY)};
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QV_DRIVE_BINARY, argv.data());
      _exit(127);
    }
    Outcome outcome;
    int status = 0;
    const bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, DriveMs);
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    } else if (WIFEXITED(status)) {
      outcome.code = WEXITSTATUS(status);
    }
    outcome.out = read_file(out);
    outcome.err = read_file(err);
    return outcome;
  }

  std::string dir_;
};

TEST_F(Driver, TwoRunsGiveTheirLinesASummaryARecordAndThePicture) {
  const std::string json = dir_ + "/r.json", png = dir_ + "/p.png";
  const Outcome run = drive({"--runs", "2", "--json", json, "--screenshot", png, "--program",
                             QV_SHORT_BINARY});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "") << "progress or messages on a standard error that is no terminal";

  // Two result lines exactly as the program writes them, then the summary.
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  double seconds[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(parse_result_line(lines[i], &seconds[i])) << lines[i];
    EXPECT_EQ(lines[i].substr(0, 9), "Result:  ") << "two spaces: the sign position of a positive number";
    EXPECT_GE(seconds[i], 0.0);
  }
  ASSERT_EQ(run.out.back(), '\n');

  // The summary's arithmetic from the two lines: median = mean for two runs, and the sample
  // deviation of two values is their distance over the square root of two.
  double median = 0, low = 0, high = 0, cv = 0;
  int count = 0;
  ASSERT_EQ(std::sscanf(lines[2].c_str(), "Summary: runs=%d median=%lf min=%lf max=%lf cv=%lf%%", &count,
                        &median, &low, &high, &cv),
            5)
      << lines[2];
  const double mean = (seconds[0] + seconds[1]) / 2;
  EXPECT_EQ(count, 2);
  EXPECT_NEAR(median, mean, 1e-6 * mean + 1e-12);
  EXPECT_DOUBLE_EQ(low, std::min(seconds[0], seconds[1]));
  EXPECT_DOUBLE_EQ(high, std::max(seconds[0], seconds[1]));
  const double expected_cv = mean > 0 ? 100.0 * std::fabs(seconds[0] - seconds[1]) / std::sqrt(2.0) / mean : 0;
  EXPECT_NEAR(cv, expected_cv, 0.005 + 1e-9);

  // The record holds the same runs and summary, and where they ran.
  const nlohmann::json doc = nlohmann::json::parse(read_file(json));
  ASSERT_EQ(doc["runs"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(doc["runs"][i]["line"], lines[i]);
    EXPECT_EQ(doc["runs"][i]["seconds"].get<double>(), seconds[i]);
  }
  EXPECT_EQ(doc["summary"]["runs"], 2);
  EXPECT_DOUBLE_EQ(doc["summary"]["min"].get<double>(), low);
  EXPECT_DOUBLE_EQ(doc["summary"]["max"].get<double>(), high);
  EXPECT_NEAR(doc["summary"]["median"].get<double>(), median, 1e-6 * median + 1e-12);
  EXPECT_NEAR(doc["summary"]["cv_percent"].get<double>(), cv, 0.005 + 1e-9);
  EXPECT_GT(doc["machine"]["cores"].get<int>(), 0);
  EXPECT_FALSE(doc["machine"]["kernel"].get<std::string>().empty());
  EXPECT_FALSE(doc["build"]["compiler"].get<std::string>().empty());
  EXPECT_EQ(doc["display"], std::getenv("DISPLAY"));
  // What the program's own window got from the server's OpenGL.
  ASSERT_TRUE(doc["opengl"].is_object()) << "no report from the program's window";
  EXPECT_FALSE(doc["opengl"]["vendor"].get<std::string>().empty());
  EXPECT_FALSE(doc["opengl"]["renderer"].get<std::string>().empty());
  EXPECT_FALSE(doc["opengl"]["version"].get<std::string>().empty());
  EXPECT_TRUE(doc["opengl"]["swap_interval"].is_null() || doc["opengl"]["swap_interval"].get<int>() >= 0);

  // The picture is the last run's result screen: its line in colour 2 on row 7 from column 23, to
  // the pixel, and nothing of the loop left around it.
  RgbImage image;
  ASSERT_TRUE(read_png_rgb(png, &image));
  ASSERT_EQ(image.width, 640);
  ASSERT_EQ(image.height, 400);
  EXPECT_EQ(text_mismatch(image, 7, 23, lines[1], palette_rgb(2)), "");
  EXPECT_EQ(ink_in_cells(image, 1, 6, 1, 80), 0);
  EXPECT_EQ(ink_in_cells(image, 7, 7, 1, 22), 0);
  EXPECT_EQ(ink_in_cells(image, 9, 25, 1, 80), 0);
}

// Each refusal: exit code 2, one line on standard error, and the program never started (it would
// have made the marker file).
TEST_F(Driver, BadOptionsAreRefusedBeforeAnythingRuns) {
  const std::string marker = dir_ + "/marker";
  const std::vector<std::vector<std::string>> cases = {
      {"--runs", "0"},
      {"--runs", "two"},
      {"--repeat", "2"},
      {"--json", dir_ + "/missing/r.json"},
      {"--screenshot", dir_},
  };
  for (std::vector<std::string> arguments : cases) {
    SCOPED_TRACE(arguments[0] + " " + arguments[1]);
    for (const char* a : {"--program", "/usr/bin/touch", "--", marker.c_str()}) arguments.push_back(a);
    const Outcome run = drive(arguments);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    struct stat s;
    EXPECT_NE(stat(marker.c_str(), &s), 0) << "the program ran";
  }
}

}  // namespace
