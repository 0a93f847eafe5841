/*
 * Renders stored series into one self-contained HTML page: a sortable table, an SVG bar chart of
 * medians with a dot per run, a trend chart and step list per host, a table of fingerprint fields
 * that differ, an optional screenshot, and the series as embedded JSON. report_html drives the
 * other functions. bar_svg draws with the geometry bar_layout computes. Every text taken from
 * records passes through html before it enters the markup. The Content-Security-Policy, inline
 * style and script, and a data: image keep the page from fetching anything. No state is kept
 * between calls.
 */
#include "tools/report/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/files/escape.h"

namespace {

using nlohmann::json;

// snprintf writes at most 63 characters and always terminates the buffer.
std::string report_number(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// HTML text and attribute values; SVG inside HTML is parsed as HTML, so the same escapes hold there.
std::string html(const std::string& text) { return html_text(text); }

// JSON inside a <script> element: "</script>" or "<!--" in a string would end or change the
// element, so every '<' is written as its escape (it can only stand inside a string).
std::string script_json(const json& value) {
  // Bytes that are not UTF-8 are replaced rather than making dump throw.
  const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

// Each 3 bytes make 4 characters, with '=' padding a short tail. For example, 4 bytes give one
// full group plus "xx==", 8 characters, which matches the reserve of (4+2)/3*4.
std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The unsigned char casts keep bytes from 0x80 up from sign-extending into the 24-bit group.
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left gives two characters and "=="; two bytes give three characters and "=".
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Shows at most the first 12 characters of a commit; a missing one is blank.
std::string commit_text(const std::optional<std::string>& commit) {
  if (!commit) return "";
  return commit->size() > 12 ? commit->substr(0, 12) : *commit;
}

}  // namespace

// ================================================================================================
// The bar chart
// ================================================================================================

namespace {

// Margins and plot height are in SVG user units: the plot spans y 40 to 340, and the picture is
// 390 high.
constexpr double BarLeft = 80, BarRight = 30, BarTop = 40, BarPlotHeight = 300, BarBottom = 50;

// Rounds up to the next value m×10^k from the list. For example, 3.3 has power 1 and takes m 4,
// giving 4; 0.063 has power 0.01 and takes m 8, giving 0.08. The 1e-12 tolerance keeps a value
// that is already on the list from moving up through rounding in m*power. Zero, negatives and NaN
// give 1.
double round_ceiling(double value) {
  if (!(value > 0)) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : {1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0})
    if (m * power >= value * (1 - 1e-12)) return m * power;
  return 10 * power;
}

}  // namespace

// The axis top is the highest median, max or run raised by 5 % and rounded up, then split into
// five ticks. For example, a highest value of 3.1 s gives 3.255, rounded to 4, with ticks every
// 0.8 s.
BarLayout bar_layout(const std::vector<StoredSeries>& series) {
  BarLayout layout;
  const size_t n = series.size();
  double highest = 0;
  for (const StoredSeries& s : series) {
    highest = std::max({highest, s.max, s.median});
    for (double seconds : run_seconds(s)) highest = std::max(highest, seconds);
  }
  layout.top_value = round_ceiling(highest * 1.05);
  layout.tick_step = layout.top_value / 5;
  // The series share about 1100 units, from 48 each down to 1.5 (past about 730 series the page
  // scrolls sideways).
  const double slot = std::clamp(1100.0 / static_cast<double>(std::max<size_t>(n, 1)), 1.5, 48.0);
  // The plot is at least 400 wide. Three series have slots of 48, only 144 in all, so they sit
  // inside 400; 100 series get slots of 11, filling 1100.
  const double plot_width = std::max(400.0, slot * static_cast<double>(n));
  layout.left = BarLeft;
  layout.right = BarRight;
  layout.width = static_cast<int32_t>(std::ceil(BarLeft + plot_width + BarRight));
  layout.height = static_cast<int32_t>(BarTop + BarPlotHeight + BarBottom);
  layout.top_y = BarTop;
  layout.baseline_y = BarTop + BarPlotHeight;
  // Each bar takes 70 % of its slot and starts 15 % in, leaving equal gaps on both sides.
  layout.bar_width = slot * 0.7;
  // first centres the slots when the 400 minimum makes the plot wider: three series leave (400 -
  // 144) / 2 = 128 units on each side.
  const double first = BarLeft + (plot_width - slot * static_cast<double>(n)) / 2;
  for (size_t i = 0; i < n; ++i) layout.bar_x.push_back(first + slot * static_cast<double>(i) + slot * 0.15);
  return layout;
}

std::string bar_svg(const std::vector<StoredSeries>& series) {
  const BarLayout L = bar_layout(series);
  const auto f = [](double v) { return report_number("%.2f", v); };
  std::string svg;
  svg.reserve(512 + series.size() * 400);
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"bars\" width=\"" + std::to_string(L.width) +
         "\" height=\"" + std::to_string(L.height) + "\" viewBox=\"0 0 " + std::to_string(L.width) + " " +
         std::to_string(L.height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<text x=\"10\" y=\"22\" font-size=\"14\">Median seconds of each series, a dot per run; lower is better</text>\n";
  svg += "<g class=\"axis\">\n";
  const double right_x = L.width - L.right;
  // Six gridlines run from 0 to top_value, labelled with %g, so 0.8 prints as "0.8".
  for (int k = 0; k <= 5; ++k) {
    const double value = L.tick_step * k;
    const double y = L.y_of(value);
    svg += "<line class=\"tick\" x1=\"" + f(L.left) + "\" y1=\"" + f(y) + "\" x2=\"" + f(right_x) + "\" y2=\"" + f(y) +
           "\" stroke=\"#dddddd\" stroke-width=\"1\"/>\n<text class=\"tick-label\" x=\"" + f(L.left - 8) + "\" y=\"" +
           f(y + 4) + "\" text-anchor=\"end\">" + report_number("%g", value) + " s</text>\n";
  }
  svg += "</g>\n";
  // Ids under the bars are written only for up to 40 series; each bar's title holds the id
  // regardless.
  const bool labels = series.size() <= 40;
  // Dots shrink to radius 1 once bars are narrower than 8 units, that is, slots below about 11.4,
  // which happens from 97 series on.
  const double radius = L.bar_width >= 8 ? 2.5 : 1;
  for (size_t i = 0; i < series.size(); ++i) {
    const StoredSeries& s = series[i];
    const double x = L.bar_x[i], centre = x + L.bar_width / 2;
    // A negative median (a record from a run past midnight) has no bar.
    const double top = L.y_of(std::max(0.0, s.median));
    svg += "<rect class=\"bar\" x=\"" + f(x) + "\" y=\"" + f(top) + "\" width=\"" + f(L.bar_width) + "\" height=\"" +
           f(L.baseline_y - top) + "\" fill=\"#3b6fb6\"><title>" +
           html(std::to_string(s.id) + " " + s.time + " " + s.host + ": median " + report_number("%.7g", s.median) + " s") +
           "</title></rect>\n";
    // Run dots clamp negative times to the baseline, just as the bar does.
    for (double seconds : run_seconds(s))
      svg += "<circle class=\"run\" cx=\"" + f(centre) + "\" cy=\"" + f(L.y_of(std::max(0.0, seconds))) + "\" r=\"" +
             f(radius) + "\" fill=\"#e07b00\" stroke=\"#ffffff\" stroke-width=\"0.5\"/>\n";
    if (labels)
      svg += "<text x=\"" + f(centre) + "\" y=\"" + f(L.baseline_y + 16) + "\" text-anchor=\"middle\" font-size=\"10\">" +
             std::to_string(s.id) + "</text>\n";
  }
  svg += "<line x1=\"" + f(L.left) + "\" y1=\"" + f(L.baseline_y) + "\" x2=\"" + f(right_x) + "\" y2=\"" +
         f(L.baseline_y) + "\" stroke=\"#000000\" stroke-width=\"1\"/>\n</svg>\n";
  return svg;
}

// ================================================================================================
// The page
// ================================================================================================

std::string screenshot_file(const StoredSeries& series) {
  // A record that is not an object, lacks "screenshot", or holds something other than a string
  // there gives "".
  if (!series.record.is_object()) return "";
  const auto it = series.record.find("screenshot");
  if (it == series.record.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

namespace {

// Nothing may be fetched: no scripts, styles, fonts or images from elsewhere, only what is inline.
constexpr const char* Policy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:";

// A long table scrolls in a box of its own (its heading stays in view), so the charts below it are
// a short scroll away even for a thousand series.
constexpr const char* Style = R"(body{font-family:sans-serif;margin:1.5em;color:#222}
table{border-collapse:collapse;font-size:13px}
th,td{border:1px solid #ccc;padding:2px 6px;text-align:left}
td.n{text-align:right;font-variant-numeric:tabular-nums}
th{background:#f0f0f0;cursor:pointer}
.scroll{overflow-x:auto;max-width:100%}
.rows{max-height:32em;overflow:auto;display:inline-block;max-width:100%}
thead th{position:sticky;top:0}
.note{color:#555}
)";

// Sorting the table by a click on its heading; numbers by their data-v.
constexpr const char* Script = R"(document.querySelectorAll('table.sortable').forEach(function (table) {
  table.querySelectorAll('th').forEach(function (th, column) {
    th.addEventListener('click', function () {
      var rows = Array.prototype.slice.call(table.tBodies[0].rows);
      var up = th.getAttribute('data-order') !== 'up';
      th.setAttribute('data-order', up ? 'up' : 'down');
      var numeric = th.getAttribute('data-type') === 'number';
      rows.sort(function (a, b) {
        var x = a.cells[column], y = b.cells[column];
        var c = numeric ? Number(x.getAttribute('data-v')) - Number(y.getAttribute('data-v'))
                        : x.textContent.localeCompare(y.textContent);
        return up ? c : -c;
      });
      rows.forEach(function (row) { table.tBodies[0].appendChild(row); });
    });
  });
});
)";

// data-v carries the value with 17 significant digits, so the sort script compares exact numbers
// rather than the rounded text shown.
std::string number_cell(double value, const std::string& text) {
  return "<td class=\"n\" data-v=\"" + report_number("%.17g", value) + "\">" + text + "</td>";
}

std::string table_html(const std::vector<StoredSeries>& series) {
  std::string out =
      "<div class=\"rows\"><table class=\"sortable\" id=\"series\"><thead><tr>"
      "<th data-type=\"number\">id</th><th>time</th><th>host</th><th>tag</th><th>commit</th><th>renderer</th>"
      "<th data-type=\"number\">runs</th><th data-type=\"number\">median (s)</th><th>min–max (s)</th>"
      "<th>fingerprint</th></tr></thead><tbody>\n";
  out.reserve(out.size() + series.size() * 400);
  for (const StoredSeries& s : series) {
    // A missing tag shows blank, a missing renderer "unknown", and a missing fingerprint "none".
    // The min–max cell has no data-v, and its heading no data-type, so it sorts as text.
    out += "<tr>" + number_cell(static_cast<double>(s.id), std::to_string(s.id)) + "<td>" + html(s.time) + "</td><td>" +
           html(s.host) + "</td><td>" + html(s.tag.value_or("")) + "</td><td>" + html(commit_text(s.commit)) +
           "</td><td>" + html(s.renderer.value_or("unknown")) + "</td>" +
           number_cell(s.runs, std::to_string(s.runs)) + number_cell(s.median, report_number("%.7g", s.median)) +
           "<td class=\"n\">" + report_number("%.7g", s.min) + "–" + report_number("%.7g", s.max) + "</td><td>" +
           html(s.fingerprint_id.value_or("none")) + "</td></tr>\n";
  }
  return out + "</tbody></table></div>\n";
}

std::string steps_html(const Trend& trend) {
  // Fewer than 4 series give this note instead of a list, whatever steps make_trend found.
  if (trend.series.size() < 4) return "<p class=\"note\">Too few series to tell steps (at least 4 needed).</p>\n";
  if (trend.steps.empty())
    return "<p class=\"note\">No step: the medians hold no change beyond chance (false-step rate " +
           report_number("%g", StepAlpha * 100) + " %).</p>\n";
  std::string out = "<ul class=\"steps\">\n";
  for (const Step& step : trend.steps) {
    // step.index is a position in trend.series, the host's own series, and the step is placed just
    // before that series.
    const StoredSeries& s = trend.series[step.index];
    out += "<li>Before series " + std::to_string(s.id) + " (" + html(s.time) + "): " +
           report_number("%.7g", step.before_median) + " s → " + report_number("%.7g", step.after_median) + " s, " +
           report_number("%+.1f", step.shift_percent) + " % (" + (step.shift_percent > 0 ? "slower" : "faster") +
           ", p " + report_number("%.3g", step.p_value) + ")</li>\n";
  }
  return out + "</ul>\n";
}

// Series without a fingerprint count only toward the note. The table lists each differing field
// with each of its values and how many series hold it.
std::string differences_html(const FingerprintDifferences& d) {
  std::string out;
  if (d.without_fingerprint > 0)
    out += "<p class=\"note\">" + std::to_string(d.without_fingerprint) + " of the " +
           std::to_string(d.with_fingerprint + d.without_fingerprint) +
           " series are older records with no fingerprint: what differs for them cannot be told.</p>\n";
  // With no fingerprinted series, only the note is written, or nothing at all.
  if (d.with_fingerprint == 0) return out;
  if (d.fields.empty()) {
    out += "<p>The " + std::to_string(d.with_fingerprint) +
           " series with a fingerprint all measured the same thing: no field differs.</p>\n";
    return out;
  }
  out += "<table id=\"differences\"><thead><tr><th>field</th><th>values (series)</th></tr></thead><tbody>\n";
  for (const FieldValues& field : d.fields) {
    out += "<tr><td>" + html(field.field) + "</td><td>";
    for (size_t i = 0; i < field.values.size(); ++i)
      out += (i > 0 ? "<br>" : "") + html(field.values[i].first) + " (" + std::to_string(field.values[i].second) + ")";
    out += "</td></tr>\n";
  }
  return out + "</tbody></table>\n";
}

// The same rows as the table, but with the full commit and each run's seconds, unrounded, embedded
// in the page as JSON.
json page_data(const std::vector<StoredSeries>& series) {
  json rows = json::array();
  for (const StoredSeries& s : series)
    rows.push_back({{"id", s.id}, {"series_id", s.series_id}, {"time", s.time}, {"host", s.host},
                    {"tag", s.tag ? json(*s.tag) : json(nullptr)}, {"commit", s.commit ? json(*s.commit) : json(nullptr)},
                    {"fingerprint_id", s.fingerprint_id ? json(*s.fingerprint_id) : json(nullptr)},
                    {"median", s.median}, {"min", s.min}, {"max", s.max}, {"runs", run_seconds(s)}});
  return rows;
}

}  // namespace

std::string report_html(const ReportInput& input) {
  const std::vector<StoredSeries>& series = input.series;
  std::string page;
  page.reserve(4096 + series.size() * 1500);
  // The policy's meta element comes first in the head, before the style and anything after it.
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(Policy) + "\">\n"
          "<title>Quorvane results</title>\n<style>\n" + Style + "</style>\n</head>\n<body>\n";
  // An empty selection reads "all".
  page += "<h1>Quorvane results</h1>\n<p>" + std::to_string(series.size()) + " series; selection: " +
          html(input.selection.empty() ? "all" : input.selection) + "; made " + html(input.generated_utc) + ".</p>\n";
  if (series.empty()) {
    page += "<p>The selection holds no series.</p>\n";
  } else {
    page += "<h2>Series</h2>\n" + table_html(series);
    page += "<h2>Medians and runs</h2>\n<div class=\"scroll\">" + bar_svg(series) + "</div>\n";
    // One trend a host, in the order their first series came.
    std::vector<std::string> hosts;
    // Hosts are kept in order of first appearance. Each host's trend sees only its own series, in
    // their input order, so another host's results cannot make a step.
    for (const StoredSeries& s : series)
      if (std::find(hosts.begin(), hosts.end(), s.host) == hosts.end()) hosts.push_back(s.host);
    page += "<h2>Trend</h2>\n";
    for (const std::string& host : hosts) {
      std::vector<StoredSeries> own;
      for (const StoredSeries& s : series)
        if (s.host == host) own.push_back(s);
      const Trend trend = make_trend(std::move(own));
      page += "<h3>" + html(host) + "</h3>\n<div class=\"scroll\">" + trend_svg(trend, false) + "</div>\n" +
              steps_html(trend);
    }
    page += "<h2>What differs</h2>\n" + differences_html(fingerprint_differences(series));
  }
  // The screenshot is embedded as a data: URL, which the policy's img-src data: allows.
  if (input.has_screenshot) {
    page += "<h2>Last screenshot</h2>\n<p>Series " + std::to_string(input.screenshot.series) + ", " +
            html(input.screenshot.file) + "</p>\n<img id=\"screenshot\" alt=\"the program's window at its result\" src=\"data:image/png;base64," +
            base64(input.screenshot.png) + "\">\n";
  }
  // The data script is written even for an empty selection, as "[]".
  page += "<script type=\"application/json\" id=\"series-data\">" + script_json(page_data(series)) + "</script>\n";
  // The sorting script comes last so the table already exists when querySelectorAll runs.
  page += "<script>\n" + std::string(Script) + "</script>\n</body>\n</html>\n";
  return page;
}
