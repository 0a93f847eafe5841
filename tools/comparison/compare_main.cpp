// qv_compare: result records side by side (tools/compare runs it from the caller's folder).
//
//   qv_compare [OPTIONS] RECORD.json [RECORD.json...]   (UsageText below says it all)
//
// Prints the comparison on standard output, each record judged against the first, and with --plot
// draws the same as a chart (a .png is the SVG rendered by rsvg-convert). A bad option, or a file
// that cannot be read or is not a record compare can judge, is refused with one line and exit 2
// before anything is written; a table or chart that cannot be written ends with one line and exit 1;
// with --fail-on-regression, a record slower than the first beyond the threshold ends with exit 4
// once everything is written.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/comparison/compare_records.h"
#include "tools/files/escape.h"
#include "tools/files/output_file.h"
#include "tools/files/png.h"

namespace {

const char* Name = "qv_compare";

int refuse(const std::string& message, int code) {
  // File names and what records hold reach the terminal here: never as escape sequences.
  std::fprintf(stderr, "%s: %s\n", Name, terminal_text(message).c_str());
  return code;
}

constexpr const char* UsageText = R"(usage: compare [OPTIONS] A.json B.json [...]

Judges each result record against the first (A): the difference of the runs' times as the
Hodges-Lehmann shift with its 95 % confidence interval and the Mann-Whitney p-value, in words:
slower, faster, negligible (the whole interval within the threshold), inconclusive (with about how
many more runs each would decide), or too few runs to judge (fewer than 4 runs each). Then it lists
the fingerprint fields in which the records differ: what else besides the thing compared changed.

options:
  --threshold PCT        a difference within +-PCT % counts as negligible (0 to 100; default 1)
  --format FORMAT        markdown (the default), csv or json
  --plot FILE.svg|.png   also draw the comparison as a chart (a PNG needs rsvg-convert)
  --fail-on-regression   exit 4 when a record is slower than the first beyond the threshold
  --help                 this text
  --version              the version, and the record formats read

exit codes:
  0  the comparison was written
  1  a failure: the table or the chart could not be written
  2  bad usage: an unknown option or value, a file that is not a record, a record of another unit
     or direction, a run that is not a positive finite number of seconds
  4  --fail-on-regression was given and a record is slower beyond the threshold
)";

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 1 && argv[0][0] != '\0') Name = argv[0];
  install_interrupt_handlers(Name);
  std::string plot, format = "markdown";
  double threshold = 1.0;
  bool fail_on_regression = false;
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // --name VALUE or --name=VALUE; false (and `value` untouched) when `argument` is another option.
    std::string value;
    bool missing = false;
    const auto takes = [&](const std::string& name) {
      if (argument == name) {
        if (i + 1 >= argc) missing = true;
        else value = argv[++i];
        return true;
      }
      if (argument.rfind(name + "=", 0) == 0) {
        value = argument.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    if (options_done || argument.empty() || argument[0] != '-' || argument == "-") {
      files.push_back(argument);
    } else if (argument == "--") {
      options_done = true;
    } else if (argument == "--help") {
      std::fputs(UsageText, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (argument == "--version") {
      std::printf("qv_compare (Quorvane tools); reads result records of format 1 to %d\n", ComparedFormatVersion);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (argument == "--fail-on-regression") {
      fail_on_regression = true;
    } else if (takes("--plot")) {
      if (missing || value.empty()) return refuse("--plot needs a value", 2);
      if (!ends_with(value, ".svg") && !ends_with(value, ".png"))
        return refuse("--plot draws an SVG or a PNG: its name must end in .svg or .png, not '" + value + "'", 2);
      plot = value;
    } else if (takes("--threshold")) {
      if (missing) return refuse("--threshold needs a value", 2);
      char* end = nullptr;
      const double parsed = std::strtod(value.c_str(), &end);
      if (value.empty() || end != value.c_str() + value.size() || !(parsed >= 0 && parsed <= 100))
        return refuse("--threshold takes a percentage from 0 to 100, not '" + value + "'", 2);
      threshold = parsed;
    } else if (takes("--format")) {
      if (missing) return refuse("--format needs a value", 2);
      if (value != "markdown" && value != "csv" && value != "json")
        return refuse("--format takes markdown, csv or json, not '" + value + "'", 2);
      format = value;
    } else {
      return refuse("unknown option '" + argument + "' (see --help)", 2);
    }
  }
  if (files.empty()) return refuse("no records to compare (usage: compare [OPTIONS] A.json B.json...; see --help)", 2);
  std::string error;
  for (const std::string& file : files)
    if (!plot.empty() && same_output_path(file, plot)) return refuse("--plot would write over the record '" + file + "'", 2);
  if (!plot.empty() && !check_output_path(plot, &error)) return refuse(error, 2);

  std::vector<ComparedRecord> records(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    if (!load_compared_record(files[i], &records[i], &error)) return refuse(error, 2);
  const std::vector<Comparison> comparisons = compare_against_first(records, threshold);

  // Records that differ in more than one kind of fact are compared all the same, but that is said
  // first: on standard error for the formats a script reads, at the head of the table otherwise.
  const std::string mixed = mixed_differences_warning(compare_fingerprints(records));
  if (!mixed.empty() && format != "markdown")
    std::fprintf(stderr, "%s: warning: %s\n", Name, terminal_text(mixed).c_str());

  if (!plot.empty()) {
    std::string bytes = plot_svg(records, comparisons);
    if (ends_with(plot, ".png")) {
      std::string png;
      if (!render_png(bytes, &png, &error)) return refuse(error, 1);
      bytes = std::move(png);
    }
    if (!write_outputs({{plot, bytes}}, &error)) return refuse(error, 1);
  }
  const std::string text = format == "csv"    ? compare_csv(records, comparisons)
                           : format == "json" ? compare_json(records, comparisons)
                                              : compare_markdown(records, comparisons);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return refuse(std::string("cannot write the table to standard output: ") + std::strerror(errno), 1);
  if (fail_on_regression)
    for (const Comparison& c : comparisons)
      if (is_regression(c)) return 4;
  return 0;
}
