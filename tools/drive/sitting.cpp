/*
 * Plain helpers for a sitting. pair_order and abba_order turn pair numbers into the side that runs
 * at each position, and runs_csv flattens the measured rows into one text. wants_more_runs and
 * sitting_exit_code turn the verdict's flags into whether to run on and the process's exit code.
 */
#include "tools/drive/sitting.h"

#include <cstdio>

#include "tools/files/escape.h"

std::vector<int32_t> pair_order(int32_t pair) {
  return pair % 2 == 0 ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{1, 0};
}

// Example: 3 pairs give the sides 0 1, 1 0, 0 1, two entries per pair.
std::vector<int32_t> abba_order(int32_t pairs) {
  std::vector<int32_t> order;
  for (int32_t pair = 0; pair < pairs; ++pair)
    for (const int32_t side : pair_order(pair)) order.push_back(side);
  return order;
}

namespace {

std::string number_text(double value) {
  char text[40];
  // %.17g writes enough digits for the text to read back as the same double.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

std::string runs_csv(const std::vector<TableRow>& rows) {
  std::string text =
      "program,role,position,run,seconds,wall_seconds,program_cpu_seconds,driver_cpu_seconds,"
      "others_cpu_seconds,others_share_of_a_core,other_programs_cpu_seconds,throttle_events\n";
  for (const TableRow& row : rows) {
    const RunNoise& n = row.noise;
    double copies = 0;
    for (const OtherCopy& copy : n.other_programs) copies += copy.cpu_seconds;
    // Only the program's path goes through csv_field; the role is written as it stands. An unknown
    // others' figure or a negative throttle count leaves its field empty.
    text += csv_field(row.program) + "," + row.role + "," + std::to_string(row.position) + "," +
            std::to_string(row.run) + "," + number_text(row.seconds) + "," + number_text(n.wall_seconds) + "," +
            number_text(n.program_cpu_seconds) + "," + number_text(n.driver_cpu_seconds) + "," +
            (n.known ? number_text(n.others_cpu_seconds) : "") + "," + (n.known ? number_text(n.others_share) : "") +
            "," + number_text(copies) + "," + (n.throttle_events >= 0 ? std::to_string(n.throttle_events) : "") +
            "\n";
  }
  return text;
}

bool wants_more_runs(bool decided, int32_t runs_each, int32_t until_decided) {
  return !decided && runs_each < until_decided;
}

// Noise is checked first: when both failures were asked for and both happened, the code is 3.
int32_t sitting_exit_code(bool fail_on_noise, bool noise_warned, bool fail_on_regression, bool slower) {
  if (fail_on_noise && noise_warned) return 3;
  if (fail_on_regression && slower) return 4;
  return 0;
}
