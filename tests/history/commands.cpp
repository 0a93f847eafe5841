// The history's commands run whole, as a user runs them: tools/results trend, check and report over
// a real SQLite store filled by tools/results import. Their outputs, their exit codes (4 for a
// regression with --fail-on-regression) and their refusals, which leave nothing written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/run_output.h"

namespace {

using nlohmann::json;

std::string folder_for_test() {
  char name[] = "/tmp/qv_history_commands.XXXXXX";
  if (mkdtemp(name) == nullptr) return "";
  return name;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using Ran = Outcome;

Ran run_results(const std::string& folder, const std::vector<std::string>& arguments) {
  return run_to_files(QV_RESULTS_BINARY, "results", arguments, folder + "/stdout", folder + "/stderr", [&] {
    unsetenv("QUORVANE_STORE");
    setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    return chdir(folder.c_str()) == 0;
  });
}

// A record of format 3 with five runs spread ±0.3 % around `median`.
json record_of(int day, const std::string& host, double median, const std::string& tag, const std::string& renderer) {
  json runs = json::array();
  const double spread[] = {-0.003, -0.001, 0, 0.001, 0.003};
  for (int i = 0; i < 5; ++i) runs.push_back({{"run", i + 1}, {"seconds", median * (1 + spread[i])}});
  const json fingerprint = {{"gl_renderer", renderer}, {"cpu_cores", 2}};
  return {{"format", "quorvane-result"},
          {"format_version", 3},
          {"time", "2026-11-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T10:00:00Z"},
          {"host", host},
          {"tag", tag},
          {"series_id", host + "-" + std::to_string(day)},
          {"fingerprint", fingerprint},
          {"fingerprint_id", renderer == "llvmpipe" ? "00000000000000aa" : "00000000000000bb"},
          {"runs", runs},
          {"summary", {{"runs", 5}, {"median", median}, {"min", median * 0.997}, {"max", median * 1.003}, {"cv_percent", 0.2}}},
          {"machine", {{"cpu_model", "X"}, {"cores", 2}}}};
}

class HistoryCommands : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = folder_for_test();
    ASSERT_FALSE(folder_.empty());
    store_ = folder_ + "/results.sqlite";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Imports one record a day on bench-1: 10 s for the first `before` days, then `after_median`
  // with a new renderer; the last day is tagged "release".
  void fill(int days, int before, double after_median, const std::string& extra_host = "") {
    std::vector<std::string> arguments{"--store", store_, "import"};
    for (int day = 1; day <= days; ++day) {
      const bool late = day > before;
      const std::string file = folder_ + "/r" + std::to_string(day) + ".json";
      write_file(file, record_of(day, "bench-1", late ? after_median : 10.0, day == 1 ? "release" : "nightly",
                                 late ? "radeonsi" : "llvmpipe")
                           .dump());
      arguments.push_back(file);
    }
    if (!extra_host.empty()) {
      const std::string file = folder_ + "/other.json";
      write_file(file, record_of(days + 1, extra_host, 20.0, "nightly", "llvmpipe").dump());
      arguments.push_back(file);
    }
    const Ran ran = run_results(folder_, arguments);
    ASSERT_EQ(ran.code, 0) << ran.err;
  }
  Ran results(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--store", store_});
    return run_results(folder_, arguments);
  }

  std::string folder_, store_;
};

TEST_F(HistoryCommands, TrendShowsTheStepAndDrawsIt) {
  fill(16, 8, 10.5);
  Ran ran = results({"trend", "--plot", "trend.svg"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_NE(ran.out.find("| 9 | 2026-11-09T10:00:00Z | nightly |"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("Steps: 1"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("before series 9 (2026-11-09T10:00:00Z)"), std::string::npos) << ran.out;
  const std::string svg = read_file(folder_ + "/trend.svg");
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("<line class=\"step\""), std::string::npos);

  ran = results({"trend", "--format", "json", "--since", "2026-11-10"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  const json document = json::parse(ran.out);
  EXPECT_EQ(document["series"].size(), 7u);
  EXPECT_TRUE(document["steps"].empty());

  ran = results({"trend", "--plot", "trend.png", "--format", "csv"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(read_file(folder_ + "/trend.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), "id,time,host,tag,commit,runs,median,min,max,step_percent,step_p");
}

TEST_F(HistoryCommands, TrendRefusesWhatItCannotDraw) {
  fill(6, 6, 10, "bench-2");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* message;
  } cases[] = {
      {{"trend"}, 2, "the selection holds 2 hosts (bench-1, bench-2): a trend is one machine's history"},
      {{"trend", "--host", "bench-3"}, 1, "no series in the selection (host bench-3)"},
      {{"trend", "--format", "xml"}, 2, "--format is markdown, csv or json, not 'xml'"},
      {{"trend", "--plot", "trend.pdf"}, 2, "must end in .svg or .png"},
      {{"trend", "--plot", "no/such/folder/t.svg"}, 2, "no/such/folder/t.svg"},
      {{"trend", "--since", "yesterday"}, 2, "--since needs a date"},
      {{"trend", "extra"}, 2, "trend takes no argument 'extra'"},
      {{"trend", "--fail-on-regression"}, 2, "unknown option '--fail-on-regression'"},
  };
  for (const Case& c : cases) {
    const Ran ran = results(c.arguments);
    EXPECT_EQ(ran.code, c.status) << c.arguments.back() << ": " << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/trend.pdf"));
  // One host, or one fingerprint across hosts, is a history.
  EXPECT_EQ(results({"trend", "--host", "bench-2"}).code, 0);
  EXPECT_EQ(results({"trend", "--fingerprint", "00000000000000aa"}).code, 0);
}

TEST_F(HistoryCommands, CheckGivesTheVerdictAndFailsOnARegressionWhenAsked) {
  fill(6, 5, 10.5);  // the newest is 5 % slower than all before it
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* verdict;
  } cases[] = {
      {{"check"}, 0, "series 6 is slower by 5.0 %"},
      {{"check", "--fail-on-regression"}, 4, "series 6 is slower by 5.0 %"},
      {{"check", "--baseline", "release", "--fail-on-regression"}, 4, "(baseline release)"},
      {{"check", "--baseline", "3", "--fail-on-regression", "--threshold", "10"}, 0, "negligible: within ±10 %"},
      {{"check", "--baseline", "bench-1-2"}, 0, "baseline: series 2,"},
  };
  for (const Case& c : cases) {
    const Ran ran = results(c.arguments);
    EXPECT_EQ(ran.code, c.status) << c.arguments.back() << ": " << ran.err;
    EXPECT_NE(ran.out.find(c.verdict), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("fingerprints differ: gl_renderer \"llvmpipe\" → \"radeonsi\""), std::string::npos) << ran.out;
  }
  // Against a series that was no slower, no failure.
  Ran ran = results({"check", "--since", "2026-11-06", "--baseline", "5", "--fail-on-regression"});
  EXPECT_EQ(ran.code, 4) << ran.out << ran.err;  // 5 is outside the selection but named by its id
  ran = results({"check", "--until-never"});
  EXPECT_EQ(ran.code, 2);
}

TEST_F(HistoryCommands, CheckRefusesWithoutABaseline) {
  fill(3, 3, 10);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* message;
  } cases[] = {
      {{"check", "--baseline", "weekly"}, 1, "no series before the newest has the id or tag 'weekly'"},
      {{"check", "--baseline", "3"}, 1, "the baseline '3' is the newest series itself"},
      {{"check", "--since", "2026-11-03"}, 1, "the selection holds one series: nothing to check it against"},
      {{"check", "--threshold", "-1"}, 2, "--threshold needs a percentage from 0 to 100, not '-1'"},
      {{"check", "--baseline"}, 2, "--baseline needs a value"},
  };
  for (const Case& c : cases) {
    const Ran ran = results(c.arguments);
    EXPECT_EQ(ran.code, c.status) << c.arguments.back() << ": " << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  }
}

TEST_F(HistoryCommands, ReportIsWrittenWholeWithTheNewestScreenshot) {
  // Two records name screenshots: the newer one's file is gone, the older one's is there.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";
  write_file(folder_ + "/old.png", png);
  json older = record_of(1, "bench-1", 10, "nightly", "llvmpipe");
  older["screenshot"] = folder_ + "/old.png";
  json newer = record_of(2, "bench-1", 10, "nightly", "llvmpipe");
  newer["screenshot"] = folder_ + "/gone.png";
  write_file(folder_ + "/a.json", older.dump());
  write_file(folder_ + "/b.json", newer.dump());
  ASSERT_EQ(results({"import", "a.json", "b.json"}).code, 0);

  Ran ran = results({"report", "-o", "report.html"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "report.html: 2 series\n");
  EXPECT_NE(ran.err.find("the screenshot '" + folder_ + "/gone.png' of series 2 cannot be shown"), std::string::npos)
      << ran.err;
  const std::string page = read_file(folder_ + "/report.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<p>Series 1, " + folder_ + "/old.png</p>"), std::string::npos);
  EXPECT_NE(page.find("data:image/png;base64,iVBORw0KGgpyZXN0IG9mIGEgcGljdHVyZQ=="), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");

  // A page that cannot be written, or no page named: refused, nothing left behind.
  write_file(folder_ + "/keep.html", "mine");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* message;
  } cases[] = {
      {{"report"}, 2, "report needs -o FILE.html"},
      {{"report", "-o", "missing/report.html"}, 2, "missing/report.html"},
      {{"report", "-o", "keep.html", "--since", "2026-13-01"}, 2, "--since needs a date"},
      {{"--store", folder_ + "/none.sqlite", "report", "-o", "keep.html"}, 1, "none.sqlite"},
  };
  for (const Case& c : cases) {
    ran = results(c.arguments);
    EXPECT_EQ(ran.code, c.status) << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
  }
  EXPECT_EQ(read_file(folder_ + "/keep.html"), "mine");
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/missing"));
}

}  // namespace
