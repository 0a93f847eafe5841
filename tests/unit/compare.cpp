// compare's logic: which files are records (old ones too) and which it cannot judge, the verdicts
// in each format, the fingerprint fields in which records differ, the numbers and labels, and the
// chart's geometry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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

// The fingerprint of a format 3 record, with the fields given replacing its own.
std::string fingerprint(const std::string& replaced = "") {
  // The fingerprint has 21 fields. ReadsEveryFormat expects 21 sorted pairs, and
  // FingerprintComparison's record that keeps only build_commit is expected to differ in the other
  // 20, so adding or removing a field here changes both counts.
  nlohmann::json f = {{"build_commit", "5090ac9d"}, {"build_dirty", false}, {"build_compiler", "GNU 12.2.0"},
                      {"build_flags", "-O2 -DNDEBUG -march=native"}, {"build_type", "Release"},
                      {"gl_vendor", "Mesa"}, {"gl_renderer", "llvmpipe"}, {"gl_version", "4.5"},
                      {"screen_width", 1920}, {"screen_height", 1080}, {"screen_depth", 24},
                      {"refresh_hz", nullptr}, {"monitors", 1}, {"window_manager_running", true},
                      {"window_manager", "Openbox"}, {"compositor", false}, {"cpu_model", "AMD EPYC"},
                      {"cpu_cores", 2}, {"cpu_governor", nullptr}, {"kernel", "Linux 6.1"},
                      {"power_source", "ac"}};
  // update merges the parsed object over f key by key, so a replacement can overwrite an existing
  // field or add a new one. The empty default skips parsing, since parsing "" would throw.
  if (!replaced.empty()) f.update(nlohmann::json::parse(replaced));
  // A default nlohmann::json object keeps its keys sorted, so the text lists the fields by name.
  return f.dump();
}

// A record of today's format from its runs; `extra` is spliced in as more fields.
std::string record(const std::vector<double>& seconds, const std::string& extra = "", int version = 3,
                   const std::string& renderer = "gpu | one") {
  // The copy keeps the runs array in the order given, as the runs ran, while the summary is taken
  // from the sorted values.
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // An odd count takes the middle value and an even count the mean of the two middle ones. {10, 9,
  // 11} sorts to {9, 10, 11} and gives 10. Ten sorts with 8.50 and 8.50 in the middle and gives
  // 8.50. The n == 0 branch keeps an empty list from being indexed.
  const double median = n == 0 ? 0 : n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  // Host "box" shows up in the machine label as "(box)". A resolution of 1/64 s shows medians to
  // two decimals, and the fixed cv of 0.5 is printed as 0.50% in the tables.
  nlohmann::json doc = {
      {"format", "quorvane-result"}, {"format_version", version}, {"host", "box"},
      {"machine", {{"cores", 4}, {"cpu_model", "Fast CPU"}}}, {"opengl", {{"renderer", renderer}}},
      {"result", {{"unit", "s"}, {"lower_is_better", true}, {"timer_resolution_seconds", 1.0 / 64}}},
      {"runs", nlohmann::json::array()},
      {"summary", {{"runs", n}, {"median", median}, {"min", n ? sorted.front() : 0}, {"max", n ? sorted.back() : 0},
                   {"cv_percent", 0.5}}}};
  // Each run carries only its seconds, unlike OldRecord's runs, which also carry "line" and "run".
  for (double s : seconds) doc["runs"].push_back({{"seconds", s}});
  std::string text = doc.dump();
  // A dumped object ends in "}", so cutting that brace and appending ", extra}" adds fields. When
  // extra repeats a key such as "summary", "result", "format" or "format_version", the text holds
  // that key twice. The expected errors show that the reader takes the later one.
  if (!extra.empty()) text = text.substr(0, text.size() - 1) + ", " + extra + "}";
  return text;
}

// Reads text as a record named file and fails the test with the reader's error if it is refused.
// Even on refusal it returns a default record, so the test goes on.
ComparedRecord parsed(const std::string& text, const std::string& file) {
  ComparedRecord r;
  std::string error;
  // The error is streamed only when the expectation fails, so a passing read prints nothing.
  EXPECT_TRUE(read_compared_record(text, file, &r, &error)) << file << ": " << error;
  return r;
}

// These ten runs have median 8.50, min 8.45, max 8.55 and one tie (8.50 twice), which the p-value
// worked examples further down take into account.
const std::vector<double> Ten = {8.50, 8.52, 8.48, 8.55, 8.45, 8.51, 8.49, 8.53, 8.47, 8.50};
// Multiplies every run by factor. scaled(Ten, 1.05) has median 8.925, shown as 8.93, and
// scaled(Ten, 0.95) has median 8.075, which the CSV prints in full.
std::vector<double> scaled(const std::vector<double>& values, double factor) {
  std::vector<double> out;
  for (double v : values) out.push_back(v * factor);
  return out;
}

TEST(CompareRecords, ReadsEveryFormat) {
  // OldRecord has no "format" field at all, yet it is accepted and read as format 1.
  const ComparedRecord old = parsed(OldRecord, "old.json");
  EXPECT_EQ(old.file, "old.json");
  EXPECT_EQ(old.format_version, 1);
  // The machine label joins the cpu model and the core count, and adds the host in parentheses
  // only when the record has one, as two.json's "(box)" shows.
  EXPECT_EQ(old.machine, "AMD EPYC, 2 cores");
  EXPECT_EQ(old.renderer, "llvmpipe (LLVM 15.0.6, 256 bits)");
  EXPECT_EQ(old.runs, 2);
  // The seconds keep the order of the runs array; they are not sorted.
  EXPECT_EQ(old.seconds, (std::vector<double>{33.01953, 43.07812}));
  EXPECT_DOUBLE_EQ(old.median, 38.04883);
  EXPECT_NEAR(old.resolution, 1 / 18.2, 1e-12) << "the program's clock step when the record does not say";
  EXPECT_EQ(old.warnings, 0);
  EXPECT_FALSE(old.has_fingerprint);

  // A format 2 record with a warnings array of two entries; OldRecord has no such array and counts
  // 0.
  const ComparedRecord two = parsed(record({10, 9, 11}, R"("warnings": ["a", "b"])", 2), "two.json");
  EXPECT_EQ(two.format_version, 2);
  EXPECT_EQ(two.machine, "Fast CPU, 4 cores (box)");
  EXPECT_EQ(two.seconds, (std::vector<double>{10, 9, 11}));
  EXPECT_EQ(two.warnings, 2);
  EXPECT_DOUBLE_EQ(two.resolution, 1.0 / 64);
  EXPECT_FALSE(two.has_fingerprint);

  // Fingerprint values are kept as their JSON text, so strings keep their quotes: build_commit is
  // "\"5090ac9d\"".
  const ComparedRecord three = parsed(record({10, 9, 11}, R"("fingerprint": )" + fingerprint()), "three.json");
  EXPECT_EQ(three.format_version, 3);
  ASSERT_TRUE(three.has_fingerprint);
  ASSERT_EQ(three.fingerprint.size(), 21u);
  EXPECT_EQ(three.fingerprint.front(), (std::pair<std::string, std::string>("build_commit", "\"5090ac9d\"")));
  // The pairs are sorted by name, and build_commit comes before build_compiler because 'm' sorts
  // before 'p'.
  EXPECT_TRUE(std::is_sorted(three.fingerprint.begin(), three.fingerprint.end()));
}

TEST(CompareRecords, RefusesWhatItCannotJudge) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The fields a record needs besides its runs: an empty machine and a summary that claims one
  // run. Cases splice different runs after it.
  const std::string minimal = R"("machine": {}, "summary": {"runs": 1, "median": 1, "min": 1, "max": 1, "cv_percent": 0})";
  // Each expected error need only occur inside the message. A median given as text is refused with
  // the same words as a missing median, and a value too large for a double is refused as not JSON.
  const std::vector<Case> cases = {
      {"empty", "", "'f.json' is not JSON"},
      {"broken", "{\"summary\": ", "'f.json' is not JSON"},
      {"array", "[1, 2]", "'f.json' is not a Quorvane result record (not a JSON object)"},
      {"another tool's", R"({"name": "pkg", "version": "1.0"})", "'f.json' is not a Quorvane result record (no summary)"},
      {"other format", record({1}, R"("format": "other")"), "(its format is not quorvane-result)"},
      {"summary without a median", R"({"summary": {"runs": 1, "min": 1, "max": 1, "cv_percent": 0},
        "runs": [{"seconds": 1}], "machine": {}})", "(no summary median)"},
      {"text for a number", R"({"summary": {"runs": 1, "median": "1", "min": 1, "max": 1, "cv_percent": 0},
        "runs": [{"seconds": 1}], "machine": {}})", "(no summary median)"},
      {"runs miscounted", R"({"summary": {"runs": 2, "median": 1, "min": 1, "max": 1, "cv_percent": 0},
        "runs": [{"seconds": 1}], "machine": {}})", "(its summary does not count its runs)"},
      {"no runs", R"({"summary": {"runs": 0, "median": 1, "min": 1, "max": 1, "cv_percent": 0},
        "runs": [], "machine": {}})", "(its summary does not count its runs)"},
      {"out of order", R"({"summary": {"runs": 1, "median": 5, "min": 1, "max": 2, "cv_percent": 0},
        "runs": [{"seconds": 1}], "machine": {}})", "(its summary is out of order)"},
      {"a run without seconds", "{" + minimal + R"(, "runs": [{"line": "x"}]})", "(a run without seconds)"},
      {"no machine", R"({"summary": {"runs": 1, "median": 1, "min": 1, "max": 1, "cv_percent": 0},
        "runs": [{"seconds": 1}]})", "(no machine)"},
      // What compare cannot judge: one line each, naming the file and the problem.
      {"a run of 0 s", record({8.5, 0, 8.6}),
       "'f.json' has a run that is not a positive finite number of seconds (run 2: 0)"},
      {"a negative run", record({8.5, 8.6, -3}),
       "'f.json' has a run that is not a positive finite number of seconds (run 3: -3)"},
      {"a run past the largest number", "{" + minimal + R"(, "runs": [{"seconds": 1e999}]})", "'f.json' is not JSON"},
      {"milliseconds", record({8.5}, R"("result": {"unit": "ms", "lower_is_better": true})"),
       "'f.json' measures in \"ms\", not seconds (\"s\"): compare judges times"},
      {"higher is better", record({8.5}, R"("result": {"unit": "s", "lower_is_better": false})"),
       "'f.json' does not count lower as better: compare judges times, lower being better"},
      {"a newer format", record({8.5}, "", 4), "'f.json' is a record of format 4, newer than this compare reads (1 to 3)"},
  };
  // For every case the record is refused, the message contains the expected words, starts with the
  // quoted file name and stays on one line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComparedRecord r;
    std::string error;
    EXPECT_FALSE(read_compared_record(c.text, "f.json", &r, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // rfind with a start position of 0 can only match at the very beginning, so comparing the
    // result with 0 is a starts-with test.
    EXPECT_EQ(error.rfind("'f.json' ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  ComparedRecord r;
  std::string error;
  // load_compared_record reads from disk. Its error is "cannot read '<path>': " followed by the
  // system's message, both for a missing file and for a directory.
  EXPECT_FALSE(load_compared_record("/nonexistent/r.json", &r, &error));
  EXPECT_EQ(error, "cannot read '/nonexistent/r.json': No such file or directory");
  EXPECT_FALSE(load_compared_record("/", &r, &error));
  EXPECT_EQ(error, "cannot read '/': Is a directory");
}

// Numbers at the edges: counts read whole (not wrapped to 32 bits), and times that no run takes
// refused before they reach the chart's scale or a shift.
TEST(CompareRecords, NumbersAtTheEdgesAreReadWholeOrRefused) {
  // Builds a summary with median and min fixed at 10. runs, max and cv are passed as text, so
  // numbers beyond any integer type can be written literally. Spliced after the record's own
  // summary, it takes that summary's place.
  const auto summary = [](const std::string& runs, const std::string& max = "10", const std::string& cv = "0") {
    return R"("summary": {"runs": )" + runs + R"(, "median": 10, "min": 10, "max": )" + max +
           R"(, "cv_percent": )" + cv + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when read
  };
  // 4294967297 is 2^32 + 1: wrapped to 32 bits it would read as 1 and match the single run, so
  // only a whole read refuses it. Likewise 4294967299 would wrap to 3 and pass as format 3. A run
  // of exactly 1e6 s is read, so the upper end of the range is included.
  const std::vector<Case> cases = {
      {"runs beyond 32 bits", record({10}, summary("4294967297")), "its summary does not count its runs"},
      {"runs beyond 63 bits", record({10}, summary("18446744073709551615")), "its summary does not count its runs"},
      {"negative runs", record({10}, summary("-1")), "its summary does not count its runs"},
      {"format beyond 32 bits", record({10}, R"("format_version": 4294967299)"),
       "'f.json' is a record of format 4294967299, newer than this compare reads"},
      {"a run at the edge of a double", record({10, 1.79e308}),
       "'f.json' has a run of 1.79e+308 s, which no run takes (1e-06 to 1e+06 s) (run 2)"},
      {"a run of almost nothing", record({10, 1e-300}), "'f.json' has a run of 1e-300 s, which no run takes"},
      {"a summary at the edge of a double", record({10}, summary("1", "1.79e308")),
       "'f.json' has a summary of 1.79e+308 s, which no run takes"},
      {"a cv below 0", record({10}, summary("1", "10", "-1")), "its summary's cv is not a percentage (-1)"},
      {"a million seconds", record({1e6}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComparedRecord r;
    std::string error;
    // A case with an empty error must be read; any other must be refused with those words.
    const bool ok = read_compared_record(c.text, "f.json", &r, &error);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
    } else {
      // On a refusal, r.runs is printed to show what count, wrapped or not, the reader had taken
      // before it refused.
      EXPECT_FALSE(ok) << "runs read as " << r.runs;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(CompareRecords, FingerprintComparison) {
  const std::string same = R"("fingerprint": )" + fingerprint();
  // Differs from the same fingerprint only in build_flags; other_gpu also changes gl_renderer, and
  // fewer keeps nothing but build_commit.
  const std::string portable = R"("fingerprint": )" + fingerprint(R"({"build_flags": "-O2 -DNDEBUG"})");
  const std::string other_gpu =
      R"("fingerprint": )" + fingerprint(R"({"build_flags": "-O2 -DNDEBUG", "gl_renderer": "radeonsi"})");
  const std::string fewer = R"("fingerprint": {"build_commit": "5090ac9d"})";
  struct Case {
    const char* name;
    std::vector<std::string> extras;  // one record each, in order; "" for a record of format 2
    std::vector<std::string> fields;  // of the last record against the first
    bool known;
    std::vector<std::string> kinds;
    std::vector<std::string> without;
  };
  // An old record makes differing_fields return false with no fields and is named in without. In
  // the third case only the first and last records go to differing_fields, while
  // compare_fingerprints sees all three.
  const Case cases[] = {
      {"the same", {same, same}, {}, true, {}, {}},
      {"only the build", {same, portable}, {"build_flags"}, true, {"the program's build"}, {}},
      {"the build and the driver", {same, other_gpu}, {"build_flags", "gl_renderer"}, true,
       {"the program's build", "the OpenGL driver"}, {}},
      {"an old record", {"", portable}, {}, false, {}, {"r0.json"}},
      {"a third differs from the first", {same, same, portable}, {"build_flags"}, true, {"the program's build"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ComparedRecord> records;
    for (size_t i = 0; i < c.extras.size(); ++i)
      records.push_back(parsed(record(Ten, c.extras[i], c.extras[i].empty() ? 2 : 3), "r" + std::to_string(i) + ".json"));
    std::vector<std::string> fields;
    // The return value says whether the difference can be known at all; fields is filled only with
    // the names that differ.
    EXPECT_EQ(differing_fields(records.front(), records.back(), &fields), c.known);
    const FingerprintComparison d = compare_fingerprints(records);
    EXPECT_EQ(d.without, c.without);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(d.kinds, c.kinds);
    // The warning about mixed differences is empty exactly when fewer than two kinds differ.
    EXPECT_EQ(mixed_differences_warning(d).empty(), c.kinds.size() < 2);
  }
  // A field one record lacks counts as a difference: here every one but build_commit.
  const std::vector<ComparedRecord> missing = {parsed(record(Ten, same), "full.json"),
                                               parsed(record(Ten, fewer), "fewer.json")};
  std::vector<std::string> fields;
  ASSERT_TRUE(differing_fields(missing[0], missing[1], &fields));
  // build_commit is the only field both records have with the same value, so 20 of the 21 fields
  // count as differing.
  EXPECT_EQ(fields.size(), 20u);
  EXPECT_EQ(std::count(fields.begin(), fields.end(), "build_commit"), 0);
  const FingerprintComparison d = compare_fingerprints(missing);
  // The missing fields span four kinds, expected in this order.
  EXPECT_EQ(d.kinds, (std::vector<std::string>{"the program's build", "the display", "the machine", "the OpenGL driver"}));
  // Markdown escapes the underscore with a backslash. The number 2 appears unquoted because values
  // are JSON text, and a field the record lacks reads "absent".
  EXPECT_NE(compare_markdown(missing, compare_against_first(missing, 1.0)).find("- cpu\\_cores: 2 in full.json; absent in fewer.json\n"),
            std::string::npos);

  const std::pair<const char*, const char*> kinds[] = {
      {"build_commit", "the program's build"}, {"gl_version", "the OpenGL driver"}, {"refresh_hz", "the display"},
      {"compositor", "the display"},           {"kernel", "the machine"},          {"power_source", "the machine"},
      {"vsync", "vsync"}};
  // Each field maps to its kind; "vsync" maps to itself.
  for (const auto& [field, kind] : kinds) EXPECT_EQ(fingerprint_kind(field), kind) << field;
}

TEST(CompareRecords, MarkdownSaysTheVerdictsAndWhatDiffers) {
  const std::vector<ComparedRecord> records = {
      parsed(record(Ten, R"("fingerprint": )" + fingerprint()), "native.json"),
      parsed(record(scaled(Ten, 1.05), R"("fingerprint": )" + fingerprint(R"({"build_flags": "-O2 -DNDEBUG"})")),
             "portable.json"),
      // One run, above all ten: too few to judge, and with the ten's one tie (8.50 twice) the
      // p-value is the normal approximation's: U = 10 of 10, N = 11, a variance of
      // 10/12 * (12 - 6/110), z = (5 - 0.5) / 3.155 = 1.426, p = 0.15.
      parsed(record({9.1}, R"("warnings": ["w"])", 2), "old | short.json"),
  };
  // The 1.0 is the percentage within which a shift counts as negligible, as the "within ±1 %" text
  // below shows. There is one comparison for each record after the first.
  const std::vector<Comparison> comparisons = compare_against_first(records, 1.0);
  ASSERT_EQ(comparisons.size(), 2u);
  // portable.json's runs are native.json's times 1.05, so it is 5 % slower.
  EXPECT_EQ(comparisons[0].verdict, Verdict::slower);
  // One run is too few to judge, even though its p-value is still printed.
  EXPECT_EQ(comparisons[1].verdict, Verdict::too_few_runs);
  // Ten against ten apart, each with a tie of two: U = 100, a variance of 100/12 * (21 - 12/380),
  // z = (50 - 0.5) / 13.219 = 3.745, p = 0.00018.
  EXPECT_EQ(compare_markdown(records, comparisons),
            "| file | machine | OpenGL renderer | runs | median (s) | min–max (s) | cv | against the first | p |\n"
            "|---|---|---|---:|---:|---:|---:|---|---:|\n"
            "| native.json | Fast CPU, 4 cores (box) | gpu \\| one | 10 | 8.50 | 8.45–8.55 | 0.50% | reference |  |\n"
            "| portable.json | Fast CPU, 4 cores (box) | gpu \\| one | 10 | 8.93 | 8.87–8.98 | 0.50% | " +
                verdict_phrase(comparisons[0]) + " | 0.00018 |\n"
            "| old \\| short.json | Fast CPU, 4 cores (box) | gpu \\| one | 1 | 9.10 | 9.10–9.10 | 0.50% | too few runs to "
            "judge (1 noise warning) | 0.15 |\n"
            "\n"
            "The records differ in these fingerprint fields:\n"
            "- build\\_flags: \"-O2 -DNDEBUG -march=native\" in native.json; \"-O2 -DNDEBUG\" in portable.json\n"
            "They differ only in the program's build.\n"
            "old \\| short.json has no fingerprint (a record from before format 3): compare cannot tell what differs "
            "between it and the others.\n");
  // The phrase gives the shift to one decimal and then opens its 95 % interval.
  EXPECT_EQ(verdict_phrase(comparisons[0]).rfind("slower by 5.0 % (95 % CI ", 0), 0u) << verdict_phrase(comparisons[0]);

  // Differences of more than one kind are said first, in bold.
  const std::vector<ComparedRecord> mixed = {
      records[0], parsed(record(Ten, R"("fingerprint": )" + fingerprint(R"({"gl_vendor": "AMD", "kernel": "Linux 6.6"})")),
                         "other.json")};
  // gl_vendor and kernel fall under two kinds, so the bold warning comes before the table.
  const std::string text = compare_markdown(mixed, compare_against_first(mixed, 1.0));
  EXPECT_EQ(text.rfind("**The records differ in more than one thing, the OpenGL driver and the machine: a difference "
                       "between them may come from any of these (fingerprint fields gl\\_vendor, kernel).**\n\n| file",
                       0),
            0u)
      << text;
  // other.json has the same runs as native.json, so its shift is within the 1 % threshold.
  EXPECT_NE(text.find("negligible: within ±1 %"), std::string::npos) << text;
}

TEST(CompareRecords, CsvAndJsonForScripts) {
  // The names test CSV quoting. "a,1.json" is put in double quotes for its comma, and "=b.json"
  // gets a leading apostrophe. "gpu | one" has neither and stays bare.
  const std::vector<ComparedRecord> records = {
      parsed(record(Ten, R"("fingerprint": )" + fingerprint()), "a,1.json"),
      parsed(record(scaled(Ten, 0.95), R"("fingerprint": )" + fingerprint(R"({"cpu_governor": "powersave"})")),
             "=b.json"),
      parsed(record(Ten, "", 2), "c.json"),
  };
  const std::vector<Comparison> comparisons = compare_against_first(records, 1.0);

  // Unlike the markdown, the CSV prints medians and limits unrounded (8.0275, 8.1225). The
  // reference row leaves the shift, interval, p and fields columns empty.
  const std::string csv = compare_csv(records, comparisons);
  const std::vector<std::string> expected_lines = {
      "file,machine,renderer,runs,median_seconds,min_seconds,max_seconds,cv_percent,noise_warnings,verdict,"
      "shift_percent,ci_low_percent,ci_high_percent,p_value,differing_fields",
      "\"a,1.json\",\"Fast CPU, 4 cores (box)\",gpu | one,10,8.5,8.45,8.55,0.5,0,reference,,,,,",
      "'=b.json,\"Fast CPU, 4 cores (box)\",gpu | one,10,8.075,8.0275,8.1225,0.5,0,faster,-5,",
      "c.json,\"Fast CPU, 4 cores (box)\",gpu | one,10,8.5,8.45,8.55,0.5,0,negligible,0,"};
  for (const std::string& line : expected_lines) EXPECT_NE(csv.find(line), std::string::npos) << line << "\n" << csv;
  EXPECT_NE(csv.find(",cpu_governor\n"), std::string::npos) << csv;
  // A record of format 2 has no fingerprint, so its differing_fields column reads "unknown".
  EXPECT_NE(csv.find(",unknown\n"), std::string::npos) << "c.json has no fingerprint\n" << csv;
  // One header line and one row for each of the three records, the reference included.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);

  // The JSON holds only the comparisons, two here, and each one names its reference record.
  const nlohmann::json json = nlohmann::json::parse(compare_json(records, comparisons));
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 2u);
  const nlohmann::json& b = json[0];
  EXPECT_EQ(b["file"], "=b.json");
  EXPECT_EQ(b["reference"], "a,1.json");
  EXPECT_EQ(b["verdict"], "faster");
  EXPECT_NEAR(b["shift_percent"].get<double>(), -5.0, 1e-9);
  ASSERT_EQ(b["ci_percent"].size(), 2u);
  EXPECT_LT(b["ci_percent"][0].get<double>(), -5.0);
  EXPECT_GT(b["ci_percent"][1].get<double>(), -5.0);
  EXPECT_LT(b["p_value"].get<double>(), 0.001);
  // The run counts of the reference and of this record, in that order.
  EXPECT_EQ(b["runs"], nlohmann::json({10, 10}));
  EXPECT_EQ(b["differing_fields"], nlohmann::json({"cpu_governor"}));
  EXPECT_EQ(b["sentence"], verdict_sentence(comparisons[0], "=b.json"));
  // For a record of format 2 the differing fields are null, not an empty list.
  EXPECT_TRUE(json[1]["differing_fields"].is_null()) << "a record of format 2 cannot tell";
  EXPECT_EQ(json[1]["verdict"], "negligible");

  // Too few runs: the interval is not a number, and says so as null.
  const std::vector<ComparedRecord> short_ones = {parsed(record({8.5, 8.6}), "s1.json"),
                                                  parsed(record({8.7, 8.8}), "s2.json")};
  // Two runs each are too few, so the interval comes out as [null, null].
  const nlohmann::json few = nlohmann::json::parse(compare_json(short_ones, compare_against_first(short_ones, 1.0)));
  EXPECT_EQ(few[0]["verdict"], "too_few_runs");
  EXPECT_TRUE(few[0]["ci_percent"][0].is_null() && few[0]["ci_percent"][1].is_null()) << few.dump();
}

TEST(CompareRecords, NumbersToTheClocksResolution) {
  struct Case {
    double seconds, resolution;
    const char* text;
  };
  // The decimals follow the clock's step: 1/64 s and 1/18.2 s give two, 0.001 gives three, 1 gives
  // none, 0.0001 gives four (0.12345 rounds to 0.1235) and 0.1 gives one.
  const Case cases[] = {
      {8.515625, 1.0 / 64, "8.52"}, {8.515625, 1 / 18.2, "8.52"}, {8.5, 0.001, "8.500"},
      {12.0, 1.0, "12"},            {0.12345, 0.0001, "0.1235"},  {33.01953, 0.1, "33.0"}};
  for (const Case& c : cases) EXPECT_EQ(seconds_text(c.seconds, c.resolution), c.text) << c.seconds;
}

// Characters, not bytes.
size_t characters_of(const std::string& text) {
  size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; counting every other byte counts each
  // character once. For example, "…" is three bytes and counts 1.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

TEST(CompareRecords, LabelsTellFilesApart) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    // Labels are checked for an exact match only when the case lists them.
    std::vector<std::string> labels;  // empty: only that they differ and fit
  };
  const Case cases[] = {
      {"short names stay", {"a.json", "b.json"}, {"a.json", "b.json"}},
      {"a long shared beginning gives way",
       {"results/2026-12-14/quorvane-native-build.json", "results/2026-12-14/quorvane-portable-build.json"},
       {"\u2026native-build.json", "\u2026portable-build.json"}},
      {"they part in the middle of long names",
       {"results/2026-12-14/quorvane-build-one-with-a-long-shared-ending.json",
        "results/2026-12-14/quorvane-build-two-with-a-long-shared-ending.json"},
       {}},
      {"one long name alone", {"results/2026-12-14/quorvane-a-very-long-name-indeed.json"}, {}},
      {"the same name twice", {"results/2026-12-14/quorvane-the-same-long-name.json",
                               "results/2026-12-14/quorvane-the-same-long-name.json"}, {}},
      {"names in other scripts", {"résultats/2026-12-14/évaluation-première-série.json",
                                  "résultats/2026-12-14/évaluation-deuxième-série.json"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 28 is the widest label allowed, in characters.
    const std::vector<std::string> labels = distinct_labels(c.files, 28);
    ASSERT_EQ(labels.size(), c.files.size());
    if (!c.labels.empty()) {
      EXPECT_EQ(labels, c.labels);
    }
    for (size_t i = 0; i < labels.size(); ++i) {
      EXPECT_LE(characters_of(labels[i]), 28u) << labels[i];
      for (size_t j = i + 1; j < labels.size(); ++j) EXPECT_NE(labels[i], labels[j]);
    }
  }
  // Where names part in the middle, the part that differs is kept.
  const std::vector<std::string> middle = distinct_labels(
      {"results/2026-12-14/quorvane-build-one-with-a-long-shared-ending.json",
       "results/2026-12-14/quorvane-build-two-with-a-long-shared-ending.json"},
      28);
  // The shared beginning is cut up to where the names part, so each label begins at the word that
  // differs.
  EXPECT_EQ(middle[0].rfind("\u2026one", 0), 0u) << middle[0];
  EXPECT_EQ(middle[1].rfind("\u2026two", 0), 0u) << middle[1];
}

TEST(CompareRecords, ChartLayout) {
  struct Case {
    double highest;
    std::vector<double> ticks;
  };
  // Round ticks (1, 2, 2.5 or 5 times a power of ten) up to the first above the highest run and the
  // room for its label.
  const Case cases[] = {{23, {0, 5, 10, 15, 20, 25}},
                        {8.6, {0, 2, 4, 6, 8, 10}},
                        {43.07812, {0, 10, 20, 30, 40, 50}},
                        {0.012, {0, 0.005, 0.01, 0.015}}};
  for (const Case& c : cases) {
    // The runs are half the highest and the highest, so the highest run alone sets the scale.
    const std::vector<ComparedRecord> records = {parsed(record({c.highest / 2, c.highest}), "a.json")};
    const PlotLayout layout = plot_layout(records);
    ASSERT_EQ(layout.ticks.size(), c.ticks.size()) << c.highest;
    for (size_t i = 0; i < c.ticks.size(); ++i) EXPECT_NEAR(layout.ticks[i], c.ticks[i], 1e-12) << c.highest;
    // The top of the scale is always the last tick.
    EXPECT_DOUBLE_EQ(layout.top_value, c.ticks.back());
  }

  const std::vector<ComparedRecord> records = {parsed(record({10, 9, 11}), "a.json"),
                                               parsed(record({20, 18, 23, 21}), "b.json"),
                                               parsed(record({5, 5, 5}), "c.json")};
  const PlotLayout layout = plot_layout(records);
  // y_of maps 0 to the baseline and top_value to top_y, so a bar's height is proportional to its
  // value.
  EXPECT_DOUBLE_EQ(layout.y_of(0), layout.baseline_y);
  EXPECT_DOUBLE_EQ(layout.y_of(layout.top_value), layout.top_y);
  ASSERT_EQ(layout.bar_x.size(), 3u);
  for (size_t i = 0; i + 1 < layout.bar_x.size(); ++i)
    EXPECT_LT(layout.bar_x[i] + layout.bar_width, layout.bar_x[i + 1]) << "bars overlap";
  EXPECT_LE(layout.bar_x.back() + layout.bar_width, layout.width);
  EXPECT_LE(layout.baseline_y, layout.height);
  // The dots of a bar's runs lie inside it, left to right in the order they ran.
  for (size_t bar = 0; bar < records.size(); ++bar)
    for (size_t run = 0; run < records[bar].seconds.size(); ++run) {
      // Dots lie strictly inside their bar, and move to the right as the run index grows.
      EXPECT_GT(layout.run_x(bar, run), layout.bar_x[bar]);
      EXPECT_LT(layout.run_x(bar, run), layout.bar_x[bar] + layout.bar_width);
      if (run > 0) {
        EXPECT_GT(layout.run_x(bar, run), layout.run_x(bar, run - 1));
      }
    }

  const std::string svg = plot_svg(records, compare_against_first(records, 1.0));
  size_t dots = 0;
  for (size_t at = svg.find("<circle"); at != std::string::npos; at = svg.find("<circle", at + 1)) ++dots;
  // 3 + 4 + 3 runs give ten circles.
  EXPECT_EQ(dots, 10u) << "a dot per run";
  EXPECT_NE(svg.find(">reference<"), std::string::npos);
  // b.json's 4 runs against a.json's 3 are too few to judge.
  EXPECT_NE(svg.find(">too few runs to judge<"), std::string::npos) << "3 runs against 4";
  EXPECT_NE(svg.find(">10.00 s<"), std::string::npos) << "the median to the clock's 1/64 s";

  // Text from a record cannot break the picture's XML.
  std::vector<ComparedRecord> odd = {records[0]};
  // The name holds all four XML special characters.
  odd[0].file = "<a&b>\".json";
  // With a single record there is nothing to compare, so the list of comparisons is empty.
  const std::string odd_svg = plot_svg(odd, {});
  // Each special character becomes its entity, and the raw text is left nowhere in the SVG.
  EXPECT_NE(odd_svg.find("&lt;a&amp;b&gt;&quot;.json"), std::string::npos);
  EXPECT_EQ(odd_svg.find("<a&b>"), std::string::npos);
}

}  // namespace
