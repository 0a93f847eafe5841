// The facts the record's fingerprint and the check before the runs read from /sys and /proc,
// from sample trees in a temporary folder; the check's warnings; other copies of the program
// judged by the processor time they used; the warnings of many runs grouped per kind; the
// fingerprint's id and the series id.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tools/noise/checks.h"
#include "tools/noise/copies.h"
#include "tools/record/fingerprint.h"
#include "tools/system/processes.h"
#include "tools/system/sysfs.h"

namespace {

// A temporary folder holding sample /sys files, removed with everything in it.
class SampleTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qv_sys_sample.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0); }

  // Writes `text` to root/relative, making the folders on the way.
  void put(const std::string& relative, const std::string& text) {
    std::string path = root_;
    size_t start = 0;
    for (size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
      path = root_ + "/" + relative.substr(0, slash);
      mkdir(path.c_str(), 0755);
    }
    std::ofstream(root_ + "/" + relative) << text;
  }

  std::string root_;
};

// ---- Power source --------------------------------------------------------------------------------

struct SupplyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // under class/power_supply/
  const char* expected;
};

using PowerSource = SampleTree;
TEST_F(PowerSource, FromTheSupplies) {
  const std::vector<SupplyCase> cases = {
      {"no supplies at all (a desktop, a virtual machine)", {}, ""},
      {"laptop on its charger",
       {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/present", "1\n"}},
       "ac"},
      {"laptop unplugged",
       {{"AC/type", "Mains\n"}, {"AC/online", "0\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/present", "1\n"}},
       "battery"},
      {"battery without a mains entry", {{"BAT1/type", "Battery\n"}}, "battery"},
      {"charging through USB-C", {{"ucsi/type", "USB\n"}, {"ucsi/online", "1\n"}, {"BAT0/type", "Battery\n"}},
       "ac"},
      {"a wireless mouse's battery powers no machine",
       {{"hidpp_battery_0/type", "Battery\n"}, {"hidpp_battery_0/scope", "Device\n"}}, ""},
      {"desktop with a mouse battery and mains",
       {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}, {"mouse/type", "Battery\n"}, {"mouse/scope", "Device\n"}},
       "ac"},
      {"battery bay empty, mains off", {{"AC/type", "Mains\n"}, {"AC/online", "0\n"}, {"BAT0/type", "Battery\n"},
                                        {"BAT0/present", "0\n"}}, ""},
  };
  for (const SupplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -rf '" + root_ + "/class'").c_str()), 0);
    mkdir((root_ + "/class").c_str(), 0755);
    mkdir((root_ + "/class/power_supply").c_str(), 0755);
    for (const auto& [file, text] : c.files) put("class/power_supply/" + file, text);
    EXPECT_EQ(power_source_in(root_), c.expected);
  }
  EXPECT_EQ(power_source_in(root_ + "/missing"), "");
}

// ---- Governors and throttling --------------------------------------------------------------------

using Processors = SampleTree;
TEST_F(Processors, GovernorsEachOnceAndOnlyOfProcessors) {
  EXPECT_EQ(governors_in(root_), std::vector<std::string>{}) << "no cpufreq: no governor";
  put("devices/system/cpu/cpu0/cpufreq/scaling_governor", "powersave\n");
  put("devices/system/cpu/cpu1/cpufreq/scaling_governor", "performance\n");
  put("devices/system/cpu/cpu10/cpufreq/scaling_governor", "powersave\n");
  // Not processors: the policy folders and cpuidle.
  put("devices/system/cpu/cpufreq/policy0/scaling_governor", "schedutil\n");
  put("devices/system/cpu/cpuidle/scaling_governor", "menu\n");
  const std::vector<std::string> governors = governors_in(root_);
  EXPECT_EQ(governors, (std::vector<std::string>{"performance", "powersave"}));
  EXPECT_EQ(governor_text(governors), "performance,powersave");
  EXPECT_EQ(governor_text({}), "");
}

TEST_F(Processors, ThrottleCountsAddUpAndRise) {
  EXPECT_EQ(throttle_count_in(root_), -1) << "no counters: unknown, not zero";
  put("devices/system/cpu/cpu0/thermal_throttle/core_throttle_count", "3\n");
  put("devices/system/cpu/cpu0/thermal_throttle/package_throttle_count", "10\n");
  put("devices/system/cpu/cpu1/thermal_throttle/core_throttle_count", "0\n");
  put("devices/system/cpu/cpu1/thermal_throttle/package_throttle_count", "junk\n");
  const int64_t before = throttle_count_in(root_);
  EXPECT_EQ(before, 13);
  put("devices/system/cpu/cpu1/thermal_throttle/core_throttle_count", "2\n");
  EXPECT_EQ(throttle_count_in(root_) - before, 2);
}

// ---- The check before the runs ---------------------------------------------------------------------

struct CheckCase {
  const char* name;
  MachineState state;
  std::vector<std::string> starts;  // the beginnings of the expected warnings, in order
};

LoadAverage load_of(double one) {
  LoadAverage load;
  load.known = true;
  load.one = one;
  return load;
}

TEST(MachineCheck, WarnsOncePerDoubtInOrder) {
  const MachineState quiet{{"performance"}, "ac", 0, 1, load_of(0.2), 2};
  MachineState everything{{"performance", "powersave", "schedutil"}, "battery", 1, 3, load_of(1.5), 2};
  MachineState unknown;  // nothing known: nothing to warn about
  MachineState at_limit = quiet;
  at_limit.load = load_of(1.0);  // 0.5 a core exactly is not above it
  MachineState loaded_one_core = quiet;
  loaded_one_core.cores = 1;
  loaded_one_core.load = load_of(0.6);
  const std::vector<CheckCase> cases = {
      {"a quiet machine", quiet, {}},
      {"nothing known", unknown, {}},
      {"load at the limit", at_limit, {}},
      {"load on one core", loaded_one_core, {"the load before the first run was 0.60 on 1 core,"}},
      {"everything",
       everything,
       {"the processor's frequency governor is 'powersave', 'schedutil', not 'performance'",
        "the machine runs on battery", "a compositor runs", "3 monitors are connected",
        "the load before the first run was 1.50 on 2 cores, more than 0.5 per core"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> warnings = checks_before_runs(c.state);
    ASSERT_EQ(warnings.size(), c.starts.size()) << ::testing::PrintToString(warnings);
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].rfind(c.starts[i], 0), 0u) << warnings[i];
      EXPECT_EQ(warnings[i].find('\n'), std::string::npos);
    }
  }
  EXPECT_EQ(swap_interval_warning(-1), "");
  EXPECT_EQ(swap_interval_warning(0), "");
  EXPECT_NE(swap_interval_warning(1).find("swap interval 1"), std::string::npos);
}

// ---- Other copies of the program --------------------------------------------------------------------

ProcessTimes process(pid_t pid, pid_t parent, uint64_t cpu, uint64_t start) {
  ProcessTimes p;
  p.pid = pid;
  p.parent = parent;
  p.name = "quorvane";
  p.cpu_ticks = cpu;
  p.start_ticks = start;
  return p;
}

TEST(OtherCopies, ParsedFromProcStat) {
  ProcessTimes p;
  // A name with spaces and a parenthesis; utime 14 = 250, stime 15 = 50, starttime 22 = 98765.
  ASSERT_TRUE(parse_process_stat("4242 (quorvane (x) y) S 17 4242 1 0 -1 4194304 10 0 0 0 250 50 0 0 20 0 "
                                 "3 0 98765 1000 200 18446744073709551615\n", &p));
  EXPECT_EQ(p.pid, 4242);
  EXPECT_EQ(p.parent, 17);
  EXPECT_EQ(p.name, "quorvane (x) y");
  EXPECT_EQ(p.cpu_ticks, 300u);
  EXPECT_EQ(p.start_ticks, 98765u);
  EXPECT_FALSE(parse_process_stat("", &p));
  EXPECT_FALSE(parse_process_stat("12 (cut) S 1 2 3", &p)) << "too few fields";
  EXPECT_FALSE(parse_process_stat("12 (x) S one 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", &p));

  EXPECT_GT(boot_ticks_now(), 0u);
}

// What a run's watch makes of its looks at /proc (ticks at 100 a second; the run starts at 10000
// boot ticks and lasts 10 s; the driver is process 1).
TEST(OtherCopies, JudgedByTheTimeTheyUsedDuringTheRun) {
  CopyWatch watch;
  watch.run_start_ticks = 10000;
  watch.driver = 1;
  const std::vector<std::vector<ProcessTimes>> looks = {
      // At the start: an idle leftover with much time behind it, a busy copy, the run's own program.
      {process(50, 7, 90000, 100), process(60, 7, 500, 9000), process(70, 1, 0, 10000)},
      // During: a copy starts and has used 0.3 s at its only sighting; the idle one used 0.15 s.
      {process(50, 7, 90005, 100), process(60, 7, 700, 9000), process(70, 1, 400, 10000),
       process(80, 7, 30, 10100)},
      // At the end the short one has gone; pid 60 was reused by a new process.
      {process(50, 7, 90015, 100), process(60, 7, 20, 10500), process(70, 1, 990, 10000)},
  };
  for (const auto& look : looks) copy_watch_see(&watch, look);
  const std::vector<OtherCopy> copies = copy_watch_result(watch, 100);
  ASSERT_EQ(copies.size(), 4u) << "the driver's own child is no copy";
  EXPECT_EQ(copies[0].pid, 50);
  EXPECT_DOUBLE_EQ(copies[0].cpu_seconds, 0.15) << "not its time before the run";
  EXPECT_EQ(copies[1].pid, 60);
  EXPECT_DOUBLE_EQ(copies[1].cpu_seconds, 2.0);
  EXPECT_EQ(copies[2].pid, 80);
  EXPECT_DOUBLE_EQ(copies[2].cpu_seconds, 0.3) << "started inside the run: all of its time";
  EXPECT_EQ(copies[3].pid, 60);
  EXPECT_DOUBLE_EQ(copies[3].cpu_seconds, 0.2) << "the pid's second process, from zero";
  // Over the 10 s run: the leftover used 1.5 % of a core, below the warning; the others above.
  EXPECT_LT(copies[0].cpu_seconds / 10, OtherCopyShareWarning);
  EXPECT_GT(copies[1].cpu_seconds / 10, OtherCopyShareWarning);
}

// The thread watches the real /proc: a busy copy that started after the watch began and ended
// before it stopped is seen, with the time it used. It runs as a grandchild of this process, as a
// copy started by someone else would: the driver's own children are the program it runs.
TEST(OtherCopies, TheWatcherSeesACopyThatCameAndWent) {
  copy_watch_start();
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t copy = fork();
    if (copy == 0) {
      prctl(PR_SET_NAME, "quorvane_busy");
      // Half a second of processor time, however long the loaded machine takes to give it.
      timespec used{};
      volatile uint64_t spin = 0;
      do {
        for (int i = 0; i < 100000; ++i) spin = spin + 1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
      } while (used.tv_sec < 1 && used.tv_nsec < 500000000);
      _exit(0);
    }
    const ssize_t wrote = write(pids[1], &copy, sizeof copy);
    waitpid(copy, nullptr, 0);
    _exit(wrote == sizeof copy ? 0 : 1);
  }
  ASSERT_GT(middle, 0);
  pid_t copy = 0;
  ASSERT_EQ(read(pids[0], &copy, sizeof copy), static_cast<ssize_t>(sizeof copy));
  close(pids[0]);
  close(pids[1]);
  int status = 0;
  waitpid(middle, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<OtherCopy> copies = copy_watch_stop();
  double used = -1;
  for (const OtherCopy& c : copies)
    if (c.pid == copy) used = c.cpu_seconds;
  EXPECT_GT(used, 0.1) << "the copy came and went unseen, or its time was not counted";
  EXPECT_LE(used, 0.6);
}

// ---- Warnings of many runs ----------------------------------------------------------------------------

TEST(GroupedWarnings, RunRanges) {
  const std::vector<std::pair<std::vector<int32_t>, std::string>> cases = {
      {{}, ""},
      {{4}, "4"},
      {{1, 2, 3}, "1-3"},
      {{1, 2, 3, 5, 7, 8}, "1-3, 5, 7-8"},
      {{8, 7, 1, 3, 2, 2}, "1-3, 7-8"},  // out of order, a run twice
      {{1, 3, 5}, "1, 3, 5"},
  };
  for (const auto& [runs, expected] : cases) EXPECT_EQ(run_ranges(runs), expected);
}

RunWarning warning_of(RunWarningKind kind, int32_t run, double amount) {
  return {kind, run, amount, "run " + std::to_string(run) + ": the line kept in the record"};
}

TEST(GroupedWarnings, OneLinePerKindWithItsRunsAndCount) {
  // Thirty runs, busy neighbours in 28 of them, another copy in one, throttling in two.
  std::vector<RunWarning> warnings;
  for (int32_t run = 1; run <= 30; ++run)
    if (run != 4 && run != 20) warnings.push_back(warning_of(RunWarningKind::OthersBusy, run, 0.3 + run / 100.0));
  warnings.push_back(warning_of(RunWarningKind::OtherCopy, 12, 0.9));
  warnings.push_back(warning_of(RunWarningKind::Throttled, 2, 3));
  warnings.push_back(warning_of(RunWarningKind::Throttled, 9, 7));
  const std::vector<std::string> lines = grouped_warnings(warnings, 30);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "other processes used more than 0.25 of a core during 28 of 30 runs (runs 1-3, 5-19, 21-30; "
            "up to 0.60 of a core); their results may be too long");
  EXPECT_EQ(lines[1], "run 12: the line kept in the record") << "a single run: its own line";
  EXPECT_EQ(lines[2],
            "the processor throttled its clock for heat during 2 of 30 runs (runs 2, 9; up to 7 events "
            "in a run); their results may be too long");
  EXPECT_EQ(grouped_warnings({}, 30), std::vector<std::string>{});
}

// ---- The fingerprint -------------------------------------------------------------------------------

TEST(Fingerprint, KeysUnknownsAndId) {
  // FNV-1a's published 64-bit values.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);

  Fingerprint known;
  known.build_commit = "0123abcd";
  known.build_dirty = 0;
  known.build_compiler = "GNU 12.2.0";
  known.build_flags = "-O2";
  known.build_type = "Release";
  known.gl_vendor = "V";
  known.gl_renderer = "R";
  known.gl_version = "4.5";
  known.screen_width = 1920;
  known.screen_height = 1080;
  known.screen_depth = 24;
  known.refresh_hz = 59.95;
  known.monitors = 1;
  known.window_manager_running = true;
  known.window_manager = "Openbox";
  known.compositor = 0;
  known.cpu_model = "CPU";
  known.cpu_cores = 2;
  known.cpu_governor = "performance";
  known.kernel = "Linux 6.1";
  known.power_source = "ac";
  const nlohmann::json all = fingerprint_json(known);
  std::set<std::string> keys;
  for (const auto& [key, value] : all.items()) {
    keys.insert(key);
    EXPECT_FALSE(value.is_null()) << key;
    EXPECT_FALSE(value.is_object() || value.is_array()) << key << ": the fingerprint is flat";
  }
  EXPECT_EQ(keys, std::set<std::string>(std::begin(FingerprintKeys), std::end(FingerprintKeys)));
  EXPECT_EQ(all["build_dirty"], false);
  EXPECT_EQ(all["compositor"], false);
  EXPECT_EQ(all["refresh_hz"], 59.95);

  const nlohmann::json none = fingerprint_json(Fingerprint{});
  for (const char* key : {"build_commit", "build_dirty", "build_compiler", "build_flags", "build_type", "gl_vendor",
                          "gl_renderer", "gl_version", "refresh_hz", "monitors", "window_manager", "compositor",
                          "cpu_model", "cpu_governor", "kernel", "power_source"})
    EXPECT_TRUE(none[key].is_null()) << key;
  EXPECT_EQ(none["window_manager_running"], false);
  EXPECT_EQ(none.size(), all.size());

  // The id: FNV-1a of the compact, key-sorted text, as 16 lowercase hex digits; any fact changes it.
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(fnv1a_64(all.dump())));
  EXPECT_EQ(fingerprint_id(all), expected);
  EXPECT_EQ(fingerprint_id(nlohmann::json::parse(all.dump(2))), expected) << "read back from a record";
  Fingerprint other_flags = known;
  other_flags.build_flags = "-O2 -march=native";
  EXPECT_NE(fingerprint_id(fingerprint_json(other_flags)), fingerprint_id(all));
}

TEST(Fingerprint, SeriesIdsAreVersion4Uuids) {
  const uint8_t zeros[16] = {};
  EXPECT_EQ(uuid_v4_from(zeros), "00000000-0000-4000-8000-000000000000");
  const uint8_t ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(uuid_v4_from(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  const std::string a = new_series_id(), b = new_series_id();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, b);
}

}  // namespace
