// qv_results: the results store from the command line (tools/results runs it from the caller's
// folder).
//
//   qv_results [--store PATH|URL] import FILE...
//   qv_results [--store PATH|URL] export ID... [-o DIR]
//   qv_results [--store PATH|URL] list [--host H] [--since DATE] [--tag T] [--format markdown|csv|json]
//
// The store is --store, else QUORVANE_STORE, else the default SQLite file (tools/store/store.h).
// Bad usage, and a file that is not a record, is refused with one line and exit 2 before anything
// is stored or written; a store that fails, an unknown series or a file that cannot be written ends
// with one line naming it and exit 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tools/files/escape.h"
#include "tools/files/output_file.h"
#include "tools/results_main/arguments.h"
#include "tools/results_main/history_commands.h"
#include "tools/store/store.h"

namespace {

// Replaced by argv[0] in main when that is non-empty, so every refusal starts with the name the
// program was called by.
const char* Name = "qv_results";

// Records are a few kilobytes; anything far larger is not one, and is not read whole.
constexpr off_t MostRecordBytes = 64 << 20;

const char* const Usage =
    "usage: results [--store PATH|postgresql://...] [--lock-timeout SECONDS] COMMAND ...\n"
    "\n"
    "  import FILE...            store result records (any format version); a series already\n"
    "                            stored is not stored again\n"
    "  export ID... [-o DIR]     write stored series back as record files DIR/series-ID.json\n"
    "                            (ID: the number that list shows, or a series id), all or none\n"
    "  list [--host H] [--since DATE] [--tag T] [--format markdown|csv|json]\n"
    "                            the stored series, oldest first: time, host, tag, commit,\n"
    "                            renderer, runs, median and range (DATE: YYYY-MM-DD or\n"
    "                            YYYY-MM-DDTHH:MM:SSZ, UTC)\n"
    "  trend [SELECTION] [--format markdown|csv|json] [--plot FILE.svg|FILE.png]\n"
    "                            one machine's (or one fingerprint's) medians over time, each\n"
    "                            with its range, and the steps where they changed\n"
    "  check [SELECTION] [--baseline previous|TAG|ID] [--threshold PERCENT] [--fail-on-regression]\n"
    "                            the newest series against the baseline (default: the one before\n"
    "                            it): the verdict with its 95 % interval, and what differs between\n"
    "                            their fingerprints\n"
    "  report [SELECTION] -o FILE.html\n"
    "                            one self-contained HTML page: the table, a bar a series with its\n"
    "                            runs, the trend, the fingerprint fields that differ, the last\n"
    "                            screenshot\n"
    "  SELECTION: [--host H] [--since DATE] [--tag T] [--fingerprint ID]\n"
    "\n"
    "The store: --store, else $QUORVANE_STORE, else\n"
    "${XDG_DATA_HOME:-$HOME/.local/share}/quorvane/results.sqlite. A postgresql:// URL names a\n"
    "PostgreSQL database (its password is never printed).\n"
    "\n"
    "--lock-timeout SECONDS: how long to wait for another writer of the store (10 s).\n"
    "\n"
    "Exit codes: 0 success; 1 a failure (the store failed, a series not found, a file not\n"
    "written); 2 bad usage (an unknown option, a file that is not a record); 4 check with\n"
    "--fail-on-regression found the newest series slower beyond the threshold.\n";

// Splits `args` into words and options, each option in `valued` taking a value ("--name V" or
// "--name=V"), each in `flags` none (kept with an empty value).
bool split_arguments(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                     Arguments* out, std::string* error, const std::vector<std::string>& flags = {}) {
  // Walks the arguments once. A word is anything not starting with '-', the lone "-", or anything
  // after "--". Example: with valued {"--store"}, "--store=a.sqlite list" gives the option
  // ("--store", "a.sqlite") and the word "list".
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || a.empty() || a[0] != '-' || a == "-") {
      out->words.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    // The name is the text before any '='. Flags are matched against the whole argument, so
    // "--fail-on-regression=yes" is not a flag and, not being a valued option either, is refused
    // as unknown.
    const size_t equals = a.find('=');
    const std::string name = a.substr(0, equals);
    bool flag = false;
    for (const std::string& f : flags) flag = flag || f == a;
    if (flag) {
      out->options.emplace_back(a, "");
      continue;
    }
    bool known = false;
    for (const std::string& v : valued) known = known || v == name;
    if (!known) {
      *error = "unknown option '" + a + "'";
      return false;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = a.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      *error = name + " needs a value";
      return false;
    }
    // An empty value, as in "--host=", is refused like a missing one.
    if (value.empty()) {
      *error = name + " needs a value";
      return false;
    }
    out->options.emplace_back(name, value);
  }
  return true;
}

// True when `count` characters from `from` are all ASCII digits; a range running past the end
// gives false before any character is read.
bool digits(const std::string& text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

// YYYY-MM-DD, optionally followed by THH:MM, :SS and Z: the times records carry, in UTC.
bool is_date(const std::string& text) {
  // The first ten characters must be four digits, '-', two digits, '-', two digits, with month 1
  // to 12 and day 1 to 31.
  if (!digits(text, 0, 4) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2) ||
      text[7] != '-' || !digits(text, 8, 2))
    return false;
  const int month = std::stoi(text.substr(5, 2)), day = std::stoi(text.substr(8, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  std::string rest = text.substr(10);
  if (rest.empty()) return true;
  // After one trailing 'Z' is dropped, the rest must be "THH:MM" (6 characters) or "THH:MM:SS"
  // (9). A date followed by a lone 'Z' leaves a rest of length 0 and is refused.
  if (rest.back() == 'Z') rest.pop_back();
  if (rest.size() != 6 && rest.size() != 9) return false;
  if (rest[0] != 'T' || !digits(rest, 1, 2) || rest[3] != ':' || !digits(rest, 4, 2)) return false;
  if (rest.size() == 9 && (rest[6] != ':' || !digits(rest, 7, 2))) return false;
  // Hours under 24, minutes under 60, seconds under 61 so that a leap second 60 passes.
  return std::stoi(rest.substr(1, 2)) < 24 && std::stoi(rest.substr(4, 2)) < 60 &&
         (rest.size() == 6 || std::stoi(rest.substr(7, 2)) < 61);
}

int refuse(const std::string& message, int code) {
  std::fprintf(stderr, "%s: %s\n", Name, message.c_str());
  return code;
}

namespace {

// A file's text, refused when it cannot be read or is far too large to be a record.
bool read_record_file(const std::string& path, std::string* text, std::string* error) {
  // Opened read-only with close-on-exec; a failed open or fstat reports errno, and the descriptor
  // is closed only when it was opened.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat s{};
  if (fd < 0 || fstat(fd, &s) != 0) {
    *error = "cannot read '" + path + "': " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // A directory can be opened read-only, so it is refused here by its mode, with EISDIR's message.
  if (S_ISDIR(s.st_mode)) {
    close(fd);
    *error = "cannot read '" + path + "': " + std::strerror(EISDIR);
    return false;
  }
  text->clear();
  // Reads in 64 KiB chunks, retrying reads cut short by a signal, until end of file. The size is
  // checked after each append, so reading stops once the text passes 64 MiB; every path closes the
  // descriptor.
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = "cannot read '" + path + "': " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    text->append(buffer, static_cast<size_t>(got));
    if (static_cast<off_t>(text->size()) > MostRecordBytes) {
      close(fd);
      *error = "'" + path + "' is not a Quorvane result record (larger than " +
               std::to_string(MostRecordBytes >> 20) + " MiB)";
      return false;
    }
  }
  close(fd);
  return true;
}

// ---- import -------------------------------------------------------------------------------------

// Which store, and how long to wait for another writer's lock.
int command_import(const StoreChoice& choice, const Arguments& args) {
  // Refusals before the store is opened use exit 2; later failures use exit 1.
  if (args.words.empty()) return refuse("import needs at least one record file", 2);
  // Every file is read and checked before the first is stored.
  std::vector<std::string> texts(args.words.size());
  for (size_t i = 0; i < args.words.size(); ++i) {
    const std::string& file = args.words[i];
    std::string error;
    if (!read_record_file(file, &texts[i], &error)) return refuse(error, 2);
    // Parses without exceptions: bad JSON gives a discarded value. series_columns then checks the
    // record's content, and its error completes the sentence "'FILE' is ...".
    const nlohmann::json record = nlohmann::json::parse(texts[i], nullptr, false);
    if (record.is_discarded()) return refuse("'" + file + "' is not JSON", 2);
    SeriesColumns columns;
    if (!series_columns(record, &columns, &error)) return refuse("'" + file + "' is " + error, 2);
  }
  std::string error;
  // import opens with StoreAccess::create, every other command here with StoreAccess::existing;
  // this happens only after every file passed its checks.
  StoreHandle store = open_store(choice.location, StoreAccess::create, &error, choice.lock_timeout_ms);
  if (!store) return refuse(error, 1);
  for (size_t i = 0; i < texts.size(); ++i) {
    Appended appended;
    // Records are appended in argument order and the first failure stops the rest, naming its
    // file. appended.added false means the series was already stored; its existing id is printed.
    if (!append_record_text(store.get(), texts[i], &appended, &error))
      return refuse(error + " ('" + args.words[i] + "')", 1);
    std::printf("%s: %s series %lld\n", terminal_text(args.words[i]).c_str(),
                appended.added ? "stored as" : "already stored as",
                static_cast<long long>(appended.id));
  }
  return std::fflush(stdout) == 0 ? 0 : refuse(std::string("cannot write: ") + std::strerror(errno), 1);
}

// ---- export -------------------------------------------------------------------------------------

bool whole_number(const std::string& text, int64_t* value) {
  // At most 18 digits, so stoll cannot overflow int64; a longer run of digits is treated by export
  // as a series id.
  if (text.empty() || text.size() > 18 || !digits(text, 0, text.size())) return false;
  *value = std::stoll(text);
  return true;
}

int command_export(const StoreChoice& choice, const Arguments& args) {
  if (args.words.empty()) return refuse("export needs at least one series (its number, or its series id)", 2);
  // -o is taken before --output; with neither, files go to the current directory.
  const std::string* folder = args.last("-o");
  if (folder == nullptr) folder = args.last("--output");
  const std::string dir = folder != nullptr ? *folder : ".";
  std::string error;
  StoreHandle store = open_store(choice.location, StoreAccess::existing, &error, choice.lock_timeout_ms);
  if (!store) return refuse(error, 1);
  std::vector<OutputBytes> outputs;
  std::vector<int64_t> ids;
  for (const std::string& word : args.words) {
    StoredSeries series;
    bool found = false;
    int64_t id = 0;
    // A word of digits names a store id, anything else a series id.
    const bool ok = whole_number(word, &id)
                        ? get_series(store.get(), id, &series, &found, &error)
                        : get_series_by_series_id(store.get(), word, &series, &found, &error);
    if (!ok) return refuse(error, 1);
    // The first unknown word ends the command before any file is written.
    if (!found) return refuse("store '" + store_name(*store) + "': no series '" + word + "'; nothing was written", 1);
    std::string text;
    if (!get_record_text(store.get(), series.id, &text, &found, &error)) return refuse(error, 1);
    // A series named twice, say once by its number and once by its series id, is written once.
    bool twice = false;
    for (int64_t earlier : ids) twice = twice || earlier == series.id;
    if (twice) continue;
    ids.push_back(series.id);
    outputs.push_back({dir + "/series-" + std::to_string(series.id) + ".json", text});
  }
  // Every output is gathered first and handed to write_outputs together; only after it succeeds
  // are the paths printed, one a line, e.g. "./series-7.json".
  if (!write_outputs(outputs, &error)) return refuse(error + "; nothing was written", 1);
  for (const OutputBytes& output : outputs) std::printf("%s\n", output.path.c_str());
  return std::fflush(stdout) == 0 ? 0 : refuse(std::string("cannot write: ") + std::strerror(errno), 1);
}

// ---- list ---------------------------------------------------------------------------------------

std::string number(double value) {
  // "%.7g" keeps seven significant digits: 1.23456789 becomes "1.234568", 0.5 stays "0.5".
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", value);
  return text;
}

// Keeps the first 10 characters of a longer commit; a shorter one is kept whole and an absent one
// is "".
std::string short_commit(const std::optional<std::string>& commit) {
  if (!commit) return "";
  return commit->size() > 10 ? commit->substr(0, 10) : *commit;
}

std::string list_text(const std::vector<StoredSeries>& list, const std::string& format) {
  std::string out;
  // JSON rows: absent optional fields and an empty time or host become null; output is indented by
  // two spaces, and the replace handler turns invalid UTF-8 into replacement characters instead of
  // throwing.
  if (format == "json") {
    nlohmann::json rows = nlohmann::json::array();
    const auto optional = [](const std::optional<std::string>& v) {
      return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    for (const StoredSeries& s : list) {
      rows.push_back({{"id", s.id}, {"series_id", s.series_id},
                      {"time", s.time.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.time)},
                      {"host", s.host.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.host)},
                      {"tag", optional(s.tag)}, {"commit", optional(s.commit)},
                      {"renderer", optional(s.renderer)}, {"screen", optional(s.screen)},
                      {"fingerprint_id", optional(s.fingerprint_id)}, {"runs", s.runs},
                      {"median", s.median}, {"min", s.min}, {"max", s.max}});
    }
    return rows.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  if (format == "csv") {
    // CSV with a header row and CRLF line ends; text fields go through csv_field and absent
    // optional fields are empty. Unlike JSON, screen and fingerprint_id are left out.
    out = "id,series_id,time,host,tag,commit,renderer,runs,median,min,max\r\n";
    for (const StoredSeries& s : list) {
      out += std::to_string(s.id) + "," + csv_field(s.series_id) + "," + csv_field(s.time) + "," +
             csv_field(s.host) + "," + csv_field(s.tag.value_or("")) + "," +
             csv_field(s.commit.value_or("")) + "," + csv_field(s.renderer.value_or("")) + "," +
             std::to_string(s.runs) + "," + number(s.median) + "," + number(s.min) + "," +
             number(s.max) + "\r\n";
    }
    return out;
  }
  // Markdown: a missing time, host or renderer shows "unknown", a missing tag is empty, the commit
  // is shortened, and the range is min and max joined by an en dash, e.g. "0.5–0.7".
  out = "| id | time | host | tag | commit | renderer | runs | median (s) | range (s) |\n"
        "|---:|---|---|---|---|---|---:|---:|---|\n";
  for (const StoredSeries& s : list) {
    out += "| " + std::to_string(s.id) + " | " + markdown_cell(s.time.empty() ? "unknown" : s.time) + " | " +
           markdown_cell(s.host.empty() ? "unknown" : s.host) + " | " + markdown_cell(s.tag.value_or("")) +
           " | " + markdown_cell(short_commit(s.commit)) + " | " + markdown_cell(s.renderer.value_or("unknown")) +
           " | " + std::to_string(s.runs) + " | " + number(s.median) + " | " + number(s.min) + "\u2013" +
           number(s.max) + " |\n";
  }
  return out;
}

int command_list(const StoreChoice& choice, const Arguments& args) {
  // list reads its selection itself; --fingerprint is not among its options, so split_arguments
  // has already refused it.
  if (!args.words.empty()) return refuse("list takes no argument '" + args.words[0] + "'", 2);
  Selection selection;
  if (const std::string* v = args.last("--host")) selection.host = *v;
  if (const std::string* v = args.last("--tag")) selection.tag = *v;
  if (const std::string* v = args.last("--since")) {
    if (!is_date(*v)) return refuse("--since needs a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM:SSZ, not '" + *v + "'", 2);
    selection.since = *v;
  }
  // The format is checked before the store is opened, so a bad one costs exit 2 and no store
  // access.
  std::string format = "markdown";
  if (const std::string* v = args.last("--format")) format = *v;
  if (format != "markdown" && format != "csv" && format != "json")
    return refuse("--format is markdown, csv or json, not '" + format + "'", 2);
  std::string error;
  StoreHandle store = open_store(choice.location, StoreAccess::existing, &error, choice.lock_timeout_ms);
  if (!store) return refuse(error, 1);
  std::vector<StoredSeries> list;
  if (!list_series(store.get(), selection, &list, &error, false)) return refuse(error, 1);
  const std::string text = list_text(list, format);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return refuse(std::string("cannot write the list: ") + std::strerror(errno), 1);
  return 0;
}

// ---- The commands -------------------------------------------------------------------------------

struct Command {
  const char* name;
  std::vector<std::string> options;  // each takes a value
  // Called with the store choice and the parsed arguments, which include the store options given
  // before the command name.
  std::function<int(const StoreChoice& choice, const Arguments& args)> run;
  // Empty by default; in the table below only check has a flag.
  std::vector<std::string> flags = {};  // options that take no value
};

const std::vector<Command>& commands() {
  // Built once on the first call. Each command repeats --store and --lock-timeout, so they may
  // also follow its name.
  static const std::vector<Command> all = {
      {"import", {"--store", "--lock-timeout"}, command_import},
      {"export", {"--store", "--lock-timeout", "-o", "--output"}, command_export},
      {"list", {"--store", "--lock-timeout", "--host", "--since", "--tag", "--format"}, command_list},
      {"trend", {"--store", "--lock-timeout", "--host", "--since", "--tag", "--fingerprint", "--format", "--plot"},
       command_trend},
      {"check", {"--store", "--lock-timeout", "--host", "--since", "--tag", "--fingerprint", "--baseline", "--threshold"},
       command_check, {"--fail-on-regression"}},
      {"report", {"--store", "--lock-timeout", "--host", "--since", "--tag", "--fingerprint", "-o", "--output"},
       command_report},
  };
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 1 && argv[0][0] != '\0') Name = argv[0];
  install_interrupt_handlers(Name);
  std::vector<std::string> args(argv + 1, argv + argc);
  // --help, -h and --version are honoured anywhere before a "--", ahead of any other parsing;
  // after "--" they are plain words.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::fputs(Usage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (a == "--version") {
      std::printf("results (Quorvane): store schema version %d; reads result records of every format version\n",
                  store_schema_version());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  // The options before the command (the store's), then the command's own, which may repeat them.
  size_t at = 0;
  // Counts the leading options: "--store" or "--lock-timeout" without '=' also skips its value.
  // Example: "--store a.sqlite --lock-timeout=5 list" stops at index 3, "list". Any other leading
  // dash argument counts one and is refused by split_arguments, which knows only these two
  // options.
  while (at < args.size() && !args[at].empty() && args[at][0] == '-' && args[at] != "--") {
    const std::string& a = args[at];
    const bool takes_value = a.rfind("--store", 0) == 0 || a.rfind("--lock-timeout", 0) == 0;
    at += a.find('=') == std::string::npos && takes_value ? 2 : 1;
  }
  Arguments before;
  std::string error;
  // `at` passes the end when "--store" is the last argument; std::min keeps the slice in range,
  // and split_arguments then says that --store needs a value.
  if (!split_arguments(std::vector<std::string>(args.begin(), args.begin() + static_cast<long>(std::min(at, args.size()))),
                       {"--store", "--lock-timeout"}, &before, &error))
    return refuse(error + " (results --help lists the options)", 2);
  // Only a lone "-" can become a word among the leading arguments; that, or nothing left after
  // them, means no command.
  if (!before.words.empty() || at >= args.size()) return refuse("no command (results --help lists them)", 2);
  const std::string name = args[at];
  for (const Command& command : commands()) {
    if (name != command.name) continue;
    // Starts from a copy of the leading options, so --store given both before and after the
    // command counts, and last() makes the later one win.
    Arguments parsed = before;
    if (!split_arguments(std::vector<std::string>(args.begin() + static_cast<long>(at) + 1, args.end()),
                         command.options, &parsed, &error, command.flags))
      return refuse(error, 2);
    StoreChoice choice;
    if (const std::string* v = parsed.last("--store")) choice.location = *v;
    if (choice.location.empty()) choice.location = default_store_spec();
    if (const std::string* v = parsed.last("--lock-timeout")) {
      char* end = nullptr;
      // Seconds from 0 to 3600, fractions allowed: "2.5" becomes 2500 ms, and 3600 gives 3,600,000
      // ms, within int32_t; NaN fails the negated range test.
      const double seconds = std::strtod(v->c_str(), &end);
      if (end == v->c_str() || *end != '\0' || !(seconds >= 0 && seconds <= 3600))
        return refuse("--lock-timeout needs seconds from 0 to 3600, not '" + *v + "'", 2);
      choice.lock_timeout_ms = static_cast<int32_t>(seconds * 1000);
    }
    return command.run(choice, parsed);
  }
  // Reached only when the name matches no entry of commands().
  return refuse("unknown command '" + name + "' (results --help lists them)", 2);
}
