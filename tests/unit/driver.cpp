// The driver's logic without a display: its options, the summary of several runs, the result
// lines it reads, the JSON record it writes and the files it checks and writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/png_file.h"
#include "tools/driver.h"

namespace {

// ---- Options ------------------------------------------------------------------------------------

struct OptionCase {
  const char* name;
  std::vector<std::string> arguments;
  // Expected on success (error empty):
  int32_t runs;
  std::string json;
  std::string screenshot;
  bool summary;
  std::vector<std::string> program;
  // Or a part of the expected message:
  std::string error;
};

TEST(DriverOptions, Table) {
  const std::vector<OptionCase> cases = {
      {"plain", {"--program", "q"}, 1, "", "", false, {"q"}, ""},
      {"runs", {"--runs", "3", "--program", "q"}, 3, "", "", true, {"q"}, ""},
      {"runs with =", {"--runs=12", "--program=q"}, 12, "", "", true, {"q"}, ""},
      {"largest runs", {"--runs", "999999999", "--program", "q"}, 999999999, "", "", true, {"q"}, ""},
      {"later value wins", {"--runs", "2", "--runs", "5", "--program", "q"}, 5, "", "", true, {"q"}, ""},
      {"json and picture", {"--program", "q", "--json", "r.json", "--screenshot", "s.png"}, 1,
       "r.json", "s.png", true, {"q"}, ""},
      {"program arguments after --", {"--program", "q", "--", "a", "--runs", "-b"}, 1, "", "", false,
       {"q", "a", "--runs", "-b"}, ""},
      {"positional program keeps the rest", {"--tap", "q", "--runs", "x"}, 1, "", "", false,
       {"q", "--runs", "x"}, ""},
      {"zero runs", {"--runs", "0", "--program", "q"}, 0, "", "", false, {}, "--runs needs a whole number"},
      {"negative runs", {"--runs", "-1", "--program", "q"}, 0, "", "", false, {}, "not '-1'"},
      {"non-numeric runs", {"--runs", "three", "--program", "q"}, 0, "", "", false, {}, "not 'three'"},
      {"trailing junk", {"--runs", "3x", "--program", "q"}, 0, "", "", false, {}, "not '3x'"},
      {"sign", {"--runs", "+3", "--program", "q"}, 0, "", "", false, {}, "not '+3'"},
      {"overflow", {"--runs", "99999999999999999999", "--program", "q"}, 0, "", "", false, {}, "--runs needs"},
      {"missing runs value", {"--program", "q", "--runs"}, 0, "", "", false, {}, "--runs needs a value"},
      {"empty json value", {"--json=", "--program", "q"}, 0, "", "", false, {}, "--json needs a value"},
      {"missing picture value", {"--program", "q", "--screenshot"}, 0, "", "", false, {}, "--screenshot needs a value"},
      {"unknown long option", {"--rusn", "3", "--program", "q"}, 0, "", "", false, {}, "unknown option '--rusn'"},
      {"unknown short option", {"-r", "--program", "q"}, 0, "", "", false, {}, "unknown option '-r'"},
      {"unknown option with value", {"--runs-x=2", "--program", "q"}, 0, "", "", false, {}, "unknown option '--runs-x=2'"},
      {"stray argument", {"--program", "q", "extra"}, 0, "", "", false, {}, "unexpected argument 'extra'"},
      {"-- without a program", {"--", "q"}, 0, "", "", false, {}, "need --program"},
      {"no program", {"--runs", "2"}, 0, "", "", false, {}, "no program"},
      {"nothing", {}, 0, "", "", false, {}, "no program"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    DriveOptions options;
    std::string error;
    const bool ok = parse_drive_options(c.arguments, &options, &error);
    if (!c.error.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(options.runs, c.runs);
    EXPECT_EQ(options.json_path, c.json);
    EXPECT_EQ(options.screenshot_path, c.screenshot);
    EXPECT_EQ(options.summary, c.summary);
    EXPECT_EQ(options.program, c.program);
  }
}

TEST(DriverOptions, TapAndCheckAreFlags) {
  DriveOptions options;
  std::string error;
  ASSERT_TRUE(parse_drive_options({"--check", "--tap", "--program", "q"}, &options, &error)) << error;
  EXPECT_TRUE(options.check_only);
  EXPECT_TRUE(options.tap);
}

// ---- Files --------------------------------------------------------------------------------------

class DriverFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qv_driver_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    for (const char* f : {"/new", "/old", "/p.png", "/r.json"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }
  bool exists(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0;
  }
  std::string dir_;
};

TEST_F(DriverFiles, WritableCheckLeavesNoTraceAndKeepsWhatWasThere) {
  std::string error;
  EXPECT_TRUE(check_writable(dir_ + "/new", &error)) << error;
  EXPECT_FALSE(exists(dir_ + "/new"));

  std::ofstream(dir_ + "/old") << "kept";
  EXPECT_TRUE(check_writable(dir_ + "/old", &error)) << error;
  std::ifstream old(dir_ + "/old");
  std::string content;
  old >> content;
  EXPECT_EQ(content, "kept");
}

TEST_F(DriverFiles, UnwritablePathsAreNamedInOneLine) {
  for (const std::string& path : {dir_ + "/missing/r.json", dir_}) {
    std::string error;
    EXPECT_FALSE(check_writable(path, &error)) << path;
    EXPECT_NE(error.find("cannot write '" + path + "'"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST_F(DriverFiles, PngHoldsTheGivenPixels) {
  // 3 x 2 pixels, each one different, so a swapped channel, row or column shows.
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255,
                                    1,   2, 3, 40, 50, 60, 255, 255, 255};
  std::string error;
  ASSERT_TRUE(write_png(dir_ + "/p.png", 3, 2, rgb, &error)) << error;
  RgbImage image;
  ASSERT_TRUE(read_png_rgb(dir_ + "/p.png", &image));
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.rgb, rgb);

  EXPECT_FALSE(write_png(dir_ + "/missing/p.png", 3, 2, rgb, &error));
  EXPECT_NE(error.find("missing/p.png"), std::string::npos) << error;
  EXPECT_FALSE(write_png(dir_ + "/p.png", 4, 2, rgb, &error)) << "size and pixels disagree";
}

// ---- Results and their summary ------------------------------------------------------------------

TEST(DriverResults, ResultLines) {
  struct Case {
    const char* line;
    bool ok;
    double seconds;
  };
  const Case cases[] = {
      {"Result:  14.21094", true, 14.21094},
      {"Result:  .0546875", true, 0.0546875},
      {"Result: -3.5", true, -3.5},  // past midnight the clock restarts
      {"Result:  1.5E+07", true, 1.5e7},
      {"Result: ", false, 0},
      {"Result:  ", false, 0},
      {"Result:  12.5 s", false, 0},
      {"Result:  abc", false, 0},
      {"Press any key to continue", false, 0},
      {"result:  1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    double seconds = -1;
    EXPECT_EQ(parse_result_line(c.line, &seconds), c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(seconds, c.seconds);
    }
  }
}

TEST(DriverResults, SummaryArithmetic) {
  struct Case {
    std::vector<double> seconds;
    double median, min, max, cv_percent;
  };
  const Case cases[] = {
      {{14.0}, 14.0, 14.0, 14.0, 0.0},
      {{2.0, 2.0}, 2.0, 2.0, 2.0, 0.0},
      // Unsorted, odd: mean 2, sample deviation 1.
      {{3.0, 1.0, 2.0}, 2.0, 1.0, 3.0, 50.0},
      // Even: the middle two averaged; mean 2.5, sample deviation sqrt(5/3).
      {{4.0, 1.0, 3.0, 2.0}, 2.5, 1.0, 4.0, 100.0 * std::sqrt(5.0 / 3.0) / 2.5},
      // A run past midnight: the spread is taken over the mean's magnitude.
      {{-1.0, -3.0}, -2.0, -3.0, -1.0, 100.0 * std::sqrt(2.0) / 2.0},
  };
  for (const Case& c : cases) {
    const RunSummary s = summarise(c.seconds);
    EXPECT_EQ(s.runs, static_cast<int32_t>(c.seconds.size()));
    EXPECT_DOUBLE_EQ(s.median, c.median);
    EXPECT_DOUBLE_EQ(s.min, c.min);
    EXPECT_DOUBLE_EQ(s.max, c.max);
    EXPECT_NEAR(s.cv_percent, c.cv_percent, 1e-9);
  }
}

TEST(DriverResults, SummaryLine) {
  EXPECT_EQ(summary_line(summarise({14.21094, 14.5, 13.99219})),
            "Summary: runs=3 median=14.21094 min=13.99219 max=14.5 cv=1.79%");
  EXPECT_EQ(summary_line(summarise({.0546875})),
            "Summary: runs=1 median=0.0546875 min=0.0546875 max=0.0546875 cv=0.00%");
}

// ---- Where the runs happened --------------------------------------------------------------------

TEST(DriverRecord, GlReportAndCpuModel) {
  const GlContextInfo gl = parse_gl_info(
      "vendor: Mesa/X.org\nrenderer: llvmpipe (LLVM 15.0.6, 256 bits)\nversion: 4.5 (Compatibility "
      "Profile) Mesa 22.3.6\nswap_interval: 1\n");
  EXPECT_TRUE(gl.known);
  EXPECT_EQ(gl.vendor, "Mesa/X.org");
  EXPECT_EQ(gl.renderer, "llvmpipe (LLVM 15.0.6, 256 bits)");
  EXPECT_EQ(gl.version, "4.5 (Compatibility Profile) Mesa 22.3.6");
  EXPECT_EQ(gl.swap_interval, 1);
  const GlContextInfo untold = parse_gl_info("vendor: V\nrenderer: R\nversion: 1.4\nswap_interval: -1\n");
  EXPECT_EQ(untold.swap_interval, -1);
  EXPECT_FALSE(parse_gl_info("").known) << "no report at all";

  EXPECT_EQ(cpu_model_from("processor\t: 0\nvendor_id\t: X\nmodel name\t: Some CPU @ 3.00GHz\n"
                           "processor\t: 1\nmodel name\t: Other\n"),
            "Some CPU @ 3.00GHz");
  EXPECT_EQ(cpu_model_from("processor\t: 0\nHardware\t: board\n"), "");
}

TEST(DriverRecord, JsonDocumentHoldsEveryRunAndWhereItRan) {
  const std::vector<RunRecord> runs = {{"Result:  14.5", 14.5}, {"Result:  13.5", 13.5}};
  MachineInfo machine;
  machine.cpu_model = "CPU \"quoted\" \\ back";
  machine.cores = 2;
  machine.kernel = "Linux 6.1";
  machine.compiler = "GNU 12.2.0";
  machine.build_type = "Release";
  machine.build_flags = "-O2 -march=native";
  machine.commit = "";  // git could not tell
  GlContextInfo gl = parse_gl_info("vendor: V\xff\nrenderer: R\nversion: 4.5\nswap_interval: -1\n");

  const std::string text = json_record(runs, summarise({14.5, 13.5}), machine, gl, ":90");
  const nlohmann::json doc = nlohmann::json::parse(text);  // throws on invalid JSON
  ASSERT_EQ(doc["runs"].size(), 2u);
  EXPECT_EQ(doc["runs"][1]["run"], 2);
  EXPECT_EQ(doc["runs"][1]["line"], "Result:  13.5");
  EXPECT_EQ(doc["runs"][1]["seconds"], 13.5);
  EXPECT_EQ(doc["summary"]["runs"], 2);
  EXPECT_EQ(doc["summary"]["median"], 14.0);
  EXPECT_EQ(doc["summary"]["min"], 13.5);
  EXPECT_EQ(doc["summary"]["max"], 14.5);
  EXPECT_EQ(doc["machine"]["cpu_model"], "CPU \"quoted\" \\ back");
  EXPECT_EQ(doc["machine"]["cores"], 2);
  EXPECT_EQ(doc["build"]["flags"], "-O2 -march=native");
  EXPECT_TRUE(doc["build"]["commit"].is_null());
  EXPECT_TRUE(doc["opengl"]["swap_interval"].is_null()) << "unknown is null, not -1";
  EXPECT_EQ(doc["opengl"]["renderer"], "R");
  EXPECT_EQ(doc["display"], ":90");

  // No report from the window: the whole opengl entry is null.
  const nlohmann::json none =
      nlohmann::json::parse(json_record(runs, summarise({14.5, 13.5}), machine, GlContextInfo{}, ""));
  EXPECT_TRUE(none["opengl"].is_null());
}

}  // namespace
