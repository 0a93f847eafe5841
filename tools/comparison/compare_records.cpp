/*
 * Reads result records written as JSON, checks them and turns each into a ComparedRecord, then
 * sets every later record against the first as a Markdown table, CSV, JSON or an SVG chart.
 * load_compared_record reads a file within RecordSizeLimit and read_compared_record validates its
 * text, refusing with one message in *error. compare_against_first hands the first record's run
 * times and each other record's to compare_series. Fingerprint fields are kept sorted by key,
 * found by binary search and grouped into kinds for the mixed-differences warning. Every output
 * indexes comparisons one behind records, because the first record is the reference and has no
 * comparison.
 */
#include "tools/comparison/compare_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/files/escape.h"
#include "tools/record/record.h"
#include "tools/files/input_file.h"

namespace {

using nlohmann::json;

// Compilation fails when the record writer's RecordVersion passes the newest format this reader
// accepts.
static_assert(RecordVersion <= ComparedFormatVersion, "compare must learn to read the record's new format");

// The program's clock step, for records written before they said it.
constexpr double DefaultResolution = 1.0 / 18.2;

std::string number(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

bool is_number(const json& j, const char* key) { return j.contains(key) && j[key].is_number(); }

// An empty string counts as missing, as does a value that is not an object, so an empty cpu_model
// reads as the fallback.
std::string string_or(const json& j, const char* key, const std::string& fallback) {
  return j.is_object() && j.contains(key) && j[key].is_string() && !j[key].get<std::string>().empty()
             ? j[key].get<std::string>()
             : fallback;
}

// The times a record may hold: from a microsecond (the program's clock ticks 18.2 times a second) to
// a million seconds (eleven days). Outside them a value is no measurement, and the arithmetic on
// it (the chart's scale, the shift between two series) would overflow into infinities and NaNs, or
// print hundreds of digits.
constexpr double LeastSeconds = 1e-6, MostSeconds = 1e6;
bool plausible_seconds(double seconds) { return seconds >= LeastSeconds && seconds <= MostSeconds; }
std::string beyond(double seconds) {
  char text[96];
  std::snprintf(text, sizeof text, "%g s, which no run takes (%g to %g s)", seconds, LeastSeconds, MostSeconds);
  return text;
}

// At most `most` characters (UTF-8 sequences kept whole), with an ellipsis when cut.
std::string shortened(const std::string& text, size_t most) {
  // The size check counts bytes. For example, shortened("abcdef", 4) sets cut to 3 and gives "abc"
  // plus the ellipsis; if byte 3 continued a UTF-8 sequence, cut would step back to that
  // sequence's first byte.
  if (text.size() <= most) return text;
  size_t cut = most - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "\u2026";
}

}  // namespace

bool read_compared_record(const std::string& text, const std::string& file, ComparedRecord* record,
                          std::string* error) {
  // With exceptions turned off, invalid JSON comes back as a discarded value instead of throwing.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    *error = "'" + file + "' is not JSON";
    return false;
  }
  // Two message forms: refuse says the file is not a result record at all, while cannot_take names
  // a record this reader will not judge.
  const auto refuse = [&](const std::string& why) {
    *error = "'" + file + "' is not a Quorvane result record (" + why + ")";
    return false;
  };
  const auto cannot_take = [&](const std::string& why) {
    *error = "'" + file + "' " + why;
    return false;
  };
  if (!doc.is_object()) return refuse("not a JSON object");
  // A document with no "format" key is accepted; only a document that has the key gets
  // format_version 2 or higher below.
  if (doc.contains("format") && doc["format"] != RecordFormat) return refuse("its format is not quorvane-result");
  if (!doc.contains("summary") || !doc["summary"].is_object()) return refuse("no summary");
  const json& summary = doc["summary"];
  for (const char* key : {"runs", "median", "min", "max", "cv_percent"})
    if (!is_number(summary, key)) return refuse(std::string("no summary ") + key);
  if (!doc.contains("runs") || !doc["runs"].is_array()) return refuse("no list of runs");
  if (!doc.contains("machine") || !doc["machine"].is_object()) return refuse("no machine");
  ComparedRecord r;
  r.file = file;
  if (doc.contains("format")) {
    // The marker came with format 2.
    r.format_version = 2;
    // Read whole: a number beyond 32 bits must not wrap to a small one.
    if (doc.contains("format_version") && doc["format_version"].is_number_integer()) {
      const json& version = doc["format_version"];
      // The comparison is unsigned or signed 64-bit, depending on how the parser stored the
      // number. This way 4294967298 is refused, where an int32 read would have wrapped it to 2.
      if (version.is_number_unsigned() ? version.get<uint64_t>() > static_cast<uint64_t>(ComparedFormatVersion)
                                       : version.get<int64_t>() > ComparedFormatVersion)
        return cannot_take("is a record of format " + version.dump() + ", newer than this compare reads (1 to " +
                           std::to_string(ComparedFormatVersion) + ")");
      // Only reached once the version is at most ComparedFormatVersion.
      r.format_version = version.get<int32_t>();
    }
  }
  // The count read whole, as the list's size is: 4294967297 must not pass for 1.
  const json& count = summary["runs"];
  const size_t listed = doc["runs"].size();
  // A count of 4294967297 compared as uint64 does not equal a list of 1. A negative count, or one
  // written as 3.0 (not an integer), gives false.
  const bool counted = count.is_number_unsigned() ? count.get<uint64_t>() == listed
                       : count.is_number_integer() ? count.get<int64_t>() >= 0 &&
                                                         static_cast<uint64_t>(count.get<int64_t>()) == listed
                                                   : false;
  // A record with no runs is refused too, and the upper bound keeps the int32 cast below exact.
  if (!counted || listed < 1 || listed > static_cast<size_t>(INT32_MAX))
    return refuse("its summary does not count its runs");
  r.runs = static_cast<int32_t>(listed);
  r.median = summary["median"].get<double>();
  r.min = summary["min"].get<double>();
  r.max = summary["max"].get<double>();
  r.cv_percent = summary["cv_percent"].get<double>();
  // The summary must satisfy min ≤ median ≤ max, with each value checked against the plausible
  // range further down.
  if (!(r.min <= r.median && r.median <= r.max)) return refuse("its summary is out of order");
  int32_t index = 0;
  for (const json& run : doc["runs"]) {
    ++index;
    // index counts from 1, as the messages show it.
    if (!run.is_object() || !is_number(run, "seconds")) return refuse("a run without seconds");
    const double seconds = run["seconds"].get<double>();
    // Sign and finiteness are checked before the range, so the message names which rule the run
    // broke; zero fails the first test.
    if (!(seconds > 0) || !std::isfinite(seconds))
      return cannot_take("has a run that is not a positive finite number of seconds (run " + std::to_string(index) +
                         ": " + number("%g", seconds) + ")");
    if (!plausible_seconds(seconds)) return cannot_take("has a run of " + beyond(seconds) + " (run " + std::to_string(index) + ")");
    r.seconds.push_back(seconds);
  }
  // The summary's own times are held to the same range as the runs.
  for (double seconds : {r.median, r.min, r.max})
    if (!plausible_seconds(seconds)) return cannot_take("has a summary of " + beyond(seconds));
  if (!(r.cv_percent >= 0 && r.cv_percent <= MostSeconds))
    return refuse("its summary's cv is not a percentage (" + number("%g", r.cv_percent) + ")");

  // Compare judges times, lower being better; records that say otherwise cannot be set beside them.
  if (doc.contains("result") && doc["result"].is_object()) {
    const json& result = doc["result"];
    // A missing unit or missing flag is accepted; only an explicit different value refuses the
    // record, and a unit that is not a string also counts as different.
    if (result.contains("unit") && result["unit"] != "s")
      return cannot_take("measures in " + result["unit"].dump() + ", not seconds (\"s\"): compare judges times");
    if (result.contains("lower_is_better") && result["lower_is_better"] != true)
      return cannot_take("does not count lower as better: compare judges times, lower being better");
    // A resolution outside the plausible range is ignored rather than refused.
    if (is_number(result, "timer_resolution_seconds") && plausible_seconds(result["timer_resolution_seconds"].get<double>()))
      r.resolution = result["timer_resolution_seconds"].get<double>();
  }
  // When nothing above set a resolution, the 18.2-ticks-a-second step is used. That step gives
  // seconds_text two decimals.
  if (r.resolution == 0) r.resolution = DefaultResolution;

  const json& machine = doc["machine"];
  // For example, cpu_model "Foo", cores 8 and host "lab" give "Foo, 8 cores (lab)".
  r.machine = string_or(machine, "cpu_model", "unknown processor");
  if (machine.contains("cores") && machine["cores"].is_number_integer())
    r.machine += ", " + std::to_string(machine["cores"].get<int>()) + " cores";
  if (doc.contains("host") && doc["host"].is_string()) r.machine += " (" + doc["host"].get<std::string>() + ")";
  // An "opengl" value that is not an object also yields "unknown", through string_or's object
  // check.
  r.renderer = doc.contains("opengl") ? string_or(doc["opengl"], "renderer", "unknown") : "unknown";
  if (doc.contains("warnings") && doc["warnings"].is_array())
    r.warnings = static_cast<int32_t>(doc["warnings"].size());
  if (doc.contains("fingerprint") && doc["fingerprint"].is_object()) {
    r.has_fingerprint = true;
    // Each value is kept as its JSON text, so "1" and 1 differ and a JSON null becomes the text
    // "null". Object keys are unique, so sorting the pairs sorts by key, which the binary search
    // in fingerprint_value needs.
    for (const auto& [key, value] : doc["fingerprint"].items()) r.fingerprint.emplace_back(key, value.dump());
    std::sort(r.fingerprint.begin(), r.fingerprint.end());
  }
  *record = std::move(r);
  return true;
}

bool load_compared_record(const std::string& path, ComparedRecord* record, std::string* error) {
  std::string text;
  // A failure to read, or a file over RecordSizeLimit, returns read_input_file's own message.
  if (!read_input_file(path, RecordSizeLimit, &text, error)) return false;
  return read_compared_record(text, path, record, error);
}

// ================================================================================================
// What the records measured
// ================================================================================================

namespace {

// A record's value of a fingerprint field; nullptr when it lacks the field.
const std::string* fingerprint_value(const ComparedRecord& record, const std::string& field) {
  // The comparator looks only at the key and relies on the sort done at load. The returned pointer
  // points into the record itself.
  const auto found = std::lower_bound(record.fingerprint.begin(), record.fingerprint.end(),
                                      std::pair<std::string, std::string>(field, ""),
                                      [](const auto& a, const auto& b) { return a.first < b.first; });
  return found != record.fingerprint.end() && found->first == field ? &found->second : nullptr;
}

// Every field name either record has, in order.
std::vector<std::string> all_fields(const std::vector<const ComparedRecord*>& records) {
  // For example, one record with {a, b} and another with {b, c} give a, b, c.
  std::vector<std::string> names;
  for (const ComparedRecord* r : records)
    for (const auto& [name, value] : r->fingerprint) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A field's value for people: the JSON text, with null said as "unknown".
std::string shown_value(const std::string* value) {
  // "absent" means the record lacks the field, while "unknown" means the field holds JSON null.
  if (value == nullptr) return "absent";
  if (*value == "null") return "unknown";
  return *value;
}

}  // namespace

bool differing_fields(const ComparedRecord& reference, const ComparedRecord& other, std::vector<std::string>* fields) {
  fields->clear();
  // Returns false when either record lacks a fingerprint, so callers can show "unknown" or null
  // instead of an empty list, which would mean agreement.
  if (!reference.has_fingerprint || !other.has_fingerprint) return false;
  for (const std::string& name : all_fields({&reference, &other})) {
    const std::string *a = fingerprint_value(reference, name), *b = fingerprint_value(other, name);
    // A field that only one of the two records has counts as differing.
    if (a == nullptr || b == nullptr || *a != *b) fields->push_back(name);
  }
  return true;
}

std::string fingerprint_kind(const std::string& field) {
  // A prefix matches when rfind at position 0 finds it. A field in none of the lists is its own
  // kind, so two unlisted fields count as two kinds.
  if (field.rfind("build_", 0) == 0) return "the program's build";
  if (field.rfind("gl_", 0) == 0) return "the OpenGL driver";
  for (const char* display : {"screen_width", "screen_height", "screen_depth", "refresh_hz", "monitors",
                              "window_manager_running", "window_manager", "compositor"})
    if (field == display) return "the display";
  for (const char* machine : {"cpu_model", "cpu_cores", "cpu_governor", "kernel", "power_source"})
    if (field == machine) return "the machine";
  return field;
}

FingerprintComparison compare_fingerprints(const std::vector<ComparedRecord>& records) {
  FingerprintComparison out;
  std::vector<const ComparedRecord*> with;
  for (const ComparedRecord& r : records) {
    if (r.has_fingerprint) with.push_back(&r);
    else out.without.push_back(r.file);
  }
  // With fewer than two fingerprinted records there is nothing to set side by side, so fields and
  // kinds stay empty and only without is filled.
  if (with.size() < 2) return out;
  for (const std::string& name : all_fields(with)) {
    FingerprintComparison::Field field{name, {}};
    bool differ = false;
    for (const ComparedRecord* r : with) {
      const std::string* value = fingerprint_value(*r, name);
      const std::string* first = fingerprint_value(*with.front(), name);
      // Each value is judged against the first fingerprinted record, which is not necessarily the
      // first record. Every record's value is listed, including agreeing ones, so the Markdown
      // list can group files by value.
      differ = differ || value == nullptr || first == nullptr || *value != *first;
      field.values.emplace_back(r->file, shown_value(value));
    }
    if (!differ) continue;
    const std::string kind = fingerprint_kind(name);
    // Kinds are kept without duplicates in the order they first appear, while fields follow the
    // sorted name order.
    if (std::find(out.kinds.begin(), out.kinds.end(), kind) == out.kinds.end()) out.kinds.push_back(kind);
    out.fields.push_back(std::move(field));
  }
  return out;
}

std::string mixed_differences_warning(const FingerprintComparison& differences) {
  // A single kind of difference returns an empty warning, so callers print nothing.
  if (differences.kinds.size() < 2) return "";
  std::string kinds, fields;
  for (size_t i = 0; i < differences.kinds.size(); ++i)
    kinds += (i == 0 ? "" : i + 1 == differences.kinds.size() ? " and " : ", ") + differences.kinds[i];
  for (const auto& field : differences.fields) fields += (fields.empty() ? "" : ", ") + field.name;
  return "the records differ in more than one thing, " + kinds +
         ": a difference between them may come from any of these (fingerprint fields " + fields + ")";
}

// ================================================================================================
// The comparison, in each format
// ================================================================================================

std::vector<Comparison> compare_against_first(const std::vector<ComparedRecord>& records, double threshold_percent) {
  std::vector<Comparison> out;
  // comparisons[k] belongs to records[k + 1].
  for (size_t i = 1; i < records.size(); ++i)
    out.push_back(compare_series(records.front().seconds, records[i].seconds, threshold_percent));
  return out;
}

std::string seconds_text(double seconds, double resolution) {
  int decimals = 0;
  // Example: a resolution of 1/18.2 ≈ 0.055 gives -log10 ≈ 1.26 and so 2 decimals. For 0.001 the
  // 1e-9 keeps a value just above 3 from rounding up to 4. A resolution of 1 or more gives 0
  // decimals, and the result is capped at 9.
  if (resolution > 0 && resolution < 1) decimals = static_cast<int>(std::ceil(-std::log10(resolution) - 1e-9));
  decimals = std::min(decimals, 9);
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
  return text;
}

namespace {

std::string p_text(double p) {
  // A NaN p-value leaves the cell empty. Values below 0.0001 show as a bound, and the rest are
  // shown to two significant digits.
  if (std::isnan(p)) return "";
  if (p < 0.0001) return "<0.0001";
  return number("%.2g", p);
}

std::string warnings_note(const ComparedRecord& r) {
  if (r.warnings == 0) return "";
  return " (" + std::to_string(r.warnings) + (r.warnings == 1 ? " noise warning)" : " noise warnings)");
}

}  // namespace

std::string compare_markdown(const std::vector<ComparedRecord>& records, const std::vector<Comparison>& comparisons) {
  const FingerprintComparison differences = compare_fingerprints(records);
  std::string out;
  std::string warning = mixed_differences_warning(differences);
  if (!warning.empty()) {
    // Only the first byte is capitalised, so the warning reads as a bold sentence.
    warning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(warning[0])));
    out += "**" + markdown_cell(warning) + ".**\n\n";
  }

  out += "| file | machine | OpenGL renderer | runs | median (s) | min–max (s) | cv | against the first | p |\n"
         "|---|---|---|---:|---:|---:|---:|---|---:|\n";
  for (size_t i = 0; i < records.size(); ++i) {
    const ComparedRecord& r = records[i];
    // The first row reads "reference" and has an empty p cell.
    std::string verdict = "reference", p;
    if (i > 0) {
      verdict = verdict_phrase(comparisons[i - 1]);
      p = p_text(comparisons[i - 1].p_value);
    }
    out += "| " + markdown_cell(r.file) + " | " + markdown_cell(r.machine) + " | " + markdown_cell(r.renderer) +
           " | " + std::to_string(r.runs) + " | " + seconds_text(r.median, r.resolution) + " | " +
           seconds_text(r.min, r.resolution) + "–" + seconds_text(r.max, r.resolution) + " | " +
           number("%.2f", r.cv_percent) + "% | " + markdown_cell(verdict + warnings_note(r)) + " | " + p + " |\n";
  }

  out += "\n";
  if (!differences.fields.empty()) {
    out += "The records differ in these fingerprint fields:\n";
    for (const auto& field : differences.fields) {
      // Each value once, with the files that have it.
      std::vector<std::pair<std::string, std::string>> groups;  // value, files
      // Groups keep the order of first appearance. For example, x in a.json and b.json plus y in
      // c.json give "x in a.json, b.json; y in c.json".
      for (const auto& file_value : field.values) {
        const std::string& value = file_value.second;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == value; });
        if (group == groups.end()) groups.emplace_back(value, file_value.first);
        else group->second += ", " + file_value.first;
      }
      std::string values;
      for (const auto& [value, files] : groups) values += (values.empty() ? "" : "; ") + value + " in " + files;
      out += "- " + markdown_cell(field.name) + ": " + markdown_cell(values) + "\n";
    }
    // With one kind there was no warning at the head of the table, so the kind is named here.
    if (differences.kinds.size() == 1)
      out += "They differ only in " + markdown_cell(differences.kinds.front()) + ".\n";
  } else if (records.size() - differences.without.size() >= 2) {
    // Reached when no fields differ and at least two records have a fingerprint.
    out += differences.without.empty() ? "The records measured the same thing: their fingerprints agree.\n"
                                       : "The records that have a fingerprint measured the same thing: their fingerprints agree.\n";
  }
  // When every one of several records lacks a fingerprint, a single sentence says so; otherwise
  // each record without one gets its own line.
  if (records.size() > 1 && differences.without.size() == records.size()) {
    out += "None of the records has a fingerprint (records from before format 3): compare cannot tell what differs "
           "between them.\n";
  } else {
    for (const std::string& file : differences.without)
      out += markdown_cell(file) + " has no fingerprint (a record from before format 3): compare cannot tell what " +
             "differs between it and the others.\n";
  }
  return out;
}

std::string compare_csv(const std::vector<ComparedRecord>& records, const std::vector<Comparison>& comparisons) {
  std::string out =
      "file,machine,renderer,runs,median_seconds,min_seconds,max_seconds,cv_percent,noise_warnings,verdict,"
      "shift_percent,ci_low_percent,ci_high_percent,p_value,differing_fields\n";
  // NaN becomes an empty cell, while other numbers get six significant digits.
  const auto value = [](double v) { return std::isnan(v) ? std::string() : number("%.6g", v); };
  for (size_t i = 0; i < records.size(); ++i) {
    const ComparedRecord& r = records[i];
    out += csv_field(r.file) + "," + csv_field(r.machine) + "," + csv_field(r.renderer) + "," +
           std::to_string(r.runs) + "," + number("%.9g", r.median) + "," + number("%.9g", r.min) + "," +
           number("%.9g", r.max) + "," + number("%.4g", r.cv_percent) + "," + std::to_string(r.warnings) + ",";
    if (i == 0) {
      // The reference row leaves the five columns after the verdict empty.
      out += "reference,,,,,\n";
      continue;
    }
    const Comparison& c = comparisons[i - 1];
    std::vector<std::string> fields;
    // "unknown" when either record lacks a fingerprint, and an empty cell when the fingerprints
    // agree.
    std::string differing = "unknown";
    if (differing_fields(records.front(), r, &fields)) {
      differing.clear();
      for (const std::string& f : fields) differing += (differing.empty() ? "" : ";") + f;
    }
    out += std::string(verdict_name(c.verdict)) + "," + value(c.shift_percent) + "," + value(c.ci_low_percent) + "," +
           value(c.ci_high_percent) + "," + value(c.p_value) + "," + csv_field(differing) + "\n";
  }
  return out;
}

std::string compare_json(const std::vector<ComparedRecord>& records, const std::vector<Comparison>& comparisons) {
  // Only the records after the first get an entry; each entry names the reference file.
  json out = json::array();
  // NaN is written as null by the library: the numbers the runs do not define.
  for (size_t i = 1; i < records.size(); ++i) {
    const Comparison& c = comparisons[i - 1];
    std::vector<std::string> fields;
    // differing_fields is null when unknown and [] when the fingerprints agree.
    const bool known = differing_fields(records.front(), records[i], &fields);
    out.push_back({{"file", records[i].file},
                   {"reference", records.front().file},
                   {"verdict", verdict_name(c.verdict)},
                   {"sentence", verdict_sentence(c, records[i].file)},
                   {"shift_percent", c.shift_percent},
                   {"ci_percent", {c.ci_low_percent, c.ci_high_percent}},
                   {"p_value", c.p_value},
                   {"runs", {c.runs_a, c.runs_b}},
                   {"threshold_percent", c.threshold_percent},
                   {"more_runs_each", c.more_runs_each},
                   {"differing_fields", known ? json(fields) : json(nullptr)}});
  }
  // Replacement of bad UTF-8 keeps the output JSON whatever the file names hold.
  return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// ================================================================================================
// Labels
// ================================================================================================

namespace {

// Moves `at` back to the start of the UTF-8 sequence it points into.
size_t sequence_start(const std::string& text, size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  // For example, when at points at the second byte of a two-byte sequence, it moves back one byte.
  // An at of 0, or one at the end of the text, stays where it is.
  return at;
}

// Characters, not bytes: the UTF-8 sequences.
size_t characters(const std::string& text) {
  size_t count = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), which is one per UTF-8 sequence.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The first `count` bytes of `text`, and its last, each cut at whole UTF-8 sequences.
std::string head(const std::string& text, size_t count) {
  // head cuts backward and tail cuts forward, so each may return fewer bytes than asked for, and
  // neither returns a partial sequence.
  return count >= text.size() ? text : text.substr(0, sequence_start(text, count));
}
std::string tail(const std::string& text, size_t count) {
  if (count >= text.size()) return text;
  size_t from = text.size() - count;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

}  // namespace

std::vector<std::string> distinct_labels(const std::vector<std::string>& files, size_t most) {
  // The floor of 8 keeps most - 2 and most - 4 below positive.
  most = std::max<size_t>(most, 8);
  bool fit = true;
  for (const std::string& f : files) fit = fit && characters(f) <= most;
  // When every name fits, the names come back unchanged.
  if (fit) return files;

  // The beginning and the end that every name shares, in bytes.
  size_t prefix = 0, suffix = 0;
  if (files.size() > 1) {
    const std::string& first = files.front();
    // prefix and suffix start at the first name's length and only shrink.
    prefix = suffix = first.size();
    for (const std::string& f : files) {
      size_t p = 0;
      while (p < prefix && p < f.size() && f[p] == first[p]) ++p;
      prefix = p;
      size_t s = 0;
      while (s < suffix && s < f.size() && f[f.size() - 1 - s] == first[first.size() - 1 - s]) ++s;
      suffix = s;
    }
    // Trims the suffix so it never overlaps the prefix inside any name. For example, "aXa" and
    // "aXaXa" share a 3-byte prefix and a 3-byte suffix, and "aXa" has nothing left after its
    // prefix, so suffix becomes 0.
    for (const std::string& f : files) suffix = std::min(suffix, f.size() - std::min(prefix, f.size()));
  }
  const std::string ellipsis = "\u2026";
  std::vector<std::string> labels;
  for (const std::string& f : files) {
    if (characters(f) <= most) {
      labels.push_back(f);
      continue;
    }
    // Drop the shared beginning first (the end usually says what a file is), then, if still too
    // long, the middle of what is left, keeping where the names part and what ends them.
    const size_t start = sequence_start(f, std::min(prefix, f.size()));
    const std::string rest = f.substr(start);
    const std::string lead = start > 0 ? ellipsis : "";
    std::string label = lead + rest;
    if (characters(label) > most) {
      // Example: most 28 with a dropped prefix gives room 26. The head keeps the part before the
      // shared suffix, capped at 26 - 8 = 18 and at least 1, so a 10-byte differing part leaves 16
      // bytes for the tail.
      const size_t room = most - (start > 0 ? 1 : 0) - 1;  // bytes beside the ellipses: at most as many characters
      const size_t differing = rest.size() - std::min(suffix, rest.size());
      const size_t keep_head = std::max<size_t>(1, std::min(differing, room - room / 3));
      label = lead + head(rest, keep_head) + ellipsis + tail(rest, room - keep_head);
    }
    labels.push_back(label);
  }
  // Labels that still collide are told apart by their place.
  for (size_t i = 0; i < labels.size(); ++i)
    for (size_t j = i + 1; j < labels.size(); ++j)
      if (labels[j] == labels[i]) labels[j] = head(labels[j], most - 4) + "\u2026#" + std::to_string(j + 1);
  return labels;
}

// ================================================================================================
// The chart
// ================================================================================================

namespace {

// These are the chart's margins and sizes in SVG user units: each record gets a Slot of width,
// with its bar centred in it.
constexpr double Left = 80, Right = 30, Top = 50, PlotHeight = 300, Bottom = 100;
constexpr double Slot = 190, BarWidth = 100;
constexpr double MinWidth = 480;  // room for the title over a single bar
constexpr size_t LabelLength = 28;

// Ticks at round values (1, 2, 2.5 or 5 times a power of ten), about five of them, the last at or
// above `highest`.
std::vector<double> round_ticks(double highest) {
  // A highest value that is zero, negative or NaN becomes 1. Example: 7.2 gives raw 1.44 and power
  // 1; the first multiple of at least 1.44 is 2, so count is ceil(3.6) = 4 and the ticks are 0, 2,
  // 4, 6, 8.
  if (!(highest > 0)) highest = 1;
  const double raw = highest / 5;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = 10 * power;
  for (double m : {1.0, 2.0, 2.5, 5.0})
    if (m * power >= raw * (1 - 1e-12)) {
      step = m * power;
      break;
    }
  const int count = static_cast<int>(std::ceil(highest / step * (1 - 1e-12)));
  std::vector<double> ticks;
  // There is always at least one tick above zero.
  for (int i = 0; i <= std::max(count, 1); ++i) ticks.push_back(step * i);
  return ticks;
}

// The verdict under a bar, in two short lines.
std::pair<std::string, std::string> chart_verdict(const Comparison& c) {
  const auto pct = [](double v) { return percent_text(v); };
  const std::string interval = "95 % CI " + pct(c.ci_low_percent) + " to " + pct(c.ci_high_percent) + " %";
  switch (c.verdict) {
    case Verdict::slower: return {"slower by " + pct(c.shift_percent) + " %", interval};
    // A faster verdict shows a positive percentage by negating the shift.
    case Verdict::faster: return {"faster by " + pct(-c.shift_percent) + " %", interval};
    case Verdict::negligible: return {"negligible (within \u00b1" + number("%g", c.threshold_percent) + " %)", interval};
    case Verdict::inconclusive: return {"inconclusive", interval};
    // Leaves the switch, so too_few_runs gets the final return with an empty second line.
    case Verdict::too_few_runs: break;
  }
  return {"too few runs to judge", ""};
}

}  // namespace

PlotLayout plot_layout(const std::vector<ComparedRecord>& records) {
  PlotLayout layout;
  double highest = 0;
  // With no records, highest stays 0 and round_ticks treats it as 1.
  for (const ComparedRecord& r : records) highest = std::max(highest, r.max);
  // Room above the highest run for the median's value.
  layout.ticks = round_ticks(highest * 1.08);
  layout.top_value = layout.ticks.back();
  // For example, three records give 80 + 30 + 3 × 190 = 680, while a single record's 300 is raised
  // to MinWidth, 480.
  layout.width = static_cast<int32_t>(std::max(MinWidth, Left + Right + Slot * static_cast<double>(records.size())));
  layout.height = static_cast<int32_t>(Top + PlotHeight + Bottom);
  layout.top_y = Top;
  layout.baseline_y = Top + PlotHeight;
  layout.bar_width = BarWidth;
  for (size_t i = 0; i < records.size(); ++i) {
    // (Slot - BarWidth) / 2 = 45 centres each bar in its slot.
    layout.bar_x.push_back(Left + Slot * static_cast<double>(i) + (Slot - BarWidth) / 2);
    // The run count is at least 1, even for a record with no seconds.
    layout.runs.push_back(std::max<int32_t>(1, static_cast<int32_t>(records[i].seconds.size())));
  }
  return layout;
}

std::string plot_svg(const std::vector<ComparedRecord>& records, const std::vector<Comparison>& comparisons) {
  const PlotLayout L = plot_layout(records);
  std::vector<std::string> files;
  for (const ComparedRecord& r : records) files.push_back(r.file);
  // Labels are cut to LabelLength characters, while the full file name goes into each group's
  // title.
  const std::vector<std::string> labels = distinct_labels(files, LabelLength);
  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << L.width << "\" height=\"" << L.height
      << "\" viewBox=\"0 0 " << L.width << " " << L.height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect x=\"0\" y=\"0\" width=\"" << L.width << "\" height=\"" << L.height << "\" fill=\"#ffffff\"/>\n"
      << "<text x=\"10\" y=\"24\" font-size=\"14\">Quorvane: median seconds and a dot per run; lower is better</text>\n";
  for (double value : L.ticks) {
    const double y = L.y_of(value);
    svg << "<line x1=\"" << Left << "\" y1=\"" << y << "\" x2=\"" << L.width - Right << "\" y2=\"" << y
        << "\" stroke=\"#dddddd\" stroke-width=\"1\"/>\n"
        << "<text x=\"" << Left - 8 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">" << number("%g", value)
        << " s</text>\n";
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const ComparedRecord& r = records[i];
    const double x = L.bar_x[i], centre = x + L.bar_width / 2;
    const double top = L.y_of(r.median);
    svg << "<g>\n<title>" << xml_text(r.file) << "</title>\n"
        << "<rect x=\"" << x << "\" y=\"" << top << "\" width=\"" << L.bar_width << "\" height=\""
        << L.baseline_y - top << "\" fill=\"#3b6fb6\"/>\n";
    for (size_t run = 0; run < r.seconds.size(); ++run)
      svg << "<circle cx=\"" << L.run_x(i, run) << "\" cy=\"" << L.y_of(r.seconds[run])
          << "\" r=\"3\" fill=\"#000000\"/>\n";
    // Placed above the highest run rather than the bar top, so the text clears the dots.
    svg << "<text x=\"" << centre << "\" y=\"" << L.y_of(r.max) - 8 << "\" text-anchor=\"middle\">"
        << seconds_text(r.median, r.resolution) << " s</text>\n"
        << "<text x=\"" << centre << "\" y=\"" << L.baseline_y + 18 << "\" text-anchor=\"middle\">"
        << xml_text(labels[i]) << "</text>\n"
        << "<text x=\"" << centre << "\" y=\"" << L.baseline_y + 34 << "\" text-anchor=\"middle\" font-size=\"10\">"
        << xml_text(shortened(r.machine, 32)) << "</text>\n";
    const std::pair<std::string, std::string> verdict =
        i == 0 ? std::pair<std::string, std::string>{"reference", ""} : chart_verdict(comparisons[i - 1]);
    svg << "<text x=\"" << centre << "\" y=\"" << L.baseline_y + 54 << "\" text-anchor=\"middle\" font-weight=\"bold\">"
        << xml_text(verdict.first) << "</text>\n";
    if (!verdict.second.empty())
      svg << "<text x=\"" << centre << "\" y=\"" << L.baseline_y + 70 << "\" text-anchor=\"middle\" font-size=\"10\">"
          << xml_text(verdict.second) << "</text>\n";
    svg << "</g>\n";
  }
  // The baseline is drawn last, so it lies over the bottoms of the bars.
  svg << "<line x1=\"" << Left << "\" y1=\"" << L.baseline_y << "\" x2=\"" << L.width - Right << "\" y2=\""
      << L.baseline_y << "\" stroke=\"#000000\" stroke-width=\"1\"/>\n"
      << "</svg>\n";
  return svg.str();
}
