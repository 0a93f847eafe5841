/*
 * Runs the trend, check and report commands over the selected series of a store. Each command
 * first refuses stray words and malformed selection or own options with exit 2, then opens the
 * existing store and lists the selection oldest first, so bad usage never reaches the store. trend
 * turns one machine's series into text, optionally drawn as SVG or PNG. check compares the newest
 * series' run times with a baseline's and can end with exit 4. report puts whole records and the
 * newest usable screenshot into one HTML page, using the helpers in the anonymous namespaces.
 */
#include "tools/results_main/history_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "tools/files/input_file.h"
#include "tools/files/output_file.h"
#include "tools/files/png.h"
#include "tools/history/history.h"
#include "tools/record/record.h"
#include "tools/report/report.h"
#include "tools/store/store.h"

namespace {

// A screenshot larger than this is not the program's window.
constexpr off_t MostScreenshotBytes = 32 << 20;

// True only for a proper suffix: the text must be longer than `end`, so ".svg" alone does not end
// in ".svg" while "a.svg" does.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The selection options every history command takes; false (with the refusal's exit code in
// *code) when one is malformed.
bool read_selection(const Arguments& args, Selection* selection, std::string* words, int* code) {
  // A repeated option gives its last value, since last() keeps the final match.
  if (const std::string* v = args.last("--host")) selection->host = *v;
  if (const std::string* v = args.last("--tag")) selection->tag = *v;
  if (const std::string* v = args.last("--fingerprint")) selection->fingerprint_id = *v;
  // Only --since is checked for form; host, tag and fingerprint are taken as given.
  if (const std::string* v = args.last("--since")) {
    if (!is_date(*v)) {
      *code = refuse("--since needs a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM:SSZ, not '" + *v + "'", 2);
      return false;
    }
    selection->since = *v;
  }
  // Builds the selection in words for messages, always in the order host, tag, fingerprint, since,
  // e.g. "host bench-1, tag nightly".
  std::string text;
  const auto add = [&](const char* what, const std::optional<std::string>& value) {
    if (value) text += std::string(text.empty() ? "" : ", ") + what + " " + *value;
  };
  add("host", selection->host);
  add("tag", selection->tag);
  add("fingerprint", selection->fingerprint_id);
  add("since", selection->since);
  *words = text.empty() ? "every series" : text;
  return true;
}

// True when there are no positional words; otherwise the first stray word is named and exit 2 goes
// to *code.
bool no_words(const Arguments& args, const char* command, int* code) {
  if (args.words.empty()) return true;
  *code = refuse(std::string(command) + " takes no argument '" + args.words[0] + "'", 2);
  return false;
}

// Succeeds only when every byte is written and the flush succeeds, so a closed pipe or full disk
// ends with exit 1; the caller supplies that 1, refuse's return is dropped.
bool print(const std::string& text, const char* what) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return true;
  refuse(std::string("cannot write ") + what + " to standard output: " + std::strerror(errno), 1);
  return false;
}

// The selected series, oldest first; false after a one-line refusal when the store fails.
bool read_series(const StoreChoice& choice, const Selection& selection, bool whole_records,
                 std::vector<StoredSeries>* series, std::string* store, int* code) {
  // Opens an existing store, waiting up to the chosen lock timeout, and keeps its name in *store
  // for later messages. `whole_records` passes through to list_series: report asks for it, trend
  // does not.
  std::string error;
  StoreHandle handle = open_store(choice.location, StoreAccess::existing, &error, choice.lock_timeout_ms);
  if (!handle) {
    *code = refuse(error, 1);
    return false;
  }
  *store = store_name(*handle);
  if (!list_series(handle.get(), selection, series, &error, whole_records)) {
    *code = refuse(error, 1);
    return false;
  }
  return true;
}

}  // namespace

// ---- trend --------------------------------------------------------------------------------------

int command_trend(const StoreChoice& choice, const Arguments& args) {
  int code = 0;
  if (!no_words(args, "trend", &code)) return code;
  Selection selection;
  std::string selection_words;
  if (!read_selection(args, &selection, &selection_words, &code)) return code;
  // Markdown unless --format is csv or json; any other value is refused before the store is
  // opened.
  TrendFormat format = TrendFormat::markdown;
  if (const std::string* v = args.last("--format")) {
    if (*v == "csv") format = TrendFormat::csv;
    else if (*v == "json") format = TrendFormat::json;
    else if (*v != "markdown") return refuse("--format is markdown, csv or json, not '" + *v + "'", 2);
  }
  std::string plot, error;
  // The plot's name and path are checked before the store is read, so a bad --plot costs exit 2
  // and no store access.
  if (const std::string* v = args.last("--plot")) {
    plot = *v;
    if (!ends_with(plot, ".svg") && !ends_with(plot, ".png"))
      return refuse("--plot draws an SVG or a PNG: its name must end in .svg or .png, not '" + plot + "'", 2);
    if (!check_output_path(plot, &error)) return refuse(error, 2);
  }
  std::vector<StoredSeries> series;
  std::string store;
  if (!read_series(choice, selection, false, &series, &store, &code)) return code;
  if (series.empty()) return refuse("store '" + store + "': no series in the selection (" + selection_words + ")", 1);
  // mixed_history is told whether a fingerprint was chosen; a non-empty answer means the series
  // mix machines, and the user is pointed to --host or --fingerprint.
  const std::string mixed = mixed_history(series, selection.fingerprint_id.has_value());
  if (!mixed.empty())
    return refuse(mixed + ": a trend is one machine's history; choose one with --host or --fingerprint", 2);
  const Trend trend = make_trend(std::move(series));
  if (!plot.empty()) {
    // The PNG is rendered from this same SVG, so both formats show one drawing.
    std::string bytes = trend_svg(trend, true);
    if (ends_with(plot, ".png")) {
      std::string png;
      if (!render_png(bytes, &png, &error)) return refuse(error, 1);
      bytes = std::move(png);
    }
    // The plot is written before the text is printed; a failed write ends with exit 1 and prints
    // no trend.
    if (!write_outputs({{plot, bytes}}, &error)) return refuse(error, 1);
  }
  return print(trend_text(trend, format), "the trend") ? 0 : 1;
}

// ---- check --------------------------------------------------------------------------------------

int command_check(const StoreChoice& choice, const Arguments& args) {
  int code = 0;
  if (!no_words(args, "check", &code)) return code;
  Selection selection;
  std::string selection_words;
  if (!read_selection(args, &selection, &selection_words, &code)) return code;
  const std::string* baseline_option = args.last("--baseline");
  const std::string baseline = baseline_option != nullptr ? *baseline_option : "previous";
  double threshold = 1.0;
  // strtod must consume the whole value and land in 0 to 100, so "5%" is refused and "2.5" gives
  // 2.5; the negated range test also rejects NaN.
  if (const std::string* v = args.last("--threshold")) {
    char* end = nullptr;
    threshold = std::strtod(v->c_str(), &end);
    if (end == v->c_str() || *end != '\0' || !(threshold >= 0 && threshold <= 100))
      return refuse("--threshold needs a percentage from 0 to 100, not '" + *v + "'", 2);
  }
  const bool fail_on_regression = args.has("--fail-on-regression");

  // check opens the store itself rather than through read_series, since it keeps the handle to
  // fetch two series whole.
  std::string error;
  StoreHandle store = open_store(choice.location, StoreAccess::existing, &error, choice.lock_timeout_ms);
  if (!store) return refuse(error, 1);
  const std::string name = store_name(*store);
  std::vector<StoredSeries> series;
  if (!list_series(store.get(), selection, &series, &error, false)) return refuse(error, 1);
  if (series.empty()) return refuse("store '" + name + "': no series in the selection (" + selection_words + ")", 1);
  // The two series whole, for their fingerprints: the newest, and the baseline from the selection,
  // or by its id from the whole store (a reference machine's series, say).
  StoredSeries newest, reference;
  bool found = false;
  // The list is oldest first, so back() is the newest.
  if (!get_series(store.get(), series.back().id, &newest, &found, &error)) return refuse(error, 1);
  size_t index = 0;
  std::string words = baseline == "previous" ? "the series before it" : "baseline " + baseline;
  // The baseline is first sought inside the selection; when that fails its reason is kept in `why`
  // and the whole store is searched instead.
  if (choose_baseline(series, baseline, &index, &error)) {
    if (!get_series(store.get(), series[index].id, &reference, &found, &error)) return refuse(error, 1);
  } else {
    std::string why = error;
    int64_t id = 0;
    // 1 to 18 digits make a store id (18 digits always fit int64, so stoll cannot overflow);
    // anything else is a series id. "previous" is not looked up and ends with the selection's
    // reason.
    const bool number = !baseline.empty() && baseline.size() <= 18 &&
                        baseline.find_first_not_of("0123456789") == std::string::npos;
    if (number) id = std::stoll(baseline);
    found = false;
    if (baseline != "previous" &&
        !(number ? get_series(store.get(), id, &reference, &found, &error)
                 : get_series_by_series_id(store.get(), baseline, &reference, &found, &error)))
      return refuse(error, 1);
    // A baseline not found, or one that is the newest series itself, is refused with
    // choose_baseline's reason.
    if (!found || reference.id == newest.id) return refuse("store '" + name + "': " + why, 1);
  }
  for (const StoredSeries* s : {&reference, &newest}) {
    const std::string why = unusable_runs(*s);
    if (!why.empty()) return refuse("store '" + name + "': " + why, 1);
  }
  const Comparison comparison = compare_series(run_seconds(reference), run_seconds(newest), threshold);
  if (!print(check_text(newest, reference, words, comparison), "the check")) return 1;
  // Exit 4 needs both the flag and a regression; without the flag a slower series still exits 0
  // once its text is printed.
  return fail_on_regression && is_regression(comparison) ? 4 : 0;
}

// ---- report -------------------------------------------------------------------------------------

namespace {

// The newest series of the selection whose record names a screenshot that is still there and is a
// PNG. A named file that cannot be used is said on standard error, and older ones are tried.
bool find_screenshot(const std::vector<StoredSeries>& series, Screenshot* screenshot) {
  // Walks from the newest series back; `i-- > 0` tests before decrementing, so an empty list runs
  // no iteration.
  for (size_t i = series.size(); i-- > 0;) {
    const std::string file = screenshot_file(series[i]);
    if (file.empty()) continue;
    struct stat s{};
    std::string why;
    std::string bytes;
    // The name is used as the record gives it, so a relative name is resolved from the current
    // directory.
    if (stat(file.c_str(), &s) != 0) {
      why = std::strerror(errno);
    } else if (!S_ISREG(s.st_mode) || s.st_size > MostScreenshotBytes) {
      why = "not a picture file";
    } else {
      bytes = read_whole_file(file);
      // The first eight bytes must be the PNG signature; a shorter file fails this compare as
      // well.
      if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) why = "not a PNG picture";
    }
    if (why.empty()) {
      *screenshot = {series[i].id, file, std::move(bytes)};
      return true;
    }
    // refuse only prints the note here; its code 0 is dropped and older series are tried next.
    refuse("note: the screenshot '" + file + "' of series " + std::to_string(series[i].id) + " cannot be shown (" +
               why + ")",
           0);
  }
  return false;
}

}  // namespace

int command_report(const StoreChoice& choice, const Arguments& args) {
  int code = 0;
  if (!no_words(args, "report", &code)) return code;
  Selection selection;
  std::string selection_words;
  if (!read_selection(args, &selection, &selection_words, &code)) return code;
  // -o is taken before --output when both are given.
  const std::string* output = args.last("-o");
  if (output == nullptr) output = args.last("--output");
  if (output == nullptr) return refuse("report needs -o FILE.html, the page to write", 2);
  std::string error;
  if (!check_output_path(*output, &error)) return refuse(error, 2);

  ReportInput input;
  input.selection = selection_words;
  input.generated_utc = iso_time_utc(std::time(nullptr));
  std::string store;
  // Whole records are read; unlike trend and check, an empty selection is not refused here.
  if (!read_series(choice, selection, true, &input.series, &store, &code)) return code;
  input.has_screenshot = find_screenshot(input.series, &input.screenshot);
  if (!write_outputs({{*output, report_html(input)}}, &error)) return refuse(error, 1);
  // For "-" no summary line follows; otherwise one line names the file and the count, e.g.
  // "out.html: 3 series".
  if (*output == "-") return 0;
  return print(*output + ": " + std::to_string(input.series.size()) + " series\n", "the summary") ? 0 : 1;
}
