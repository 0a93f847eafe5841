#include "tools/comparison/compare_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/files/escape.h"

namespace {

using nlohmann::json;

// The program's clock step, for records written before they said it.
constexpr double DefaultResolution = 1.0 / 18.2;

std::string number(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

bool is_number(const json& j, const char* key) { return j.contains(key) && j[key].is_number(); }

std::string string_or(const json& j, const char* key, const std::string& fallback) {
  return j.is_object() && j.contains(key) && j[key].is_string() && !j[key].get<std::string>().empty()
             ? j[key].get<std::string>()
             : fallback;
}

// At most `most` characters (UTF-8 sequences kept whole), with an ellipsis when cut.
std::string shortened(const std::string& text, size_t most) {
  if (text.size() <= most) return text;
  size_t cut = most - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "\u2026";
}

}  // namespace

bool read_compared_record(const std::string& text, const std::string& file, ComparedRecord* record,
                          std::string* error) {
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    *error = "'" + file + "' is not JSON";
    return false;
  }
  const auto refuse = [&](const std::string& why) {
    *error = "'" + file + "' is not a Quorvane result record (" + why + ")";
    return false;
  };
  if (!doc.is_object()) return refuse("not a JSON object");
  if (doc.contains("format") && doc["format"] != "quorvane-result")
    return refuse("its format is not quorvane-result");
  if (!doc.contains("summary") || !doc["summary"].is_object()) return refuse("no summary");
  const json& summary = doc["summary"];
  for (const char* key : {"runs", "median", "min", "max", "cv_percent"})
    if (!is_number(summary, key)) return refuse(std::string("no summary ") + key);
  if (!doc.contains("runs") || !doc["runs"].is_array()) return refuse("no list of runs");
  if (!doc.contains("machine") || !doc["machine"].is_object()) return refuse("no machine");
  ComparedRecord r;
  r.file = file;
  r.runs = summary["runs"].is_number_integer() ? summary["runs"].get<int32_t>() : 0;
  r.median = summary["median"].get<double>();
  r.min = summary["min"].get<double>();
  r.max = summary["max"].get<double>();
  r.cv_percent = summary["cv_percent"].get<double>();
  if (r.runs < 1 || static_cast<size_t>(r.runs) != doc["runs"].size())
    return refuse("its summary does not count its runs");
  if (!(r.min <= r.median && r.median <= r.max)) return refuse("its summary is out of order");
  for (const json& run : doc["runs"])
    if (!run.is_object() || !is_number(run, "seconds")) return refuse("a run without seconds");

  const json& machine = doc["machine"];
  r.machine = string_or(machine, "cpu_model", "unknown processor");
  if (machine.contains("cores") && machine["cores"].is_number_integer())
    r.machine += ", " + std::to_string(machine["cores"].get<int>()) + " cores";
  if (doc.contains("host") && doc["host"].is_string()) r.machine += " (" + doc["host"].get<std::string>() + ")";
  r.renderer = doc.contains("opengl") ? string_or(doc["opengl"], "renderer", "unknown") : "unknown";
  r.resolution = DefaultResolution;
  if (doc.contains("result") && doc["result"].is_object() &&
      is_number(doc["result"], "timer_resolution_seconds") &&
      doc["result"]["timer_resolution_seconds"].get<double>() > 0)
    r.resolution = doc["result"]["timer_resolution_seconds"].get<double>();
  if (doc.contains("warnings") && doc["warnings"].is_array())
    r.warnings = static_cast<int32_t>(doc["warnings"].size());
  *record = std::move(r);
  return true;
}

bool load_compared_record(const std::string& path, ComparedRecord* record, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  bool ok = fd >= 0;
  char buffer[65536];
  while (ok) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  const int code = errno;
  if (fd >= 0) close(fd);
  if (!ok) {
    *error = "cannot read '" + path + "': " + std::strerror(code);
    return false;
  }
  return read_compared_record(text, path, record, error);
}

RangeComparison compare_records(const ComparedRecord& reference, const ComparedRecord& other) {
  RangeComparison c;
  if (reference.median != 0) {
    c.ratio_known = true;
    c.ratio = other.median / reference.median;
  }
  const double difference = std::fabs(other.median - reference.median);
  const double spread = std::max(reference.max - reference.min, other.max - other.min);
  const double step = std::max(reference.resolution, other.resolution);
  c.measurable = difference >= spread && difference >= step;
  return c;
}

std::string compare_table(const std::vector<ComparedRecord>& records) {
  std::string table =
      "| file | machine | OpenGL renderer | runs | median (s) | min–max (s) | cv | ratio | against the first |\n"
      "|---|---|---|---:|---:|---:|---:|---:|---|\n";
  for (size_t i = 0; i < records.size(); ++i) {
    const ComparedRecord& r = records[i];
    const RangeComparison c = compare_records(records.front(), r);
    std::string verdict;
    if (i == 0) {
      verdict = "reference";
    } else if (!c.measurable) {
      verdict = "no measurable difference";
    } else if (c.ratio_known) {
      verdict = r.median > records.front().median
                    ? "slower by " + number("%.1f", 100.0 * (c.ratio - 1)) + "%"
                    : "faster by " + number("%.1f", 100.0 * (1 - c.ratio)) + "%";
    } else {
      verdict = r.median > records.front().median ? "slower" : "faster";
    }
    if (r.warnings > 0) verdict += " (" + std::to_string(r.warnings) + " noise warnings)";
    table += "| " + markdown_cell(r.file) + " | " + markdown_cell(r.machine) + " | " +
             markdown_cell(r.renderer) + " | " +
             std::to_string(r.runs) + " | " + number("%.7g", r.median) + " | " +
             number("%.7g", r.min) + "–" + number("%.7g", r.max) + " | " +
             number("%.2f", r.cv_percent) + "% | " +
             (c.ratio_known ? number("%.3f", c.ratio) : std::string("n/a")) + " | " + verdict + " |\n";
  }
  return table;
}

// ================================================================================================
// The chart
// ================================================================================================

namespace {

constexpr double Left = 80, Right = 30, Top = 50, PlotHeight = 300, Bottom = 70;
constexpr double Slot = 180, BarWidth = 90;
constexpr double MinWidth = 480;  // room for the title over a single bar

// The smallest round number (1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a power of ten) at or above
// `value`: the axis's top, which leaves the tallest line little room above it.
double nice_ceiling(double value) {
  if (!(value > 0)) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : {1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0})
    if (m * power >= value * (1 - 1e-12)) return m * power;
  return 10 * power;
}

}  // namespace

PlotLayout plot_layout(const std::vector<ComparedRecord>& records) {
  PlotLayout layout;
  double highest = 0;
  for (const ComparedRecord& r : records) highest = std::max(highest, r.max);
  layout.top_value = nice_ceiling(highest * 1.05);
  layout.width = static_cast<int32_t>(std::max(MinWidth, Left + Right + Slot * static_cast<double>(records.size())));
  layout.height = static_cast<int32_t>(Top + PlotHeight + Bottom);
  layout.top_y = Top;
  layout.baseline_y = Top + PlotHeight;
  layout.bar_width = BarWidth;
  for (size_t i = 0; i < records.size(); ++i)
    layout.bar_x.push_back(Left + Slot * static_cast<double>(i) + (Slot - BarWidth) / 2);
  return layout;
}

std::string plot_svg(const std::vector<ComparedRecord>& records) {
  const PlotLayout L = plot_layout(records);
  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << L.width << "\" height=\"" << L.height
      << "\" viewBox=\"0 0 " << L.width << " " << L.height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect x=\"0\" y=\"0\" width=\"" << L.width << "\" height=\"" << L.height << "\" fill=\"#ffffff\"/>\n"
      << "<text x=\"10\" y=\"24\" font-size=\"14\">Quorvane: median seconds, min–max line; "
      << "lower is better</text>\n";
  // The value axis: five steps, with faint lines across.
  for (int step = 0; step <= 5; ++step) {
    const double value = L.top_value * step / 5;
    const double y = L.y_of(value);
    svg << "<line x1=\"" << Left << "\" y1=\"" << y << "\" x2=\"" << L.width - Right << "\" y2=\"" << y
        << "\" stroke=\"#dddddd\" stroke-width=\"1\"/>\n"
        << "<text x=\"" << Left - 8 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">"
        << number("%g", value) << " s</text>\n";
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const ComparedRecord& r = records[i];
    const double x = L.bar_x[i], centre = x + L.bar_width / 2;
    // A negative result (a record from a run past midnight) has no bar.
    const double top = L.y_of(std::max(0.0, r.median));
    svg << "<rect x=\"" << x << "\" y=\"" << top << "\" width=\"" << L.bar_width << "\" height=\""
        << L.baseline_y - top << "\" fill=\"#3b6fb6\"/>\n";
    // The min–max line with its two caps.
    const double high = L.y_of(std::max(0.0, r.max)), low = L.y_of(std::max(0.0, r.min));
    svg << "<line x1=\"" << centre << "\" y1=\"" << high << "\" x2=\"" << centre << "\" y2=\"" << low
        << "\" stroke=\"#000000\" stroke-width=\"2\"/>\n";
    for (double y : {high, low})
      svg << "<line x1=\"" << centre - 12 << "\" y1=\"" << y << "\" x2=\"" << centre + 12 << "\" y2=\""
          << y << "\" stroke=\"#000000\" stroke-width=\"2\"/>\n";
    svg << "<text x=\"" << centre << "\" y=\"" << high - 6 << "\" text-anchor=\"middle\">"
        << number("%.7g", r.median) << " s</text>\n"
        << "<text x=\"" << centre << "\" y=\"" << L.baseline_y + 20 << "\" text-anchor=\"middle\">"
        << xml_text(shortened(r.file, 28)) << "</text>\n"
        << "<text x=\"" << centre << "\" y=\"" << L.baseline_y + 38 << "\" text-anchor=\"middle\" font-size=\"10\">"
        << xml_text(shortened(r.machine, 32)) << "</text>\n";
  }
  svg << "<line x1=\"" << Left << "\" y1=\"" << L.baseline_y << "\" x2=\"" << L.width - Right << "\" y2=\""
      << L.baseline_y << "\" stroke=\"#000000\" stroke-width=\"1\"/>\n"
      << "</svg>\n";
  return svg.str();
}
