// compare whole: the command on real record files, its table on standard output, its chart
// rendered by a real SVG renderer (rsvg-convert) with each bar as high as its median; and every
// refusal in one line with nothing written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/png_file.h"
#include "tools/comparison/compare_records.h"
#include "tests/support/run_output.h"

namespace {

std::string record_text(const std::vector<double>& seconds, double median, const std::string& cpu) {
  std::string runs;
  for (double s : seconds) runs += std::string(runs.empty() ? "" : ", ") + "{\"seconds\": " + std::to_string(s) + "}";
  const double low = *std::min_element(seconds.begin(), seconds.end());
  const double high = *std::max_element(seconds.begin(), seconds.end());
  return "{\"format\": \"quorvane-result\", \"machine\": {\"cpu_model\": \"" + cpu +
         "\", \"cores\": 2}, \"opengl\": {\"renderer\": \"llvmpipe\"}, \"runs\": [" + runs +
         "], \"summary\": {\"runs\": " + std::to_string(seconds.size()) + ", \"median\": " +
         std::to_string(median) + ", \"min\": " + std::to_string(low) + ", \"max\": " +
         std::to_string(high) + ", \"cv_percent\": 4.5}}\n";
}

class Compare : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qv_compare_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    std::ofstream(dir_ + "/a.json") << record_text({9, 10, 11}, 10, "Slow CPU");
    std::ofstream(dir_ + "/b.json") << record_text({18, 20, 23}, 20, "Other CPU");
    std::ofstream(dir_ + "/c.json") << record_text({4.5, 4.75, 5}, 4.75, "Fast CPU");
  }
  void TearDown() override {
    for (const char* f : {"a.json", "b.json", "c.json", "package.json", "chart.svg", "chart.png", "rendered.png",
                          "out", "err"})
      unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }

  Outcome compare(const std::vector<std::string>& arguments, const std::string& out_path = "") {
    const std::string out = out_path.empty() ? dir_ + "/out" : out_path, err = dir_ + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      std::vector<char*> argv{const_cast<char*>("qv_compare")};
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QV_COMPARE_BINARY, argv.data());
      _exit(127);
    }
    Outcome outcome;
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
    outcome.out = out_path.empty() ? read_file(out) : "";
    outcome.err = read_file(err);
    return outcome;
  }

  bool exists(const std::string& name) { return access((dir_ + "/" + name).c_str(), F_OK) == 0; }
  std::string dir_;
};

TEST_F(Compare, TableAndChartAgreeWithTheRecords) {
  const Outcome run = compare({"a.json", "b.json", "c.json", "--plot", "chart.svg"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 5) << run.out;
  EXPECT_NE(run.out.find("| a.json | Slow CPU, 2 cores | llvmpipe | 3 | 10 | 9–11 | 4.50% | 1.000 | reference |"),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("| b.json | Other CPU, 2 cores | llvmpipe | 3 | 20 | 18–23 | 4.50% | 2.000 | slower by 100.0% |"),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("| c.json | Fast CPU, 2 cores | llvmpipe | 3 | 4.75 | 4.5–5 | 4.50% | 0.475 | faster by 52.5% |"),
            std::string::npos) << run.out;

  // The chart through a real renderer: each bar's top at its median, its line from min to max.
  const std::string rendered = dir_ + "/rendered.png";
  const std::string command = "rsvg-convert -o '" + rendered + "' '" + dir_ + "/chart.svg'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "rsvg-convert (librsvg2-bin) is needed";
  RgbImage image;
  ASSERT_TRUE(read_png_rgb(rendered, &image));
  std::vector<ComparedRecord> records(3);
  std::string error;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(load_compared_record(dir_ + "/" + std::string(1, static_cast<char>('a' + i)) + ".json",
                                     &records[i], &error)) << error;
  const PlotLayout layout = plot_layout(records);
  ASSERT_EQ(image.width, layout.width);
  ASSERT_EQ(image.height, layout.height);
  const auto is_bar = [&](int x, int y) {
    const uint32_t p = image.pixel(x, y);
    const int r = static_cast<int>(p >> 16), g = static_cast<int>((p >> 8) & 0xFF), b = static_cast<int>(p & 0xFF);
    return b > 150 && r < 100 && g > 80 && g < 140;
  };
  const auto is_dark = [&](int x, int y) { return (image.pixel(x, y) & 0xFFFFFF) < 0x303030; };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].file);
    // Down a column in the bar's left part, away from the min-max line and its caps.
    const int x = static_cast<int>(layout.bar_x[i]) + 10;
    int top = -1;
    for (int y = 0; y < static_cast<int>(layout.baseline_y); ++y)
      if (is_bar(x, y)) {
        top = y;
        break;
      }
    ASSERT_GE(top, 0) << "no bar";
    const double height = layout.baseline_y - top;
    const double expected = layout.baseline_y - layout.y_of(records[i].median);
    EXPECT_NEAR(height, expected, 1.5);

    // The line is one dark run through the bar's top, from the maximum's cap to the minimum's.
    const int centre = static_cast<int>(layout.bar_x[i] + layout.bar_width / 2);
    int y_top = static_cast<int>(layout.y_of(records[i].median));
    int y_bottom = y_top;
    ASSERT_TRUE(is_dark(centre, y_top));
    while (y_top > 0 && is_dark(centre, y_top - 1)) --y_top;
    while (y_bottom + 1 < image.height && is_dark(centre, y_bottom + 1)) ++y_bottom;
    EXPECT_NEAR(y_top, layout.y_of(records[i].max) - 1, 2.0);
    EXPECT_NEAR(y_bottom, layout.y_of(records[i].min) + 1, 2.0);
  }

  // As a PNG straight away.
  const Outcome png = compare({"a.json", "b.json", "--plot=chart.png"});
  ASSERT_EQ(png.code, 0) << png.err;
  ASSERT_TRUE(read_png_rgb(dir_ + "/chart.png", &image));
  EXPECT_EQ(image.width, plot_layout({records[0], records[1]}).width);
}

// Each refusal: one line naming the problem, exit 2, and the chart the user had is untouched.
TEST_F(Compare, RefusalsWriteNothing) {
  std::ofstream(dir_ + "/package.json") << R"({"name": "something", "version": "1.0.0"})";
  std::ofstream(dir_ + "/chart.svg") << "the user's chart";
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"a.json", "package.json", "--plot", "chart.svg"},
       "qv_compare: 'package.json' is not a Quorvane result record (no summary)\n"},
      {{"a.json", "missing.json", "--plot", "chart.svg"},
       "qv_compare: cannot read 'missing.json': No such file or directory\n"},
      {{"a.json", "chart.svg", "--plot", "chart.svg"}, "qv_compare: --plot would write over the record 'chart.svg'\n"},
      {{"a.json", "--plot", "chart.txt"}, "qv_compare: --plot draws an SVG or a PNG: its name must end in .svg or .png, not 'chart.txt'\n"},
      {{"a.json", "--plot", "missing/chart.svg"}, "qv_compare: cannot write 'missing/chart.svg': No such file or directory\n"},
      {{"a.json", "--plot"}, "qv_compare: --plot needs a value\n"},
      {{"--sort", "a.json"}, "qv_compare: unknown option '--sort'\n"},
      {{}, "qv_compare: no records to compare (usage: compare [--plot FILE.svg] A.json B.json...)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Outcome run = compare(c.arguments);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(dir_ + "/chart.svg"), "the user's chart");
  }
  EXPECT_FALSE(exists("chart.png"));
  EXPECT_FALSE(exists("chart.txt"));
}

TEST_F(Compare, ATableThatCannotBeWrittenIsAnError) {
  const Outcome run = compare({"a.json", "b.json"}, "/dev/full");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "qv_compare: cannot write the table to standard output: No space left on device\n");
}

}  // namespace
