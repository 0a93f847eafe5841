// qv_compare: result records side by side (tools/compare runs it from the caller's folder).
//
//   qv_compare [--plot FILE.svg|FILE.png] RECORD.json [RECORD.json...]
//
// Prints one markdown table on standard output, each record against the first, and with --plot
// draws the same as a bar chart (a .png is the SVG rendered by rsvg-convert). A bad option, or a
// file that cannot be read or is not a record, is refused with one line and exit 2 before anything
// is written; a table or chart that cannot be written ends with one line and exit 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/comparison/compare_records.h"
#include "tools/files/output_file.h"
#include "tools/files/png.h"

namespace {

const char* Name = "qv_compare";

int refuse(const std::string& message, int code) {
  std::fprintf(stderr, "%s: %s\n", Name, message.c_str());
  return code;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 1 && argv[0][0] != '\0') Name = argv[0];
  install_interrupt_handlers(Name);
  std::string plot;
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (options_done || argument.empty() || argument[0] != '-' || argument == "-") {
      files.push_back(argument);
    } else if (argument == "--") {
      options_done = true;
    } else if (argument == "--plot" || argument.rfind("--plot=", 0) == 0) {
      if (argument == "--plot") {
        if (i + 1 >= argc) return refuse("--plot needs a value", 2);
        plot = argv[++i];
      } else {
        plot = argument.substr(7);
      }
      if (plot.empty()) return refuse("--plot needs a value", 2);
      if (!ends_with(plot, ".svg") && !ends_with(plot, ".png"))
        return refuse("--plot draws an SVG or a PNG: its name must end in .svg or .png, not '" + plot + "'", 2);
    } else {
      return refuse("unknown option '" + argument + "'", 2);
    }
  }
  if (files.empty()) return refuse("no records to compare (usage: compare [--plot FILE.svg] A.json B.json...)", 2);
  std::string error;
  for (const std::string& file : files)
    if (!plot.empty() && same_output_path(file, plot)) return refuse("--plot would write over the record '" + file + "'", 2);
  if (!plot.empty() && !check_output_path(plot, &error)) return refuse(error, 2);

  std::vector<ComparedRecord> records(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    if (!load_compared_record(files[i], &records[i], &error)) return refuse(error, 2);

  if (!plot.empty()) {
    std::string bytes = plot_svg(records);
    if (ends_with(plot, ".png")) {
      std::string png;
      if (!render_png(bytes, &png, &error)) return refuse(error, 1);
      bytes = std::move(png);
    }
    if (!write_outputs({{plot, bytes}}, &error)) return refuse(error, 1);
  }
  const std::string table = compare_table(records);
  if (std::fwrite(table.data(), 1, table.size(), stdout) != table.size() || std::fflush(stdout) != 0)
    return refuse(std::string("cannot write the table to standard output: ") + std::strerror(errno), 1);
  return 0;
}
