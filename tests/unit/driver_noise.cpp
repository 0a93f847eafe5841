// What the driver measures beside the result (the processor time others used, the load, other
// copies of the program), the warnings it gives, and the details its record holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/noise/noise.h"
#include "tools/record/record.h"
#include "tools/stats/summary.h"
#include "tools/system/activity.h"
#include "tools/system/machine.h"

namespace {

// ---- Reading the system ---------------------------------------------------------------------------

TEST(DriverNoise, ProcFiles) {
  // user nice system idle iowait irq softirq steal: busy leaves out idle and iowait.
  const CpuTimes full = parse_proc_stat("cpu  100 20 30 4000 50 6 7 8 0 0\ncpu0 1 2 3 4\n");
  // With all ten fields, busy sums user, nice, system, irq, softirq and steal: 100+20+30+6+7+8 =
  // 171 ticks; the 4000 idle and 50 iowait ticks are left out.
  EXPECT_TRUE(full.known);
  EXPECT_EQ(full.busy_ticks, 100u + 20 + 30 + 6 + 7 + 8);
  // With only the first four fields, the line still parses: busy is user+nice+system = 150, and
  // the idle 4000 is not counted.
  const CpuTimes old_kernel = parse_proc_stat("cpu  100 20 30 4000\n");
  EXPECT_TRUE(old_kernel.known);
  EXPECT_EQ(old_kernel.busy_ticks, 150u);
  // Fewer than four numbers, or only a per-core line with no aggregate "cpu" line, leave the times
  // unknown.
  EXPECT_FALSE(parse_proc_stat("cpu  100 20\n").known);
  EXPECT_FALSE(parse_proc_stat("cpu0 100 20 30 4000\n").known);
  EXPECT_FALSE(parse_proc_stat("").known);
  // Reads the real file of the host the test runs on, so it fails where /proc/stat is missing or
  // laid out differently.
  EXPECT_TRUE(read_cpu_times().known) << "this machine's /proc/stat";

  // The three averages are the first three fields; the runnable/total and last-pid fields after
  // them play no part here.
  const LoadAverage load = parse_loadavg("13.30 11.23 5.53 15/200 14482\n");
  EXPECT_TRUE(load.known);
  EXPECT_DOUBLE_EQ(load.one, 13.30);
  EXPECT_DOUBLE_EQ(load.five, 11.23);
  EXPECT_DOUBLE_EQ(load.fifteen, 5.53);
  EXPECT_FALSE(parse_loadavg("").known);

  // MemTotal is given in kB and turned into bytes by multiplying by 1024; with no MemTotal line
  // the result is -1.
  EXPECT_EQ(memory_bytes_from("MemTotal:       24683572 kB\nMemFree: 1 kB\n"), 24683572LL * 1024);
  EXPECT_EQ(memory_bytes_from("MemFree: 1 kB\n"), -1);
  // Only the first "cpu MHz" line counts (the later 1.0 is ignored), and a text with no such line
  // gives -1.
  EXPECT_DOUBLE_EQ(cpu_mhz_from("processor\t: 0\ncpu MHz\t\t: 2096.021\ncpu MHz\t\t: 1.0\n"), 2096.021);
  EXPECT_DOUBLE_EQ(cpu_mhz_from("processor\t: 0\n"), -1);
  // The epoch itself must come out in this exact form, with no fractional seconds and a trailing
  // Z.
  EXPECT_EQ(iso_time_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso_time_utc(1797206399), "2026-12-13T23:59:59Z");
}

// Processes named like the program are found, but the run's own and its children.
TEST(DriverNoise, OtherCopiesOfTheProgram) {
  // The grandchild writes one byte here once it has renamed itself, so the parent does not look
  // for the names too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t outer = fork();
  if (outer == 0) {
    // The name, at 14 characters, fits in the 15 that PR_SET_NAME keeps, so it is not cut short.
    prctl(PR_SET_NAME, "quorvane_outer");
    const pid_t inner = fork();
    if (inner == 0) {
      prctl(PR_SET_NAME, "quorvane_inner");
      // This is written only after the rename, so the byte also means the name is in place.
      const ssize_t wrote = write(ready[1], "x", 1);
      (void)wrote;
      // Both processes just wait until the test kills them.
      for (;;) pause();
    }
    for (;;) pause();
  }
  char byte = 0;
  // Blocks until the grandchild reports that it has renamed itself.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  // The inner one names itself only after it started; wait for both names.
  std::vector<pid_t> all;
  // Tries at most 500 times, 10 ms apart, so it gives up after about 5 s.
  for (int i = 0; i < 500; ++i) {
    // With -1 as the argument, no process is left out as the run's own, so outer and inner are
    // both listed.
    all = other_programs(-1);
    // Stops once outer is listed exactly once and at least one more process is listed beside it.
    if (std::count(all.begin(), all.end(), outer) == 1 && all.size() >= 2) break;
    usleep(10000);
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), outer), 1);
  const std::vector<pid_t> except_outer = other_programs(outer);
  EXPECT_EQ(std::count(except_outer.begin(), except_outer.end(), outer), 0);
  EXPECT_LT(except_outer.size(), all.size()) << "the run's own child was counted";
  // The test process must never list itself.
  EXPECT_EQ(std::count(except_outer.begin(), except_outer.end(), getpid()), 0);
  // Killing outer orphans inner, which is then killed in the loop below.
  kill(outer, SIGKILL);
  waitpid(outer, nullptr, 0);
  // Only pids listed with -1 but missing once outer is excluded are killed, which leaves any real
  // copies running on the host untouched.
  for (pid_t pid : all)
    if (pid != outer && std::find(except_outer.begin(), except_outer.end(), pid) == except_outer.end())
      kill(pid, SIGKILL);  // the inner one, ours
}

// ---- One run's share of the machine ---------------------------------------------------------------

TEST(DriverNoise, OthersTimeIsTheMachinesLessTheProgramAndTheDriver) {
  // Worked numbers: the machine did 500 ticks, which is 5 s at 100 a second. Take away the
  // program's 3 s and the driver's 0.5 s and others have 1.5 s. Divided by the 4 s of wall time,
  // that is a share of 0.375.
  NoiseSample before, after;
  before.machine = {true, 1000};
  before.children_cpu_seconds = 10;
  before.self_cpu_seconds = 1;
  before.wall_seconds = 100;
  after = before;
  after.machine.busy_ticks = 1500;  // 5 s at 100 ticks a second
  after.children_cpu_seconds = 13;  // the program: 3 s
  after.self_cpu_seconds = 1.5;     // the driver: 0.5 s
  after.wall_seconds = 104;
  RunNoise noise = run_noise(before, after, 100);
  EXPECT_TRUE(noise.known);
  EXPECT_DOUBLE_EQ(noise.wall_seconds, 4);
  EXPECT_DOUBLE_EQ(noise.program_cpu_seconds, 3);
  EXPECT_DOUBLE_EQ(noise.driver_cpu_seconds, 0.5);
  EXPECT_DOUBLE_EQ(noise.others_cpu_seconds, 1.5);
  EXPECT_DOUBLE_EQ(noise.others_share, 0.375);

  // Whole ticks against microseconds: a little below zero is none.
  after.machine.busy_ticks = 1340;
  // 340 ticks are 3.4 s, less 3 s and 0.5 s is -0.1 s, which is clamped to zero rather than
  // reported as negative.
  noise = run_noise(before, after, 100);
  EXPECT_DOUBLE_EQ(noise.others_cpu_seconds, 0);
  EXPECT_DOUBLE_EQ(noise.others_share, 0);

  // No machine counter, or one that went back: unknown, and the program's time still told.
  after.machine.known = false;
  // Without a machine counter only the others' figures are lost; the program's time comes from the
  // children's times alone.
  noise = run_noise(before, after, 100);
  EXPECT_FALSE(noise.known);
  EXPECT_DOUBLE_EQ(noise.program_cpu_seconds, 3);
  // 900 ticks is below the 1000 recorded before, so the difference would be negative and the run
  // counts as unknown.
  after.machine = {true, 900};
  EXPECT_FALSE(run_noise(before, after, 100).known);
}

TEST(DriverNoise, Warnings) {
  // A run of 10 s; `others`: other copies of the program with the seconds each used during it.
  const auto run = [](double share, std::vector<OtherCopy> others = {}, int64_t throttled = -1) {
    // Each run lasts 10 s, so a share s means others used s×10 seconds; throttle_events of -1
    // means not counted.
    RunNoise n;
    n.known = true;
    n.wall_seconds = 10;
    n.others_cpu_seconds = share * 10;
    n.others_share = share;
    n.other_programs = std::move(others);
    n.throttle_events = throttled;
    return n;
  };
  // The 0.9 share would warn, but a run whose noise is unknown must give no warning at all.
  RunNoise unknown = run(0.9);
  unknown.known = false;
  struct Case {
    const char* name;
    std::vector<RunNoise> runs;
    std::vector<double> seconds;
    std::vector<std::string> expected;  // a part of each warning, in order
  };
  // Worked numbers for these cases. Copies using 2 s and 9 s make 11 s over 10 s, or 1.10 of a
  // core, and the 9 s one is named first. 0.05 s and 1 s make 0.105, printed as 0.11, and only
  // process 78 is named. Eight copies of 0.08 s make 0.064, printed as 0.06. Times of 10 and 12
  // give a mean of 11 and a sample deviation of 1.414, so cv = 12.86%. Times of 1 and 1.0733 give
  // a cv just under 5.00%, so no warning.
  const std::vector<Case> cases = {
      {"quiet", {run(0.1), run(0.25)}, {10, 10.2}, {}},
      {"one busy run", {run(0.1), run(0.9)}, {10, 10.2},
       {"run 2: other processes used 0.90 of a core while it ran (9.0 s in 10.0 s), more than 0.25"}},
      {"unknown is not busy", {unknown}, {10}, {}},
      {"two busy copies, the busier first", {run(0, {{123, 2}, {456, 9}})}, {10},
       {"run 1: other copies of Quorvane used 1.10 of a core while it ran (processes 456, 123); they compete"}},
      {"an idle leftover copy (1.5 % of a core) does not compete", {run(0, {{77, 0.15}})}, {10}, {}},
      {"only the copies that used time are named", {run(0, {{77, 0.05}, {78, 1}})}, {10},
       {"run 1: other copies of Quorvane used 0.11 of a core while it ran (process 78);"}},
      {"many short copies that each used little compete together",
       {run(0, {{1, .08}, {2, .08}, {3, .08}, {4, .08}, {5, .08}, {6, .08}, {7, .08}, {8, .08}})}, {10},
       {"used 0.06 of a core while it ran; they compete"}},
      {"more than five named", {run(0, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, .5}})}, {10},
       {"(processes 6, 5, 4, 3, 2 and 2 more)"}},
      {"throttled", {run(0, {}, 0), run(0, {}, 1), run(0, {}, 4)}, {10, 10, 10},
       {"run 2: the processor throttled its clock for heat 1 time while it ran",
        "run 3: the processor throttled its clock for heat 4 times"}},
      {"spread", {run(0), run(0)}, {10, 12}, {"the runs vary by cv=12.86%, more than 5%"}},
      {"spread at the threshold", {run(0), run(0)}, {1, 1.0733}, {}},
      {"all at once", {run(0.5, {{7, 5}}), run(0)}, {10, 20},
       {"run 1: other processes", "run 1: other copies of Quorvane", "the runs vary"}},
  };
  // Each warning must contain its expected fragment in the same order, and must fit on one line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> warnings = noise_warnings(c.runs, summarise(c.seconds));
    ASSERT_EQ(warnings.size(), c.expected.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_NE(warnings[i].find(c.expected[i]), std::string::npos) << warnings[i];
      EXPECT_EQ(warnings[i].find('\n'), std::string::npos);
    }
  }

  // Thirty runs, every one busy and the spread wide: the record keeps thirty-one lines, standard
  // error gets two.
  std::vector<RunNoise> busy;
  std::vector<double> seconds;
  // All thirty runs are over the 0.25 share and the times alternate 12 and 10, so the cv is about
  // 9.2%. That gives one warning per run plus one for the spread, 31 in all.
  for (int i = 0; i < 30; ++i) {
    busy.push_back(run(0.5));
    seconds.push_back(i % 2 ? 10 : 12);
  }
  EXPECT_EQ(noise_warnings(busy, summarise(seconds)).size(), 31u);
  const std::vector<std::string> grouped = noise_warnings_summary(busy, summarise(seconds));
  ASSERT_EQ(grouped.size(), 2u) << ::testing::PrintToString(grouped);
  EXPECT_NE(grouped[0].find("during 30 of 30 runs (runs 1-30; up to 0.50 of a core)"), std::string::npos)
      << grouped[0];
  // rfind with position 0 checks that the line starts with the text.
  EXPECT_EQ(grouped[1].rfind("the runs vary by cv=", 0), 0u) << grouped[1];
}

// ---- The record's details -------------------------------------------------------------------------

TEST(DriverNoise, RecordHoldsTheDetailsBesideTheOldFields) {
  // Each run keeps the line the program printed and the seconds parsed from it.
  const std::vector<RunRecord> runs = {{"Result:  14.5", 14.5}, {"Result:  13.5", 13.5}};
  MachineInfo machine;
  machine.cpu_model = "CPU";
  machine.cores = 2;
  RecordDetails details;
  details.time_utc = "2026-12-14T00:05:09Z";
  details.host = "bench1";
  details.program = {"/b/quorvane", "-x"};
  details.memory_bytes = 1024;
  details.cpu_mhz = -1;  // not told
  details.screen = {true, 1280, 1024, 24, true, "Openbox"};
  details.display_server = "private";
  // Only the first three numbers matter here; the remaining fields are kept short.
  details.load_before = parse_loadavg("1.5 1.0 0.5 1/1 1");
  RunNoise first;
  first.known = true;
  first.wall_seconds = 15;
  first.others_cpu_seconds = 3;
  first.others_share = 0.2;
  first.other_programs = {{42, 1.5}};
  first.throttle_events = 2;
  RunNoise second;  // /proc/stat unreadable
  details.noise = {first, second};
  details.warnings = {"run 1: other copies of Quorvane used ...", "run 2: ..."};
  details.warnings_summary = {"other copies of Quorvane used more than 0.05 of a core during 2 of 2 runs ..."};
  details.series_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  details.warmup_runs = 2;
  details.positions = {2, 3};
  // The two flags together come out as role "versus" and order "ABBA" in the record below.
  details.versus = {true, false, {"/a/quorvane", "-x"}, "7c9e6679-7425-40de-944b-e07fc1f90ae7"};

  // The display string and the summary go beside the details, and the fields checked next were in
  // the record before these details were added.
  const nlohmann::json doc = nlohmann::json::parse(
      record_json({runs, summarise({14.5, 13.5}), machine, GlContextInfo{}, ":5", details}));
  // What was there before stays as it was.
  EXPECT_EQ(doc["runs"][1]["seconds"], 13.5);
  EXPECT_EQ(doc["runs"][1]["line"], "Result:  13.5");
  EXPECT_EQ(doc["summary"]["median"], 14.0);
  EXPECT_EQ(doc["machine"]["cpu_model"], "CPU");
  EXPECT_EQ(doc["display"], ":5");
  // And beside it:
  EXPECT_EQ(doc["format"], "quorvane-result");
  EXPECT_EQ(doc["time"], "2026-12-14T00:05:09Z");
  EXPECT_EQ(doc["host"], "bench1");
  EXPECT_EQ(doc["program"], nlohmann::json({"/b/quorvane", "-x"}));
  EXPECT_EQ(doc["result"]["unit"], "s");
  EXPECT_EQ(doc["result"]["lower_is_better"], true);
  EXPECT_DOUBLE_EQ(doc["result"]["timer_resolution_seconds"].get<double>(), 1 / 18.2);
  EXPECT_EQ(doc["machine"]["memory_bytes"], 1024);
  EXPECT_TRUE(doc["machine"]["cpu_mhz"].is_null()) << "unknown is null, not -1";
  EXPECT_TRUE(doc["machine"]["cpu_governor"].is_null());
  EXPECT_EQ(doc["screen"], nlohmann::json({{"width", 1280}, {"height", 1024}, {"depth", 24}, {"refresh_hz", nullptr},
                                           {"monitors", nullptr}, {"compositor", nullptr}}))
      << "what RandR and the compositor's selection did not tell is null";
  EXPECT_EQ(doc["window_manager"]["running"], true);
  EXPECT_EQ(doc["window_manager"]["name"], "Openbox");
  EXPECT_EQ(doc["display_server"], "private");
  EXPECT_EQ(doc["load_before"]["1min"], 1.5);
  EXPECT_EQ(doc["runs"][0]["wall_seconds"], 15);
  EXPECT_EQ(doc["runs"][0]["others_cpu_seconds"], 3);
  // Each other copy is split into two parallel arrays, the pids and the seconds, matched by index.
  EXPECT_EQ(doc["runs"][0]["other_programs"], nlohmann::json({42}));
  EXPECT_EQ(doc["runs"][0]["other_programs_cpu_seconds"], nlohmann::json({1.5}));
  EXPECT_EQ(doc["runs"][0]["throttle_events"], 2);
  EXPECT_TRUE(doc["runs"][1]["throttle_events"].is_null()) << "not counted is null, not -1";
  // A default RunNoise was never measured, so its noise fields come out as null and not as zero.
  EXPECT_TRUE(doc["runs"][1]["others_cpu_seconds"].is_null());
  EXPECT_TRUE(doc["runs"][1]["others_share_of_a_core"].is_null());
  EXPECT_EQ(doc["warnings"].size(), 2u);
  EXPECT_EQ(doc["warnings_summary"].size(), 1u);
  EXPECT_EQ(doc["format_version"], 3);
  EXPECT_EQ(doc["series_id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_TRUE(doc["tag"].is_null());
  EXPECT_EQ(doc["warmup_runs"], 2);
  // Positions are matched to runs by index: the first entry goes to run 0.
  EXPECT_EQ(doc["runs"][0]["position"], 2);
  EXPECT_EQ(doc["runs"][1]["position"], 3);
  EXPECT_EQ(doc["versus"], nlohmann::json({{"role", "versus"},
                                           {"other_program", {"/a/quorvane", "-x"}},
                                           {"other_series_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                                           {"order", "ABBA"}}));
  // The fingerprint repeats the screen width and the manager name from the fields above.
  EXPECT_EQ(doc["fingerprint"]["screen_width"], 1280);
  EXPECT_EQ(doc["fingerprint"]["window_manager"], "Openbox");

  // A manager that gave no name, and a screen never read.
  details.screen = {true, 640, 480, 16, true, ""};
  // The manager is still marked as running, but its empty name is written as null.
  EXPECT_TRUE(nlohmann::json::parse(record_json({runs, summarise({14.5, 13.5}), machine, GlContextInfo{},
                                                 ":5", details}))["window_manager"]["name"]
                  .is_null());
  // A default ScreenDetails makes both the screen and the window-manager objects null, not just
  // some of their fields.
  details.screen = ScreenDetails{};
  const nlohmann::json unread = nlohmann::json::parse(
      record_json({runs, summarise({14.5, 13.5}), machine, GlContextInfo{}, ":5", details}));
  EXPECT_TRUE(unread["screen"].is_null());
  EXPECT_TRUE(unread["window_manager"].is_null());
}

TEST(DriverNoise, DetailsFromThisMachine) {
  // Reads the clock, host name and memory of the machine the test runs on.
  const RecordDetails details = read_record_details({"/p", "a"});
  EXPECT_EQ(details.program, (std::vector<std::string>{"/p", "a"}));
  // 20 characters is the date-and-time form counted field by field: 4+1+2+1+2+1+2+1+2+1+2 digits
  // and separators, then the Z.
  EXPECT_EQ(details.time_utc.size(), 20u) << details.time_utc;
  EXPECT_EQ(details.time_utc.back(), 'Z');
  EXPECT_FALSE(details.host.empty());
  EXPECT_GT(details.memory_bytes, 0);
}

}  // namespace
