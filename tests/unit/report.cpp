// The report: the fingerprint fields that differ, what the page holds and how it escapes, and the
// page opened in a real headless Chromium: it loads with no error, fetches nothing, and its bars
// and dots stand at the medians and runs when read back through the drawn axis.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/files/png.h"
#include "tools/report/report.h"

namespace {

using nlohmann::json;

// Builds a stored series whose three runs lie around the median in rising order, so front() is the
// minimum and back() the maximum; for example, median 10 gives runs 9.9, 10 and 10.15. A null
// fingerprint leaves the key out of the record, which is how an older record looks.
StoredSeries report_series(int64_t id, double median, const json& fingerprint = nullptr) {
  StoredSeries s;
  s.id = id;
  s.series_id = "series-" + std::to_string(id);
  s.time = "2026-12-" + std::to_string(10 + id) + "T08:00:00Z";
  s.host = "bench-1";
  s.runs = 3;
  s.median = median;
  s.seconds = {median - 0.1, median, median + 0.15};
  s.min = s.seconds.front();
  s.max = s.seconds.back();
  // The record always gets an empty "runs" array; only "fingerprint" (and "screenshot" in a later
  // test) are added to it.
  s.record = {{"runs", json::array()}};
  if (!fingerprint.is_null()) s.record["fingerprint"] = fingerprint;
  return s;
}

TEST(ReportDifferences, OnlyTheFieldsThatDifferAreListed) {
  // b differs from a only in gl_renderer, and c lacks the compositor key, so "present as null" and
  // "absent" can be told apart.
  const json a = {{"gl_renderer", "llvmpipe"}, {"cpu_cores", 2}, {"compositor", nullptr}};
  json b = a;
  b["gl_renderer"] = "radeonsi";
  json c = a;
  c.erase("compositor");
  struct Case {
    const char* name;
    std::vector<json> fingerprints;  // null: an old record without one
    size_t with, without;
    std::vector<std::string> expected;  // "field: value (count), ..."
  } cases[] = {
      {"all alike", {a, a, a}, 3, 0, {}},
      {"a renderer changed", {a, b, a}, 3, 0, {"gl_renderer: \"llvmpipe\" (2), \"radeonsi\" (1)"}},
      {"a field missing", {a, c}, 2, 0, {"compositor: null (1), absent (1)"}},
      {"old records apart", {nullptr, a, nullptr, b}, 2, 2, {"gl_renderer: \"llvmpipe\" (1), \"radeonsi\" (1)"}},
      {"no fingerprint at all", {nullptr, nullptr}, 0, 2, {}},
  };
  // Series ids start at 1, and every median is 10, so only the fingerprints vary between cases.
  for (const Case& k : cases) {
    std::vector<StoredSeries> series;
    for (size_t i = 0; i < k.fingerprints.size(); ++i)
      series.push_back(report_series(static_cast<int64_t>(i + 1), 10, k.fingerprints[i]));
    const FingerprintDifferences d = fingerprint_differences(series);
    EXPECT_EQ(d.with_fingerprint, k.with) << k.name;
    EXPECT_EQ(d.without_fingerprint, k.without) << k.name;
    std::vector<std::string> got;
    // Each field is rebuilt into one line of JSON-dumped values and their counts, which is why
    // string values carry their quotes in the expected lines.
    for (const FieldValues& field : d.fields) {
      std::string line = field.field + ":";
      for (size_t i = 0; i < field.values.size(); ++i)
        line += (i > 0 ? ", " : " ") + field.values[i].first + " (" + std::to_string(field.values[i].second) + ")";
      got.push_back(line);
    }
    EXPECT_EQ(got, k.expected) << k.name;
  }
}

TEST(ReportPage, SaysWhatItCannotTell) {
  ReportInput input;
  input.selection = "host nowhere";
  std::string page = report_html(input);
  EXPECT_NE(page.find("The selection holds no series."), std::string::npos);
  // With no series there is nothing to draw, so the page must hold no chart at all.
  EXPECT_EQ(page.find("<svg"), std::string::npos);

  // One series has no fingerprint and one has, so the page must say that one record is older, and
  // that two series are too few to find steps.
  input.series = {report_series(1, 10), report_series(2, 10, {{"gl_renderer", "x"}})};
  page = report_html(input);
  EXPECT_NE(page.find("1 of the 2 series are older records with no fingerprint"), std::string::npos);
  EXPECT_NE(page.find("Too few series to tell steps"), std::string::npos);
  EXPECT_NE(page.find("all measured the same thing"), std::string::npos);
}

TEST(ReportPage, EscapesEveryTextFromARecord) {
  ReportInput input;
  input.selection = "tag <i>";
  input.series = {report_series(1, 10), report_series(2, 11)};
  input.series[0].host = "<b>\"host\"&";
  input.series[1].tag = "</script><script>alert(1)</script>";
  input.series[1].renderer = "<img src=x>";
  // The host, tag and renderer each carry markup, so a raw tag found in the page means that field
  // went out unescaped.
  const std::string page = report_html(input);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<img src=x>"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;&quot;host&quot;&amp;"), std::string::npos);
  // In the JSON data the tag's '<' are escaped, so nothing ends the script element early.
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  // The escaped form must be present too, so the tag was really written and not just dropped.
  EXPECT_NE(page.find("\\u003c/script>\\u003cscript>alert(1)\\u003c/script>"), std::string::npos);
}

TEST(ReportPage, EmbedsTheScreenshotAsBase64) {
  // Each length modulo 3, against the encoding worked by hand.
  struct Case {
    std::string bytes, encoded;
  } cases[] = {{"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\x89PNG\0\xff", 6), "iVBORwD/"}};
  for (const Case& c : cases) {
    ReportInput input;
    input.series = {report_series(1, 10)};
    input.has_screenshot = true;
    input.screenshot = {1, "shot.png", c.bytes};
    const std::string page = report_html(input);
    EXPECT_NE(page.find("src=\"data:image/png;base64," + c.encoded + "\""), std::string::npos) << c.encoded;
  }
}

TEST(ReportPage, ScreenshotFileComesFromTheRecord) {
  // With no "screenshot" key the path is empty. Only a string value is taken: a number gives an
  // empty path, and a path with a space comes back as it stands.
  StoredSeries s = report_series(1, 10);
  EXPECT_EQ(screenshot_file(s), "");
  s.record["screenshot"] = "/tmp/a b.png";
  EXPECT_EQ(screenshot_file(s), "/tmp/a b.png");
  s.record["screenshot"] = 7;
  EXPECT_EQ(screenshot_file(s), "");
}

// ---- In the browser -----------------------------------------------------------------------------

std::string report_file_text(const std::string& path) {
  // Reads the whole file as bytes; here it is Chromium's stderr log, which is attached to a failed
  // assertion.
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Records what goes wrong from the first moment (script errors, anything the page's policy blocks);
// put right after the policy, so the page's own scripts run under it.
constexpr const char* HeadProbe = R"(<script>
window.__problems = [];
window.addEventListener('error', function (e) { window.__problems.push('error: ' + e.message); });
document.addEventListener('securitypolicyviolation', function (e) {
  window.__problems.push('blocked: ' + e.blockedURI + ' by ' + e.violatedDirective);
});
</script>
)";

// Two controls that must be caught, so the test knows its probe works: a fetch the page's policy
// must block, and a script error. Then, once the page has loaded, the geometry as laid out.
constexpr const char* BodyProbe = R"(<img id="control" src="http://127.0.0.1:9/control.png">
<script>throw new Error('control error');</script>
<script>
window.addEventListener('load', function () {
  var out = {problems: window.__problems, ticks: [], bars: [], runs: [], steps: 0};
  var bars = document.querySelector('svg.bars');
  bars.querySelectorAll('line.tick').forEach(function (line) {
    out.ticks.push({y: line.getBoundingClientRect().top, label: line.nextElementSibling.textContent});
  });
  bars.querySelectorAll('rect.bar').forEach(function (bar) {
    var r = bar.getBoundingClientRect();
    out.bars.push({top: r.top, bottom: r.bottom});
  });
  bars.querySelectorAll('circle.run').forEach(function (dot) {
    var r = dot.getBoundingClientRect();
    out.runs.push((r.top + r.bottom) / 2);
  });
  out.steps = document.querySelectorAll('svg.trend line.step').length;
  out.host = document.querySelector('h3').textContent;
  out.data = JSON.parse(document.getElementById('series-data').textContent).length;
  var shot = document.getElementById('screenshot');
  out.screenshot = shot ? [shot.naturalWidth, shot.naturalHeight] : null;
  // Sorted by the median, by a click on its heading.
  document.querySelectorAll('#series th')[7].click();
  out.sorted = Array.prototype.map.call(document.querySelectorAll('#series tbody tr'), function (row) {
    return Number(row.cells[0].textContent);
  });
  var pre = document.createElement('pre');
  pre.id = 'probe';
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
});
</script>
)";

// Undoes the four entities that Chromium's DOM dump writes into text. &amp; goes last, so
// "&amp;lt;" becomes "&lt;" and not "<". Each search resumes one past the replacement.
std::string html_unescape(std::string text) {
  const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, std::strlen(from), to);
  return text;
}

TEST(ReportInBrowser, LoadsCleanAndTheBarsStandAtTheMedians) {
  // mkdtemp needs the trailing XXXXXX and fills it in place, giving each run its own folder and
  // Chromium profile.
  char folder_name[] = "/tmp/qv_report_test.XXXXXX";
  ASSERT_NE(mkdtemp(folder_name), nullptr);
  const std::filesystem::path folder = folder_name;
  std::filesystem::create_directory(folder / "profile");

  ReportInput input;
  input.selection = "host <b>\"bench\"&1</b>";
  input.generated_utc = "2026-12-14T00:00:00Z";
  // A step between the sixth and seventh series, and a tag that tries to end the data's script.
  const double medians[] = {9.5, 10, 10.2, 9.8, 10.1, 9.9, 12, 12.2, 11.9, 12.1, 12.3, 11.8};
  for (int i = 0; i < 12; ++i) {
    input.series.push_back(report_series(i + 1, medians[i]));
    input.series.back().host = "<b>\"bench\"&1</b>";
  }
  // If this tag escaped the data's script element, 'injected' would be a third problem and the
  // count check below would fail.
  input.series[3].tag = "</script><script>window.__problems.push('injected')</script>";
  // A 4×3 image, three bytes per pixel (36 bytes), all grey; its decoded size is read back in the
  // browser.
  std::vector<uint8_t> rgb(4 * 3 * 3, 0x80);
  std::string png;
  ASSERT_TRUE(png_bytes(4, 3, rgb, &png));
  input.has_screenshot = true;
  input.screenshot = {12, "shot.png", png};

  std::string page = report_html(input);
  // The probe goes right after the page's policy element, so its listeners exist before any of the
  // page's own scripts run.
  const std::string policy_end = "img-src data:\">\n";
  const size_t head = page.find(policy_end);
  ASSERT_NE(head, std::string::npos);
  page.insert(head + policy_end.size(), HeadProbe);
  // rfind takes the last </body>, so the body probe runs after all of the page's content.
  const size_t body = page.rfind("</body>");
  ASSERT_NE(body, std::string::npos);
  page.insert(body, BodyProbe);
  const std::string page_path = (folder / "report.html").string();
  std::ofstream(page_path, std::ios::binary) << page;

  const std::string log = (folder / "chromium.log").string();
  // timeout stops a hung Chromium after 120 seconds. --dump-dom prints the DOM after load to
  // stdout, and stderr goes to the log file.
  const std::string command =
      "timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --window-size=1400,1000 "
      "--user-data-dir='" + (folder / "profile").string() + "' --dump-dom 'file://" + page_path + "' 2>'" + log + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string dom;
  char buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) dom.append(buffer, got);
  const int status = pclose(pipe);
  const std::string chromium_log = report_file_text(log);
  // The folder is removed before the first ASSERT that can return, so it is cleaned up whether or
  // not Chromium succeeded.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(status, 0) << "chromium failed (is Debian's chromium installed? tools/deps.sh installs it)\n" << chromium_log;

  const std::string open = "<pre id=\"probe\">";
  const size_t from = dom.find(open);
  ASSERT_NE(from, std::string::npos) << "the probe did not run\n" << dom.substr(0, 2000) << chromium_log;
  const size_t to = dom.find("</pre>", from);
  // The probe's JSON sits as text in a pre element, so the dump holds it HTML-escaped; it is
  // unescaped before parsing.
  const json probe = json::parse(html_unescape(dom.substr(from + open.size(), to - from - open.size())));

  // Exactly the two controls went wrong: the page itself raised nothing and fetched nothing, and
  // the tag did not break out of the data.
  std::vector<std::string> problems = probe["problems"];
  ASSERT_EQ(problems.size(), 2u) << probe["problems"].dump();
  // After sorting, "blocked: ..." comes before "error: ...", so each control has a known index.
  std::sort(problems.begin(), problems.end());
  EXPECT_NE(problems[0].find("blocked: http://127.0.0.1:9/control.png"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("control error"), std::string::npos) << problems[1];

  // textContent gives back the raw host, so the escaped text shown matches the original record
  // exactly.
  EXPECT_EQ(probe["host"], "<b>\"bench\"&1</b>");
  EXPECT_EQ(probe["data"], 12);
  // A natural size of 4×3 shows that the embedded PNG decoded.
  EXPECT_EQ(probe["screenshot"], json::array({4, 3}));
  EXPECT_EQ(probe["steps"], 1);

  // The axis as drawn: its first and last ticks give pixels per second.
  const json& ticks = probe["ticks"];
  ASSERT_GE(ticks.size(), 2u);
  const double y0 = ticks.front()["y"], y1 = ticks.back()["y"];
  const double v0 = std::strtod(ticks.front()["label"].get<std::string>().c_str(), nullptr);
  const double v1 = std::strtod(ticks.back()["label"].get<std::string>().c_str(), nullptr);
  ASSERT_NE(y0, y1);
  // A linear map from a pixel row to seconds through two ticks. For example, ticks at y=100 for 12
  // and y=300 for 0 put y=200 at 6.
  const auto seconds_at = [&](double y) { return v0 + (y - y0) * (v1 - v0) / (y1 - y0); };
  // Half of one pixel in seconds, the least error layout rounding can leave.
  const double half_pixel = std::fabs((v1 - v0) / (y1 - y0)) * 0.5;

  const json& bars = probe["bars"];
  ASSERT_EQ(bars.size(), 12u);
  const json& runs = probe["runs"];
  // Three dots per series for twelve series; they are read as series i's runs at i*3+k, in run
  // order.
  ASSERT_EQ(runs.size(), 36u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_NEAR(seconds_at(bars[i]["top"]), medians[i], half_pixel) << "bar " << i + 1;
    // Every bar's bottom reads 0 seconds, so the axis must start at zero.
    EXPECT_NEAR(seconds_at(bars[i]["bottom"]), 0, half_pixel) << "bar " << i + 1;
    for (size_t k = 0; k < 3; ++k)
      EXPECT_NEAR(seconds_at(runs[i * 3 + k]), input.series[i].seconds[k], half_pixel) << "run " << k + 1 << " of " << i + 1;
  }

  std::vector<int> expected_order(12);
  for (int i = 0; i < 12; ++i) expected_order[static_cast<size_t>(i)] = i + 1;
  // The median column was clicked once, and the rows are expected in rising median order, listed
  // by the id in their first cell.
  std::sort(expected_order.begin(), expected_order.end(), [&](int a, int b) { return medians[a - 1] < medians[b - 1]; });
  EXPECT_EQ(probe["sorted"].get<std::vector<int>>(), expected_order);
}

}  // namespace
