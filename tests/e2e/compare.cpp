// compare whole: the command on real record files, its verdicts on standard output in each format,
// its exit codes, its chart rendered by a real SVG renderer (rsvg-convert) with each bar as high as
// its median and a dot at each run; and every refusal in one line with nothing written.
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

#include <nlohmann/json.hpp>

#include "tests/support/png_file.h"
#include "tools/comparison/compare_records.h"
#include "tests/support/run_output.h"

namespace {

// A record of format 2 (no fingerprint) with these runs.
std::string record_text(const std::vector<double>& seconds, const std::string& cpu, const std::string& result = "") {
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  std::string runs;
  for (double s : seconds) runs += std::string(runs.empty() ? "" : ", ") + "{\"seconds\": " + std::to_string(s) + "}";
  return "{\"format\": \"quorvane-result\", \"format_version\": 2, \"machine\": {\"cpu_model\": \"" + cpu +
         "\", \"cores\": 2}, \"opengl\": {\"renderer\": \"llvmpipe\"}, " +
         (result.empty() ? "" : "\"result\": " + result + ", ") + "\"runs\": [" + runs +
         "], \"summary\": {\"runs\": " + std::to_string(n) + ", \"median\": " + std::to_string(median) +
         ", \"min\": " + std::to_string(sorted.front()) + ", \"max\": " + std::to_string(sorted.back()) +
         ", \"cv_percent\": 4.5}}\n";
}

std::vector<double> times(const std::vector<double>& values, double factor) {
  std::vector<double> out;
  for (double v : values) out.push_back(v * factor);
  return out;
}

// Six runs about 10 s; b takes twice as long run for run, c 0.475 times: the shifts are exact.
const std::vector<double> ReferenceRuns = {9.5, 10.25, 9.75, 10, 10.5, 10};

class Compare : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qv_compare_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    std::ofstream(dir_ + "/a.json") << record_text(ReferenceRuns, "Slow CPU");
    std::ofstream(dir_ + "/b.json") << record_text(times(ReferenceRuns, 2), "Other CPU");
    std::ofstream(dir_ + "/c.json") << record_text(times(ReferenceRuns, 0.475), "Fast CPU");
  }
  void TearDown() override {
    for (const char* f : {"a.json", "b.json", "c.json", "package.json", "chart.svg", "chart.png", "rendered.png",
                          "out", "err", "bad.json"})
      unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }

  Outcome compare(const std::vector<std::string>& arguments, const std::string& out_path = "") {
    const std::string out = out_path.empty() ? dir_ + "/out" : out_path;
    Outcome outcome = run_to_files(QV_COMPARE_BINARY, "qv_compare", arguments, out, dir_ + "/err",
                                   [&] { return chdir(dir_.c_str()) == 0; });
    // Output sent to a file of the test's choosing is the test's to read.
    if (!out_path.empty()) outcome.out = "";
    return outcome;
  }

  bool exists(const std::string& name) { return access((dir_ + "/" + name).c_str(), F_OK) == 0; }
  std::string dir_;
};

TEST_F(Compare, TableAndChartAgreeWithTheRecords) {
  const Outcome run = compare({"a.json", "b.json", "c.json", "--plot", "chart.svg"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("| a.json | Slow CPU, 2 cores | llvmpipe | 6 | 10.00 | 9.50–10.50 | 4.50% | reference |  |\n"),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("| b.json | Other CPU, 2 cores | llvmpipe | 6 | 20.00 | 19.00–21.00 | 4.50% | slower by 100.0 % "
                         "(95 % CI "),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("| c.json | Fast CPU, 2 cores | llvmpipe | 6 | 4.75 | 4.51–4.99 | 4.50% | faster by 52.5 % "
                         "(95 % CI "),
            std::string::npos) << run.out;
  // Six apart from six, each with a tie of two (10 s twice in a, so 20 s in b): the normal
  // approximation, U = 36 against 18, a variance of 36/12 * (13 - 12/132), z = 17.5 / 6.223 = 2.812.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 7) << run.out;
  EXPECT_NE(run.out.find(" | 0.0049 |\n| c.json"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n\nNone of the records has a fingerprint (records from before format 3): compare cannot tell "
                         "what differs between them.\n"),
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
    // Down a column in the bar's left part, between the first two runs' dots.
    const int x = static_cast<int>(layout.bar_x[i] + layout.bar_width / layout.runs[i]);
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

    // A dark dot at each run, over the bar or beside its top.
    for (size_t r = 0; r < records[i].seconds.size(); ++r)
      EXPECT_TRUE(is_dark(static_cast<int>(layout.run_x(i, r)), static_cast<int>(layout.y_of(records[i].seconds[r]))))
          << "run " << r + 1;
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
      {{"--sort", "a.json"}, "qv_compare: unknown option '--sort' (see --help)\n"},
      {{}, "qv_compare: no records to compare (usage: compare [OPTIONS] A.json B.json...; see --help)\n"},
      {{"a.json", "b.json", "--threshold", "x", "--plot", "chart.svg"},
       "qv_compare: --threshold takes a percentage from 0 to 100, not 'x'\n"},
      {{"a.json", "b.json", "--threshold=101"}, "qv_compare: --threshold takes a percentage from 0 to 100, not '101'\n"},
      {{"a.json", "b.json", "--threshold", "-1"}, "qv_compare: --threshold takes a percentage from 0 to 100, not '-1'\n"},
      {{"a.json", "b.json", "--threshold", "nan"}, "qv_compare: --threshold takes a percentage from 0 to 100, not 'nan'\n"},
      {{"a.json", "b.json", "--threshold", "2%"}, "qv_compare: --threshold takes a percentage from 0 to 100, not '2%'\n"},
      {{"a.json", "b.json", "--threshold"}, "qv_compare: --threshold needs a value\n"},
      {{"a.json", "b.json", "--format", "xml"}, "qv_compare: --format takes markdown, csv or json, not 'xml'\n"},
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

// Records compare cannot judge: one line naming the file and the problem, exit 2, nothing written.
TEST_F(Compare, RecordsItCannotJudge) {
  struct Case {
    const char* name;
    std::string record;
    std::string error;
  };
  const Case cases[] = {
      {"milliseconds", record_text(ReferenceRuns, "CPU", R"({"unit": "ms", "lower_is_better": true})"),
       "qv_compare: 'bad.json' measures in \"ms\", not seconds (\"s\"): compare judges times\n"},
      {"higher is better", record_text(ReferenceRuns, "CPU", R"({"unit": "s", "lower_is_better": false})"),
       "qv_compare: 'bad.json' does not count lower as better: compare judges times, lower being better\n"},
      {"a run of 0 s", record_text({9.5, 0, 10}, "CPU"),
       "qv_compare: 'bad.json' has a run that is not a positive finite number of seconds (run 2: 0)\n"},
      {"a negative run", record_text({9.5, 10, -0.5}, "CPU"),
       "qv_compare: 'bad.json' has a run that is not a positive finite number of seconds (run 3: -0.5)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ + "/bad.json") << c.record;
    const Outcome run = compare({"a.json", "bad.json", "--plot", "chart.svg"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(exists("chart.svg"));
  }
}

// What a script reads: CSV and JSON, the exit code of --fail-on-regression, --help and --version.
TEST_F(Compare, FormatsAndExitCodesForScripts) {
  const Outcome csv = compare({"--format", "csv", "a.json", "b.json", "c.json"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  EXPECT_EQ(csv.out.rfind("file,machine,renderer,runs,median_seconds,min_seconds,max_seconds,cv_percent,noise_warnings,"
                          "verdict,shift_percent,ci_low_percent,ci_high_percent,p_value,differing_fields\n"
                          "a.json,\"Slow CPU, 2 cores\",llvmpipe,6,10,9.5,10.5,4.5,0,reference,,,,,\n"
                          "b.json,\"Other CPU, 2 cores\",llvmpipe,6,20,19,21,4.5,0,slower,100,",
                          0),
            0u)
      << csv.out;
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 4) << csv.out;

  const Outcome json = compare({"a.json", "b.json", "c.json", "--format=json", "--threshold", "2.5"});
  ASSERT_EQ(json.code, 0) << json.err;
  const nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << json.out;
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["file"], "b.json");
  EXPECT_EQ(parsed[0]["verdict"], "slower");
  EXPECT_NEAR(parsed[0]["shift_percent"].get<double>(), 100.0, 1e-9);
  EXPECT_NEAR(parsed[0]["p_value"].get<double>(), 0.0049220, 1e-7);
  EXPECT_EQ(parsed[0]["runs"], nlohmann::json({6, 6}));
  EXPECT_EQ(parsed[0]["threshold_percent"], 2.5);
  EXPECT_TRUE(parsed[0]["differing_fields"].is_null()) << "records of format 2 cannot tell";
  EXPECT_EQ(parsed[1]["verdict"], "faster");

  struct Case {
    std::vector<std::string> arguments;
    int code;
  };
  const Case codes[] = {
      {{"a.json", "b.json", "--fail-on-regression"}, 4},
      {{"a.json", "c.json", "--fail-on-regression"}, 0},
      {{"a.json", "c.json", "b.json", "--fail-on-regression", "--format", "json"}, 4},
      {{"a.json", "b.json"}, 0},
      // Twice as slow is within a threshold of 100 %: reported, not failed on.
      {{"a.json", "b.json", "--fail-on-regression", "--threshold", "100"}, 0},
  };
  for (const Case& c : codes) {
    const Outcome run = compare(c.arguments);
    EXPECT_EQ(run.code, c.code) << c.arguments.size() << " arguments: " << run.err;
    EXPECT_NE(run.out, "") << "the comparison is written whatever the exit code";
  }

  const Outcome help = compare({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: compare [OPTIONS] A.json B.json [...]\n", 0), 0u) << help.out;
  for (const char* line : {"  --threshold PCT", "  --format FORMAT", "  --fail-on-regression", "  0  the comparison",
                           "  1  a failure", "  2  bad usage", "  4  --fail-on-regression"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  const Outcome version = compare({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_NE(version.out.find("reads result records of format 1 to 3\n"), std::string::npos) << version.out;
}

TEST_F(Compare, ATableThatCannotBeWrittenIsAnError) {
  const Outcome run = compare({"a.json", "b.json"}, "/dev/full");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "qv_compare: cannot write the table to standard output: No space left on device\n");
}

}  // namespace

namespace {

// Unescaped '|' in a markdown row: the cell separators.
size_t separators(const std::string& row) {
  size_t count = 0;
  for (size_t i = 0; i < row.size(); ++i) {
    size_t backslashes = 0;
    for (size_t k = i; k > 0 && row[k - 1] == '\\'; --k) ++backslashes;
    if (row[i] == '|' && backslashes % 2 == 0) ++count;
  }
  return count;
}

// A host name and a renderer that hold every kind of trouble for a format: markup, separators,
// line breaks, a terminal's colour and title sequences, a bell and a C1 introducer. The table stays
// one row with its cells, shows no raw HTML and sends no escape to the terminal, and the chart stays
// an SVG a real renderer takes.
TEST_F(Compare, HostileTextsStayTextInEveryFormat) {
  nlohmann::json doc = nlohmann::json::parse(record_text(times(ReferenceRuns, 2), "Evil CPU"));
  doc["host"] = "box|x <script>alert(1)</script> & \n\x1b[31mred\x07";
  doc["opengl"]["renderer"] = "gpu|<b>bold</b>\r\n\x1b]0;title\x07 \xC2\x9B" "31m";
  std::ofstream(dir_ + "/evil.json") << doc.dump();
  const Outcome run = compare({"a.json", "evil.json", "--plot", "chart.svg"});
  ASSERT_EQ(run.code, 0) << run.err;
  for (const std::string& text : {run.out, run.err, read_file(dir_ + "/chart.svg")}) {
    EXPECT_EQ(text.find_first_of(std::string("\x1b\x07\r", 3)), std::string::npos) << text;
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
    EXPECT_EQ(text.find("<script"), std::string::npos) << text;
    EXPECT_EQ(text.find("<b>"), std::string::npos) << text;
  }
  std::vector<std::string> rows;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("| ", 0) == 0) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u) << run.out;  // the heading and a row for each record
  EXPECT_EQ(separators(rows[2]), separators(rows[0])) << rows[2];
  EXPECT_EQ(rows[2].rfind("| evil.json | Evil CPU, 2 cores (box\\|x &lt;script&gt;", 0), 0u) << rows[2];
  const std::string command = "rsvg-convert -o '" + dir_ + "/rendered.png' '" + dir_ + "/chart.svg' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << read_file(dir_ + "/chart.svg");
  unlink((dir_ + "/evil.json").c_str());
}

// What is not a record file is refused at once: a device never ends, a FIFO would block the read.
// The chart through a link to standard output is written through it, ahead of the table.
TEST_F(Compare, StreamsAsInputAndOutput) {
  ASSERT_EQ(mkfifo((dir_ + "/pipe.json").c_str(), 0600), 0);
  struct Case {
    std::string file, error;
  };
  const Case cases[] = {
      {"/dev/zero", "qv_compare: cannot read '/dev/zero': a character device, not a file\n"},
      {"pipe.json", "qv_compare: cannot read 'pipe.json': a FIFO, not a file\n"},
  };
  for (const Case& c : cases) {
    const Outcome run = compare({"a.json", c.file});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(run.out, "");
  }
  unlink((dir_ + "/pipe.json").c_str());

  ASSERT_EQ(symlink("/dev/stdout", (dir_ + "/to_out.svg").c_str()), 0);
  std::ofstream(dir_ + "/out") << "earlier\n";
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open((dir_ + "/out").c_str(), O_WRONLY | O_APPEND);
    dup2(o, STDOUT_FILENO);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    execl(QV_COMPARE_BINARY, "qv_compare", "a.json", "b.json", "--plot", "to_out.svg", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string out = read_file(dir_ + "/out");
  EXPECT_EQ(out.rfind("earlier\n<?xml", 0), 0u) << "the log was replaced: " << out.substr(0, 200);
  const size_t end = out.find("</svg>\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(out.find("| a.json |", end), out.find("| a.json |")) << "the table follows the chart";
  struct stat s;
  ASSERT_EQ(lstat((dir_ + "/to_out.svg").c_str(), &s), 0);
  EXPECT_TRUE(S_ISLNK(s.st_mode));
  unlink((dir_ + "/to_out.svg").c_str());
}

}  // namespace
