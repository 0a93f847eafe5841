// compare's logic: which files are records (old ones too), how two results stand, the table and
// the chart's geometry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/comparison/compare_records.h"

namespace {

// A record as the driver wrote it before it marked its files: no format, host or resolution.
const char* OldRecord = R"json({
  "build": {"build_type": "Release", "commit": null, "commit_dirty": false, "compiler": "GNU 12.2.0", "flags": "-O2"},
  "display": ":90",
  "machine": {"cores": 2, "cpu_model": "AMD EPYC", "kernel": "Linux"},
  "opengl": {"renderer": "llvmpipe (LLVM 15.0.6, 256 bits)", "swap_interval": null, "vendor": "Mesa", "version": "4.5"},
  "runs": [{"line": "Result:  33.01953", "run": 1, "seconds": 33.01953},
           {"line": "Result:  43.07812", "run": 2, "seconds": 43.07812}],
  "summary": {"cv_percent": 18.693079742081895, "max": 43.07812, "median": 38.04883, "min": 33.01953, "runs": 2}
})json";

// One of today's, with a renderer that holds a '|'.
std::string record(double median, double min, double max, const std::string& extra = "") {
  return R"({"format": "quorvane-result", "host": "box", "machine": {"cores": 4, "cpu_model": "Fast CPU"},
    "opengl": {"renderer": "gpu | one"}, "result": {"timer_resolution_seconds": 0.0549450549},
    "runs": [{"seconds": )" + std::to_string(min) + R"(}, {"seconds": )" + std::to_string(median) +
         R"(}, {"seconds": )" + std::to_string(max) + R"(}],
    "summary": {"runs": 3, "median": )" + std::to_string(median) + R"(, "min": )" + std::to_string(min) +
         R"(, "max": )" + std::to_string(max) + R"(, "cv_percent": 1.5})" + extra + "}";
}

TEST(CompareRecords, ReadsOldAndNewRecords) {
  ComparedRecord old;
  std::string error;
  ASSERT_TRUE(read_compared_record(OldRecord, "old.json", &old, &error)) << error;
  EXPECT_EQ(old.file, "old.json");
  EXPECT_EQ(old.machine, "AMD EPYC, 2 cores");
  EXPECT_EQ(old.renderer, "llvmpipe (LLVM 15.0.6, 256 bits)");
  EXPECT_EQ(old.runs, 2);
  EXPECT_DOUBLE_EQ(old.median, 38.04883);
  EXPECT_DOUBLE_EQ(old.min, 33.01953);
  EXPECT_DOUBLE_EQ(old.max, 43.07812);
  EXPECT_NEAR(old.resolution, 1 / 18.2, 1e-12) << "the program's clock step when the record does not say";
  EXPECT_EQ(old.warnings, 0);

  ComparedRecord now;
  ASSERT_TRUE(read_compared_record(record(10, 9, 11, R"(, "warnings": ["a", "b"])"), "n.json", &now, &error))
      << error;
  EXPECT_EQ(now.machine, "Fast CPU, 4 cores (box)");
  EXPECT_EQ(now.warnings, 2);
  EXPECT_NEAR(now.resolution, 0.0549450549, 1e-12);
}

TEST(CompareRecords, RefusesWhatIsNotARecord) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "'f.json' is not JSON"},
      {"broken", "{\"summary\": ", "'f.json' is not JSON"},
      {"array", "[1, 2]", "not a JSON object"},
      {"another tool's", R"({"name": "pkg", "version": "1.0"})", "no summary"},
      {"other format", record(10, 9, 11, R"(, "format": "other")"), "format"},
      {"summary without a median", R"({"summary": {"runs": 1, "min": 1, "max": 1, "cv_percent": 0},
        "runs": [{"seconds": 1}], "machine": {}})", "no summary median"},
      {"text for a number", R"({"summary": {"runs": 1, "median": "1", "min": 1, "max": 1, "cv_percent": 0},
        "runs": [{"seconds": 1}], "machine": {}})", "no summary median"},
      {"runs miscounted", R"({"summary": {"runs": 2, "median": 1, "min": 1, "max": 1, "cv_percent": 0},
        "runs": [{"seconds": 1}], "machine": {}})", "does not count its runs"},
      {"no runs", R"({"summary": {"runs": 0, "median": 1, "min": 1, "max": 1, "cv_percent": 0},
        "runs": [], "machine": {}})", "does not count its runs"},
      {"out of order", R"({"summary": {"runs": 1, "median": 5, "min": 1, "max": 2, "cv_percent": 0},
        "runs": [{"seconds": 1}], "machine": {}})", "out of order"},
      {"a run without seconds", R"({"summary": {"runs": 1, "median": 1, "min": 1, "max": 1, "cv_percent": 0},
        "runs": [{"line": "x"}], "machine": {}})", "a run without seconds"},
      {"no machine", R"({"summary": {"runs": 1, "median": 1, "min": 1, "max": 1, "cv_percent": 0},
        "runs": [{"seconds": 1}]})", "no machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComparedRecord r;
    std::string error;
    EXPECT_FALSE(read_compared_record(c.text, "f.json", &r, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.rfind("'f.json' is not", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  ComparedRecord r;
  std::string error;
  EXPECT_FALSE(load_compared_record("/nonexistent/r.json", &r, &error));
  EXPECT_EQ(error, "cannot read '/nonexistent/r.json': No such file or directory");
  EXPECT_FALSE(load_compared_record("/", &r, &error));
  EXPECT_EQ(error, "cannot read '/': Is a directory");
}

ComparedRecord summary(double median, double min, double max, double resolution = 1 / 18.2) {
  ComparedRecord r;
  r.runs = 3;
  r.median = median;
  r.min = min;
  r.max = max;
  r.resolution = resolution;
  return r;
}

TEST(CompareRecords, MeasurableOnlyBeyondTheSpreadAndTheClockStep) {
  struct Case {
    const char* name;
    ComparedRecord a, b;
    bool measurable;
    double ratio;
  };
  const Case cases[] = {
      {"the same", summary(10, 10, 10), summary(10, 10, 10), false, 1.0},
      {"within the reference's spread", summary(10, 8, 12), summary(11, 11, 11), false, 1.1},
      {"within the other's spread", summary(10, 10, 10), summary(11, 9, 13), false, 1.1},
      {"beyond both spreads", summary(10, 9.5, 10.5), summary(12, 11.5, 12.5), true, 1.2},
      {"faster beyond both", summary(10, 9.5, 10.5), summary(5, 4.9, 5.1), true, 0.5},
      {"beyond the spread but under a clock step", summary(1, 1, 1), summary(1.05, 1.05, 1.05), false, 1.05},
      {"exactly one step apart", summary(1, 1, 1, 0.25), summary(1.25, 1.25, 1.25, 0.25), true, 1.25},
      {"a coarser clock on one side", summary(1, 1, 1, 0.01), summary(1.2, 1.2, 1.2, 0.5), false, 1.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RangeComparison comparison = compare_records(c.a, c.b);
    EXPECT_EQ(comparison.measurable, c.measurable);
    EXPECT_TRUE(comparison.ratio_known);
    EXPECT_NEAR(comparison.ratio, c.ratio, 1e-12);
  }
  EXPECT_FALSE(compare_records(summary(0, 0, 0), summary(1, 1, 1)).ratio_known);
}

TEST(CompareRecords, MarkdownTable) {
  std::vector<ComparedRecord> records(3);
  std::string error;
  ASSERT_TRUE(read_compared_record(OldRecord, "old.json", &records[0], &error)) << error;
  ASSERT_TRUE(read_compared_record(record(20, 19.5, 20.5), "fast.json", &records[1], &error)) << error;
  ASSERT_TRUE(read_compared_record(record(40, 35, 45, R"(, "warnings": ["w"])"), "same.json", &records[2], &error))
      << error;
  EXPECT_EQ(compare_table(records),
            "| file | machine | OpenGL renderer | runs | median (s) | min–max (s) | cv | ratio | against the first |\n"
            "|---|---|---|---:|---:|---:|---:|---:|---|\n"
            "| old.json | AMD EPYC, 2 cores | llvmpipe (LLVM 15.0.6, 256 bits) | 2 | 38.04883 | 33.01953–43.07812 | 18.69% | 1.000 | reference |\n"
            "| fast.json | Fast CPU, 4 cores (box) | gpu \\| one | 3 | 20 | 19.5–20.5 | 1.50% | 0.526 | faster by 47.4% |\n"
            "| same.json | Fast CPU, 4 cores (box) | gpu \\| one | 3 | 40 | 35–45 | 1.50% | 1.051 | no measurable difference (1 noise warnings) |\n");
}

TEST(CompareRecords, ChartLayout) {
  const std::vector<ComparedRecord> records = {summary(10, 9, 11), summary(20, 18, 23), summary(5, 5, 5)};
  const PlotLayout layout = plot_layout(records);
  EXPECT_GE(layout.top_value, 23.0) << "every maximum fits";
  EXPECT_LE(layout.top_value, 2 * 23.0) << "and the bars are not squashed";
  EXPECT_DOUBLE_EQ(layout.y_of(0), layout.baseline_y);
  EXPECT_DOUBLE_EQ(layout.y_of(layout.top_value), layout.top_y);
  ASSERT_EQ(layout.bar_x.size(), 3u);
  for (size_t i = 0; i + 1 < layout.bar_x.size(); ++i)
    EXPECT_LT(layout.bar_x[i] + layout.bar_width, layout.bar_x[i + 1]) << "bars overlap";
  EXPECT_LE(layout.bar_x.back() + layout.bar_width, layout.width);
  EXPECT_LE(layout.baseline_y, layout.height);

  // Text from a record cannot break the picture's XML.
  ComparedRecord odd = summary(1, 1, 1);
  odd.file = "<a&b>\".json";
  const std::string svg = plot_svg({odd});
  EXPECT_NE(svg.find("&lt;a&amp;b&gt;&quot;.json"), std::string::npos);
  EXPECT_EQ(svg.find("<a&b>"), std::string::npos);
}

}  // namespace
