/*
 * Measures how much of the machine's processor time during a run went to processes other than the
 * program and the driver, and turns that and the series' spread into warning lines.
 * take_noise_sample is called before launch and after the reap; run_noise takes the difference of
 * two samples. run_warnings builds each run's RunWarning records; noise_warnings keeps one line
 * per warning, while noise_warnings_summary groups them by kind through grouped_warnings. Both end
 * with the spread's line.
 */
#include "tools/noise/noise.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// timeval holds whole seconds and microseconds: 2 s and 500000 µs give 2.5.
double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// Prints one double through a printf pattern; longer output is cut at 63 characters.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

// ---- Samples ------------------------------------------------------------------------------------

NoiseSample take_noise_sample() {
  NoiseSample sample;
  sample.machine = read_cpu_times();
  rusage usage{};
  // RUSAGE_CHILDREN counts only children already reaped, so the sample after a run must be taken
  // after the reap to include the program.
  if (getrusage(RUSAGE_CHILDREN, &usage) == 0)
    sample.children_cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  if (getrusage(RUSAGE_SELF, &usage) == 0)
    sample.self_cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  // The steady clock's epoch has no meaning; only the difference between two samples is used.
  sample.wall_seconds = std::chrono::duration<double>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
  return sample;
}

RunNoise run_noise(const NoiseSample& before, const NoiseSample& after, double ticks_per_second) {
  RunNoise noise;
  noise.wall_seconds = after.wall_seconds - before.wall_seconds;
  // The children's time accumulates over every child reaped so far, so the difference is the
  // program reaped between the two samples.
  noise.program_cpu_seconds = after.children_cpu_seconds - before.children_cpu_seconds;
  noise.driver_cpu_seconds = after.self_cpu_seconds - before.self_cpu_seconds;
  // Without both machine readings, without a tick rate, or with a busy counter that went back,
  // known stays false and the others stay 0, while the wall, program and driver times are still
  // returned.
  if (!before.machine.known || !after.machine.known || ticks_per_second <= 0 ||
      after.machine.busy_ticks < before.machine.busy_ticks)
    return noise;
  noise.known = true;
  const double all =
      static_cast<double>(after.machine.busy_ticks - before.machine.busy_ticks) / ticks_per_second;
  // The machine's counter moves in whole ticks and the processes' in microseconds: a quiet run can
  // come out a little below zero, which means none.
  noise.others_cpu_seconds =
      std::max(0.0, all - noise.program_cpu_seconds - noise.driver_cpu_seconds);
  // Example: 3 s used by others over 6 s of wall time is 0.5 of a core.
  noise.others_share = noise.wall_seconds > 0 ? noise.others_cpu_seconds / noise.wall_seconds : 0;
  return noise;
}

// ---- Warnings -----------------------------------------------------------------------------------

std::vector<RunWarning> run_warnings(const std::vector<RunNoise>& runs) {
  std::vector<RunWarning> warnings;
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunNoise& run = runs[i];
    // Runs are numbered from 1 in the order given, matching RunWarning's 1-based run.
    const int32_t number = static_cast<int32_t>(i + 1);
    const std::string which = "run " + std::to_string(number) + ": ";
    if (run.known && run.others_share > OthersShareWarning) {
      warnings.push_back({RunWarningKind::OthersBusy, number, run.others_share,
                          which + "other processes used " + format("%.2f", run.others_share) +
                              " of a core while it ran (" + format("%.1f", run.others_cpu_seconds) + " s in " +
                              format("%.1f", run.wall_seconds) + " s), more than " +
                              format("%.2f", OthersShareWarning) + "; its result may be too long"});
    }
    // The copies together, by the time they used: an idle window left open does not compete, and
    // many short ones that each used little can.
    double share = 0;
    std::vector<OtherCopy> busy;
    for (const OtherCopy& copy : run.other_programs) {
      // Example: in a 10 s run, copies using 0.3 s and 0.4 s add to 0.03 + 0.04 = 0.07, above
      // 0.05, and both pass 0.01, so both are named.
      const double own = run.wall_seconds > 0 ? copy.cpu_seconds / run.wall_seconds : 0;
      share += own;
      if (own > OtherCopyListShare) busy.push_back(copy);
    }
    if (share > OtherCopyShareWarning) {
      // Busiest first; stable_sort keeps the order first seen among equal times, so the same watch
      // always names the same pids.
      std::stable_sort(busy.begin(), busy.end(),
                       [](const OtherCopy& a, const OtherCopy& b) { return a.cpu_seconds > b.cpu_seconds; });
      std::string pids;
      for (size_t k = 0; k < busy.size() && k < OtherCopiesNamed; ++k)
        pids += (pids.empty() ? "" : ", ") + std::to_string(busy[k].pid);
      // With 7 busy copies the first five pids are listed, then "and 2 more".
      if (busy.size() > OtherCopiesNamed) pids += " and " + std::to_string(busy.size() - OtherCopiesNamed) + " more";
      // When the copies pass the total together but none passes OtherCopyListShare alone, no pids
      // are named.
      const std::string named = busy.empty() ? "" : (busy.size() == 1 ? " (process " : " (processes ") + pids + ")";
      warnings.push_back({RunWarningKind::OtherCopy, number, share,
                          which + "other copies of Quorvane used " + format("%.2f", share) + " of a core while it ran" +
                              named + "; they compete with it for the processor"});
    }
    if (run.throttle_events > 0) {
      warnings.push_back({RunWarningKind::Throttled, number, static_cast<double>(run.throttle_events),
                          which + "the processor throttled its clock for heat " +
                              std::to_string(run.throttle_events) +
                              (run.throttle_events == 1 ? " time" : " times") +
                              " while it ran; its result may be too long"});
    }
  }
  return warnings;
}

std::string spread_warning(const RunSummary& summary) {
  // One run gives no spread to judge, so it never warns; a cv exactly at the limit does not warn
  // either.
  if (summary.runs <= 1 || summary.cv_percent <= CvWarningPercent) return "";
  return "the runs vary by cv=" + format("%.2f", summary.cv_percent) + "%, more than " +
         format("%.0f", CvWarningPercent) + "%: the machine was not quiet, or the results are not comparable";
}

std::vector<std::string> noise_warnings(const std::vector<RunNoise>& runs, const RunSummary& summary) {
  std::vector<std::string> lines;
  for (const RunWarning& w : run_warnings(runs)) lines.push_back(w.line);
  const std::string spread = spread_warning(summary);
  if (!spread.empty()) lines.push_back(spread);
  return lines;
}

std::vector<std::string> noise_warnings_summary(const std::vector<RunNoise>& runs, const RunSummary& summary) {
  // The run count given to grouped_warnings is the number of runs sampled, which is the M of
  // "during N of M runs".
  std::vector<std::string> lines = grouped_warnings(run_warnings(runs), static_cast<int32_t>(runs.size()));
  const std::string spread = spread_warning(summary);
  if (!spread.empty()) lines.push_back(spread);
  return lines;
}
