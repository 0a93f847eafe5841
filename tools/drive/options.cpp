/*
 * Turns the driver's command-line arguments into a DriveOptions record, and also holds small
 * helpers for program paths, output paths and the help text. Arguments go through three stages.
 * First a scan for --help or --version. Then a loop that looks each option up in OptionTable and
 * calls its handler on a shared ParseState. Then checks on the whole record. Each handler checks
 * and stores only its own value. Rules that link options, such as --until-decided against --runs
 * or two outputs on one file, wait until the loop ends, because options may come in any order. The
 * caller's record is written only when the parse succeeds.
 */
#include "tools/drive/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/files/output_file.h"

namespace {

// A whole number from `least` up, digits only: "3", not "3x", "+3", " 3".
bool parse_count(const std::string& text, int32_t least, int32_t* count) {
  // The limit of nine digits keeps every accepted value inside int32_t. Leading zeros pass, so
  // "007" reads as 7.
  if (text.empty() || text.size() > 9) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  // Example: "0" is refused where least is 1 (--runs), but it is taken for --warmup, whose least
  // is 0.
  if (value < least) return false;
  *count = static_cast<int32_t>(value);
  return true;
}

struct ParseState {
  DriveOptions options;
  // Set by --program. It decides whether "--" is required before program arguments and whether a
  // bare word is an error.
  bool program_named = false;
  std::string until_decided_text;  // as given, for the message when it is below --runs
};

// One option: its name, whether it takes a value, and what it does with it. A new option is one
// more line in OptionTable.
struct OptionSpec {
  const char* name;
  bool takes_value;
  // apply gets the raw value, which is "" for options without one. It returns false with error
  // filled to stop the parse. Handlers run in command-line order, so a repeated option keeps its
  // last value.
  bool (*apply)(ParseState* state, const std::string& value, std::string* error);
};

// The handlers for --runs, --json, --json-versus, --screenshot, --csv and --versus also set
// summary, and they return the value of that assignment, which is true.
const OptionSpec OptionTable[] = {
    {"--runs", true,
     [](ParseState* s, const std::string& value, std::string* error) {
       if (!parse_count(value, 1, &s->options.runs)) {
         *error = "--runs needs a whole number from 1 to 999999999, not '" + value + "'";
         return false;
       }
       return s->options.summary = true;
     }},
    {"--json", true,
     [](ParseState* s, const std::string& value, std::string*) {
       s->options.json_path = value;
       return s->options.summary = true;
     }},
    {"--json-versus", true,
     [](ParseState* s, const std::string& value, std::string* error) {
       if (value == "-") {
         *error = "--json-versus needs a file: only --json can go to standard output";
         return false;
       }
       s->options.json_versus_path = value;
       return s->options.summary = true;
     }},
    {"--screenshot", true,
     [](ParseState* s, const std::string& value, std::string*) {
       s->options.screenshot_path = value;
       return s->options.summary = true;
     }},
    {"--csv", true,
     [](ParseState* s, const std::string& value, std::string* error) {
       if (value == "-") {
         *error = "--csv needs a file: only --json can go to standard output";
         return false;
       }
       s->options.csv_path = value;
       return s->options.summary = true;
     }},
    {"--program", true,
     [](ParseState* s, const std::string& value, std::string*) {
       // Replaces any earlier program list with this path alone, so a later "--" appends the
       // arguments after it.
       s->options.program.assign(1, value);
       return s->program_named = true;
     }},
    {"--versus", true,
     [](ParseState* s, const std::string& value, std::string* error) {
       std::string why;
       // The --versus program is checked during the parse, so a missing or non-executable file
       // fails it even with --check.
       if (!check_program(value, &why)) {
         *error = "--versus: " + why;
         return false;
       }
       s->options.versus = value;
       return s->options.summary = true;
     }},
    {"--warmup", true,
     [](ParseState* s, const std::string& value, std::string* error) {
       if (!parse_count(value, 0, &s->options.warmup)) {
         *error = "--warmup needs a whole number from 0 to 999999999, not '" + value + "'";
         return false;
       }
       return true;
     }},
    {"--until-decided", true,
     [](ParseState* s, const std::string& value, std::string* error) {
       if (!parse_count(value, 1, &s->options.until_decided)) {
         *error = "--until-decided needs a whole number from 1 to 999999999, not '" + value + "'";
         return false;
       }
       // Kept exactly as typed so the later comparison with --runs can quote it, since --runs may
       // come after this option.
       s->until_decided_text = value;
       return true;
     }},
    {"--threshold", true,
     [](ParseState* s, const std::string& value, std::string* error) {
       // Digits with at most one point, as tools/run_options.sh takes them: no sign, exponent or
       // "inf", which strtod alone would take.
       const bool plain = value != "." && value.find_first_not_of("0123456789.") == std::string::npos &&
                          std::count(value.begin(), value.end(), '.') <= 1;
       const double percent = plain ? std::strtod(value.c_str(), nullptr) : -1;
       // Examples: "5." gives 5 and ".5" gives 0.5. "100.5" passes the shape test but fails the
       // range, and "1e2" fails the shape test.
       if (!plain || percent < 0 || percent > 100) {
         *error = "--threshold needs a number from 0 to 100, not '" + value + "'";
         return false;
       }
       s->options.threshold_percent = percent;
       return true;
     }},
    {"--fail-on-noise", false,
     [](ParseState* s, const std::string&, std::string*) { return s->options.fail_on_noise = true; }},
    {"--fail-on-regression", false,
     [](ParseState* s, const std::string&, std::string*) { return s->options.fail_on_regression = true; }},
    {"--store", true,
     [](ParseState* s, const std::string& value, std::string*) {
       s->options.store = value;
       return true;
     }},
    {"--no-store", false,
     [](ParseState* s, const std::string&, std::string*) { return s->options.no_store = true; }},
    {"--tag", true,
     [](ParseState* s, const std::string& value, std::string* error) {
       // A label is one line that a table can show.
       if (std::any_of(value.begin(), value.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
         *error = "--tag needs a name without control characters";
         return false;
       }
       // Bytes from 0x80 up pass the test above, because it compares them as unsigned char, so
       // UTF-8 labels are kept.
       s->options.tag = value;
       return true;
     }},
    {"--tap", false, [](ParseState* s, const std::string&, std::string*) { return s->options.tap = true; }},
    {"--check", false,
     [](ParseState* s, const std::string&, std::string*) { return s->options.check_only = true; }},
};

// A linear scan by exact name. The caller has already cut the name at '=', so "--runs=3" is looked
// up as "--runs".
const OptionSpec* find_option(const std::string& name) {
  for (const OptionSpec& entry : OptionTable)
    if (name == entry.name) return &entry;
  return nullptr;
}

// Only an all-lowercase or all-uppercase ".png" ending counts, and at least one character must
// come before it. "a.png" passes, but ".png" and "a.Png" do not.
bool is_png_name(const std::string& name) {
  return name.size() >= 5 && (name.compare(name.size() - 4, 4, ".png") == 0 ||
                              name.compare(name.size() - 4, 4, ".PNG") == 0);
}

}  // namespace

bool parse_drive_options(const std::vector<std::string>& arguments, DriveOptions* options,
                         std::string* error) {
  // --help and --version win over everything else, as a user who asks for them expects.
  for (const std::string& argument : arguments) {
    // Everything after "--" belongs to the program, so a "--help" there is passed on to it rather
    // than shown.
    if (argument == "--") break;
    if (argument == "--help" || argument == "--version") {
      // A fresh record, so the help or version request carries no other option parsed with it.
      DriveOptions asked;
      (argument == "--help" ? asked.help : asked.version) = true;
      *options = asked;
      return true;
    }
  }
  ParseState state;
  DriveOptions& parsed = state.options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      if (!state.program_named) {
        *error = "program arguments after -- need --program";
        return false;
      }
      parsed.program.insert(parsed.program.end(), arguments.begin() + static_cast<long>(i) + 1,
                            arguments.end());
      break;
    }
    // The first bare word ends option parsing: it and everything after it become the program and
    // its arguments, so options after the program name go to the program. A lone "-" starts with
    // '-' and is refused below as an unknown option.
    if (argument.empty() || argument[0] != '-') {
      if (state.program_named) {
        *error = "unexpected argument '" + argument + "' (program arguments go after --)";
        return false;
      }
      parsed.program.assign(arguments.begin() + static_cast<long>(i), arguments.end());
      break;
    }
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const OptionSpec* entry = find_option(name);
    // A flag written with "=", such as "--tap=1", is reported as unknown.
    if (entry == nullptr || (!entry->takes_value && equals != std::string::npos)) {
      *error = "unknown option '" + argument + "'";
      return false;
    }
    std::string value;
    if (entry->takes_value) {
      if (equals != std::string::npos) {
        value = argument.substr(equals + 1);
      } else if (i + 1 < arguments.size()) {
        // The next argument is taken even when it starts with '-', which lets "--json -" name
        // standard output.
        value = arguments[++i];
      } else {
        *error = name + " needs a value";
        return false;
      }
      // Covers both "--tag=" and an empty following argument.
      if (value.empty()) {
        *error = name + " needs a value";
        return false;
      }
    }
    if (!entry->apply(&state, value, error)) return false;
  }
  if (parsed.program.empty()) {
    *error = "no program to run";
    return false;
  }
  // These three options need a second program. They are checked only here because --versus may
  // come later on the line.
  const bool versus = !parsed.versus.empty();
  for (const auto& [given, name] : {std::pair{!parsed.json_versus_path.empty(), "--json-versus"},
                                    std::pair{parsed.until_decided > 0, "--until-decided"},
                                    std::pair{parsed.fail_on_regression, "--fail-on-regression"}}) {
    if (given && !versus) {
      *error = std::string(name) + " needs --versus";
      return false;
    }
  }
  // Example: --runs 10 --until-decided 5 fails and names 10 and '5'. Equal values pass.
  if (parsed.until_decided > 0 && parsed.until_decided < parsed.runs) {
    *error = "--until-decided needs at least as many runs as --runs (" + std::to_string(parsed.runs) +
             "), not '" + state.until_decided_text + "'";
    return false;
  }
  // Standard output holds one record only, so no second path can be derived from "-".
  if (versus && !parsed.json_path.empty() && parsed.json_versus_path.empty()) {
    if (parsed.json_path == "-") {
      *error = "--json - with --versus needs --json-versus FILE for the second record";
      return false;
    }
    // The second path is derived before the output checks below, so a derived name that clashes
    // with --csv or --screenshot is caught too.
    parsed.json_versus_path = versus_record_path(parsed.json_path);
  }
  // The picture is PNG data whatever its name says: a name that says otherwise would mislead.
  const std::string& picture = parsed.screenshot_path;
  if (!picture.empty() && !is_png_name(picture)) {
    *error = "--screenshot writes a PNG picture: its name must end in .png, not '" + picture + "'";
    return false;
  }
  // No two outputs on one file: the second would replace the first.
  const std::pair<const char*, const std::string*> outputs[] = {{"--json", &parsed.json_path},
                                                                {"--json-versus", &parsed.json_versus_path},
                                                                {"--screenshot", &parsed.screenshot_path},
                                                                {"--csv", &parsed.csv_path}};
  // Each of the six pairs is compared once. "-" is skipped because it is no file. Only --json, the
  // first entry, can hold it, since --json-versus and --csv refuse "-" and --screenshot needs a
  // .png ending.
  for (size_t a = 0; a < std::size(outputs); ++a) {
    for (size_t b = a + 1; b < std::size(outputs); ++b) {
      const std::string& first = *outputs[a].second;
      const std::string& second = *outputs[b].second;
      if (first.empty() || second.empty() || first == "-" || !same_output_path(first, second)) continue;
      *error = std::string(outputs[a].first) + " and " + outputs[b].first + " name the same file '" + second + "'";
      return false;
    }
  }
  *options = std::move(parsed);
  // The caller's record changes only here and on --help or --version. On every false return it
  // stays as it was.
  return true;
}

std::string versus_record_path(const std::string& json_path) {
  const size_t slash = json_path.rfind('/');
  const size_t dot = json_path.rfind('.');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  // A dot that starts the name (".json") or lies in a folder's name is no extension.
  if (dot == std::string::npos || dot <= name_start) return json_path + "-versus";
  return json_path.substr(0, dot) + "-versus" + json_path.substr(dot);
}

bool check_program(const std::string& path, std::string* error) {
  struct stat s{};
  // stat follows symbolic links, so a link to an executable passes. The errno text comes from
  // stat, for example for a missing file.
  if (stat(path.c_str(), &s) != 0) {
    *error = "cannot run '" + path + "': " + std::strerror(errno);
    return false;
  }
  // S_ISREG refuses directories even though they carry execute bits. access judges by the real
  // user and group IDs.
  if (!S_ISREG(s.st_mode) || access(path.c_str(), X_OK) != 0) {
    *error = "cannot run '" + path + "': not an executable file";
    return false;
  }
  return true;
}

bool check_writable(const std::string& path, std::string* error) {
  // Hands the work wholly to check_output_path, so both give the same answer and the same message.
  return check_output_path(path, error);
}

const char* drive_help() {
  // The included file must expand to string literals alone, which join with these into one static
  // string. The semicolon that follows ends the return.
  return "Usage: qv_drive [OPTIONS] --program PROGRAM [-- ARGUMENTS...]\n"
         "       qv_drive [OPTIONS] PROGRAM [ARGUMENTS...]\n"
         "Runs the benchmark PROGRAM on the display, presses its keys, and prints each result line; with\n"
         "a measuring option it ends with a summary line.\n\n"
// The options and the exit codes, which tools/run prints under its own usage.
#include "tools/drive/help.inc"
      ;
}
