/*
 * Turns the driver's command line into a DriveOptions, recognises the program's title, result and
 * prompt screens in a captured picture, parses and summarises result lines, and builds the JSON
 * record and PNG bytes. The screen checks share one set of layout constants and build up from two
 * cell-level tests, text_at and blank, to whole-screen tests. Each screen test redraws the
 * expected cells from the 8 x 16 font and the default palette and compares them pixel for pixel.
 * Each test fails a picture too small for the rows it reads. The writers hand finished bytes to
 * write_outputs, and summarise needs at least one run.
 */
#include "tools/driver.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime/screen/fonts.h"
#include "tools/output_file.h"
#include "tools/record.h"

// ================================================================================================
// Options
// ================================================================================================

namespace {

// A whole number from 1 up, digits only: "3", not "3x", "+3", " 3" or "0".
bool parse_run_count(const std::string& text, int32_t* runs) {
  // Nine digits at most keeps the value below 10^9, so it fits int32_t and strtol cannot overflow.
  // Empty text has to fail here, because all_of passes an empty range.
  if (text.empty() || text.size() > 9) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  // Only strings of zeros fail this test: "0" and "000" are refused, while "007" is taken as 7.
  if (value < 1) return false;
  *runs = static_cast<int32_t>(value);
  return true;
}

}  // namespace

bool parse_drive_options(const std::vector<std::string>& arguments, DriveOptions* options,
                         std::string* error) {
  // Everything is parsed into a local copy, so *options stays untouched when any argument is
  // refused.
  DriveOptions parsed;
  bool program_named = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A bare -- ends the options, and what follows is appended after the path given to --program.
    // For example, "--program ./qv -- -x" gives {"./qv", "-x"}.
    if (argument == "--") {
      if (!program_named) {
        *error = "program arguments after -- need --program";
        return false;
      }
      parsed.program.insert(parsed.program.end(), arguments.begin() + static_cast<long>(i) + 1,
                            arguments.end());
      break;
    }
    // The first argument that does not start with '-', an empty one included, ends option parsing
    // and becomes the program with the rest as its arguments: "--tap ./qv a" gives {"./qv", "a"}.
    // After --program, such an argument is refused instead.
    if (argument.empty() || argument[0] != '-') {
      if (program_named) {
        *error = "unexpected argument '" + argument + "' (program arguments go after --)";
        return false;
      }
      parsed.program.assign(arguments.begin() + static_cast<long>(i), arguments.end());
      break;
    }
    if (argument == "--tap") {
      parsed.tap = true;
      continue;
    }
    if (argument == "--check") {
      parsed.check_only = true;
      continue;
    }
    // The options with a value, as "--name value" or "--name=value".
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    // The name is the text before '=', so "--tap=1" gives the name "--tap" and fails here as
    // unknown.
    if (name != "--runs" && name != "--json" && name != "--screenshot" && name != "--program") {
      *error = "unknown option '" + argument + "'";
      return false;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      *error = name + " needs a value";
      return false;
    }
    // An empty value, from "--json=" or an empty next argument, is refused like a missing one.
    if (value.empty()) {
      *error = name + " needs a value";
      return false;
    }
    if (name == "--runs") {
      if (!parse_run_count(value, &parsed.runs)) {
        *error = "--runs needs a whole number from 1 to 999999999, not '" + value + "'";
        return false;
      }
      // Any of the three valued options asks for the closing summary line.
      parsed.summary = true;
    } else if (name == "--json") {
      parsed.json_path = value;
      parsed.summary = true;
    } else if (name == "--screenshot") {
      parsed.screenshot_path = value;
      parsed.summary = true;
    } else {
      // --program replaces the whole list with one path, so a later --program overrides an earlier
      // one. Its arguments can only come from --.
      parsed.program.assign(1, value);
      program_named = true;
    }
  }
  // Both ways of naming a program leave this list non-empty, so only their absence fails here.
  if (parsed.program.empty()) {
    *error = "no program to run";
    return false;
  }
  // The picture is PNG data whatever its name says: a name that says otherwise would mislead.
  const std::string& picture = parsed.screenshot_path;
  // At least one character must come before the extension, so ".png" alone is refused. Only the
  // all-lower and all-upper spellings pass: ".Png" fails.
  if (!picture.empty() && (picture.size() < 5 || (picture.compare(picture.size() - 4, 4, ".png") != 0 &&
                                                  picture.compare(picture.size() - 4, 4, ".PNG") != 0))) {
    *error = "--screenshot writes a PNG picture: its name must end in .png, not '" + picture + "'";
    return false;
  }
  // same_output_path decides whether the two names reach one file. It is asked only when both
  // outputs are requested.
  if (!picture.empty() && !parsed.json_path.empty() && same_output_path(picture, parsed.json_path)) {
    *error = "--json and --screenshot name the same file '" + picture + "'";
    return false;
  }
  *options = std::move(parsed);
  return true;
}

bool check_writable(const std::string& path, std::string* error) {
  return check_output_path(path, error);
}

// ================================================================================================
// What the program's window shows
// ================================================================================================

namespace {

// 80 columns of 8 pixels give ScreenWidth's 640, and 25 rows of 16 pixels give ScreenHeight's 400.
constexpr int32_t CellWidth = 8;
constexpr int32_t CellHeight = 16;
constexpr int32_t Columns = 80;

// The program's own texts, as it prints them (a unit test holds them to the program's constants).
constexpr std::string_view TitleLines[] = {"Quorvane 3.0", "    Video text benchmark",
                                           "Press any key to start timing"};
// Palette indexes for the title lines, matched by position to TitleLines.
constexpr int32_t TitleColours[] = {2, 3, 5};
constexpr int32_t TitleRow = 6;
constexpr int32_t TextColumn = 23;
constexpr int32_t ResultRow = 7;
constexpr int32_t ResultColour = 2;
constexpr std::string_view PromptText = "Press any key to continue";
constexpr int32_t PromptRow = 25;

uint32_t rgb_at(const Picture& picture, int32_t x, int32_t y) {
  const uint8_t* p = &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3];
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// Wider or taller pictures pass, since only the top-left corner is read. Checking rows up to 8
// needs 128 pixels of height, and rows up to 25 need 400.
bool holds_rows(const Picture& picture, int32_t last_row) {
  return picture.width >= ScreenWidth && picture.height >= last_row * CellHeight &&
         picture.rgb.size() == static_cast<size_t>(picture.width) * picture.height * 3;
}

// Every pixel of the cells from (row, column) on (1-based) as the 8 x 16 font draws `text` in the
// palette's `colour` on black.
bool text_at(const Picture& picture, int32_t row, int32_t column, std::string_view text,
             int32_t colour) {
  // Text that would run past column 80 fails before any pixel is read.
  if (column - 1 + static_cast<int32_t>(text.size()) > Columns || !holds_rows(picture, row)) return false;
  // Keeps the low 24 bits so the ink compares directly with rgb_at's 0xRRGGBB.
  const uint32_t ink = default_palette_entry(colour) & 0xFFFFFF;
  for (size_t i = 0; i < text.size(); ++i) {
    // Each glyph is 16 bytes, one per pixel row, found by the character's byte value.
    const uint8_t* glyph = &PackedGlyphs8x16[static_cast<uint8_t>(text[i]) * CellHeight];
    // For example, column 23 puts the first character's left edge at (23 - 1) * 8 = 176, and row 6
    // starts at y = (6 - 1) * 16 = 80.
    const int32_t left = (column - 1 + static_cast<int32_t>(i)) * CellWidth;
    for (int32_t y = 0; y < CellHeight; ++y)
      for (int32_t x = 0; x < CellWidth; ++x) {
        // The top bit of a glyph row is its leftmost pixel. A lit pixel must equal the ink
        // exactly, and an unlit one must be pure black.
        const bool lit = (glyph[y] & (0x80 >> x)) != 0;
        if (rgb_at(picture, left + x, (row - 1) * CellHeight + y) != (lit ? ink : 0)) return false;
      }
  }
  return true;
}

// Every pixel of a rectangle of cells (1-based, inclusive) black; an empty rectangle is blank.
bool blank(const Picture& picture, int32_t first_row, int32_t last_row, int32_t first_column,
           int32_t last_column) {
  // Reached when text ends at column 80, leaving columns 81 to 80 after it: there is nothing to
  // check, so the range counts as blank.
  if (first_row > last_row || first_column > last_column) return true;
  if (!holds_rows(picture, last_row)) return false;
  for (int32_t y = (first_row - 1) * CellHeight; y < last_row * CellHeight; ++y)
    for (int32_t x = (first_column - 1) * CellWidth; x < last_column * CellWidth; ++x)
      if (rgb_at(picture, x, y) != 0) return false;
  return true;
}

// A line of text and nothing else on its row.
bool only_text_on_row(const Picture& picture, int32_t row, int32_t column, std::string_view text,
                      int32_t colour) {
  // end is the first column after the text, for example 23 + 12 = 35 for "Quorvane 3.0".
  const int32_t end = column + static_cast<int32_t>(text.size());
  // Text that starts in column 1 leaves the left range empty, so only the cells after it are
  // checked.
  return text_at(picture, row, column, text, colour) && blank(picture, row, row, 1, column - 1) &&
         blank(picture, row, row, end, Columns);
}

// The result and prompt screens share this test. An empty line never matches, and row 8 is left
// unchecked.
bool result_above(const Picture& picture, std::string_view line) {
  return !line.empty() && blank(picture, 1, ResultRow - 1, 1, Columns) &&
         only_text_on_row(picture, ResultRow, TextColumn, line, ResultColour);
}

}  // namespace

bool shows_title(const Picture& picture) {
  // Rows 1 to 5 must be blank, then rows 6, 7 and 8 must each hold exactly one title line. Rows
  // below 8 are not read.
  if (!blank(picture, 1, TitleRow - 1, 1, Columns)) return false;
  for (int32_t i = 0; i < 3; ++i)
    if (!only_text_on_row(picture, TitleRow + i, TextColumn, TitleLines[i], TitleColours[i])) return false;
  return true;
}

bool shows_result(const Picture& picture, std::string_view line) {
  // Requiring rows 9 to 25 blank needs the full 400-pixel height. It also means a picture showing
  // the prompt on row 25 fails here, so the result and prompt tests never both match.
  return result_above(picture, line) && blank(picture, ResultRow + 2, 25, 1, Columns);
}

bool shows_prompt(const Picture& picture, std::string_view line) {
  // Row 25 is compared only over the prompt's 25 cells, and the rest of that row is not checked.
  return result_above(picture, line) && blank(picture, ResultRow + 2, PromptRow - 1, 1, Columns) &&
         text_at(picture, PromptRow, 1, PromptText, ResultColour);
}

// ================================================================================================
// Results and their summary
// ================================================================================================

bool parse_result_line(std::string_view line, double* seconds) {
  constexpr std::string_view Prefix = "Result: ";
  // The prefix must match exactly, including its single space, so "Result:1" fails.
  if (line.substr(0, Prefix.size()) != Prefix) return false;
  const std::string number(line.substr(Prefix.size()));
  const char* start = number.c_str();
  while (*start == ' ') ++start;
  // Only spaces are skipped; a line with nothing but spaces after the prefix fails.
  if (*start == '\0') return false;
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  // strtod must consume every remaining character and give a finite number. "Result: 14.2 s",
  // "Result: nan" and "Result: inf" all fail, while "Result:   14.2" gives 14.2.
  if (end == start || *end != '\0' || !std::isfinite(value)) return false;
  *seconds = value;
  return true;
}

RunSummary summarise(const std::vector<double>& seconds) {
  // Sorts a copy, so the caller's vector keeps its order.
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  RunSummary summary;
  summary.runs = static_cast<int32_t>(n);
  // Relies on the precondition of at least one value, since front and back of an empty vector are
  // undefined.
  summary.min = sorted.front();
  summary.max = sorted.back();
  // An odd count takes the middle value, so {1, 2, 9} gives 2. An even count averages the two
  // middle values, so {1, 2, 3, 9} gives 2.5.
  summary.median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  // A single run leaves cv_percent at 0 and never divides by n - 1 = 0.
  if (n > 1) {
    double mean = 0;
    for (double s : sorted) mean += s;
    mean /= static_cast<double>(n);
    double squares = 0;
    for (double s : sorted) squares += (s - mean) * (s - mean);
    // Dividing by n - 1 gives the sample deviation. For runs {1, 3}, the mean is 2, the squares
    // sum to 2, the deviation is sqrt(2) = 1.414 and cv is 70.71%.
    const double deviation = std::sqrt(squares / static_cast<double>(n - 1));
    // All runs at 0 s cannot vary; any other zero mean needs a run past midnight both ways.
    summary.cv_percent = mean != 0 ? 100.0 * deviation / std::fabs(mean) : 0.0;
  }
  return summary;
}

std::string summary_line(const RunSummary& summary) {
  // snprintf truncates rather than overrunning if the formatted text would not fit in 200 bytes.
  char text[200];
  std::snprintf(text, sizeof text, "Summary: runs=%d median=%.7g min=%.7g max=%.7g cv=%.2f%%",
                static_cast<int>(summary.runs), summary.median, summary.min, summary.max,
                summary.cv_percent);
  return text;
}

// ================================================================================================
// Where the runs happened
// ================================================================================================

namespace {

// The value of each "key: value" line (any spaces or tabs around the colon), in order, until
// `take` returns true.
template <typename Take>
void for_each_entry(std::string_view text, Take take) {
  size_t start = 0;
  while (start < text.size()) {
    // A last line without '\n' still counts, and a trailing '\r' stays in the value.
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Only the first colon splits the line, so a value may hold more colons. Lines without any
    // colon are skipped.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The key loses trailing spaces and tabs, and the value loses only leading spaces. So "model
    // name\t: X" gives key "model name" and value "X".
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // take returning true ends the walk, so a caller can stop at its first match.
    if (take(key, value)) return;
  }
}

}  // namespace

GlContextInfo parse_gl_info(std::string_view text) {
  GlContextInfo info;
  for_each_entry(text, [&](std::string_view key, std::string_view text_value) {
    const std::string value(text_value);
    // Any entry, even one with an unknown key, marks the report as known. A repeated key replaces
    // the earlier value, and atoi turns non-numeric swap_interval text into 0, not -1.
    info.known = true;
    if (key == "vendor") info.vendor = value;
    else if (key == "renderer") info.renderer = value;
    else if (key == "version") info.version = value;
    else if (key == "swap_interval") info.swap_interval = static_cast<int32_t>(std::atoi(value.c_str()));
    // Returning false keeps reading to the last line.
    return false;
  });
  return info;
}

std::string cpu_model_from(std::string_view cpuinfo) {
  std::string model;
  for_each_entry(cpuinfo, [&](std::string_view key, std::string_view value) {
    // The walk stops at the first "model name" entry, so later processors' entries are never read.
    if (key != "model name") return false;
    model = value;
    return true;
  });
  return model;
}

namespace {

// A command's standard output, without the last newline; "" when it cannot run or fails.
std::string command_output(const std::string& command) {
  // popen runs the command through the shell, which is why read_machine_info quotes the directory.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string text;
  char buffer[512];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  // A non-zero status from pclose, such as git failing outside a repository, discards whatever was
  // read.
  if (pclose(pipe) != 0) return "";
  // Only one final newline is removed, so "abc\n" gives "abc".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string read_whole_file(const std::string& path) {
  // A missing or unreadable file leaves the stream empty, so the result is "".
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

MachineInfo read_machine_info() {
  MachineInfo machine;
  machine.cpu_model = cpu_model_from(read_whole_file("/proc/cpuinfo"));
  // Counts processors online at this moment, not those configured.
  machine.cores = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  utsname name{};
  // kernel stays "" when uname fails.
  if (uname(&name) == 0) {
    machine.kernel = std::string(name.sysname) + " " + name.release + " " + name.version + " " +
                     name.machine;
  }
  // QV_COMPILER, QV_BUILD_TYPE, QV_BUILD_FLAGS and QV_SOURCE_DIR must be defined at compile time;
  // their text is copied as it is.
  machine.compiler = QV_COMPILER;
  machine.build_type = QV_BUILD_TYPE;
  machine.build_flags = QV_BUILD_FLAGS;
  // The directory goes inside single quotes for the shell, and each command discards git's error
  // output.
  const std::string git = "git -C '" + std::string(QV_SOURCE_DIR) + "' ";
  machine.commit = command_output(git + "rev-parse HEAD 2>/dev/null");
  // Only a known commit is checked for changes, and untracked files never make it dirty.
  if (!machine.commit.empty()) {
    machine.commit_dirty =
        !command_output(git + "status --porcelain --untracked-files=no 2>/dev/null").empty();
  }
  return machine;
}

std::string json_record(const std::vector<RunRecord>& runs, const RunSummary& summary,
                        const MachineInfo& machine, const GlContextInfo& gl,
                        const std::string& display, const RecordDetails* details) {
  using nlohmann::json;
  json document;
  document["runs"] = json::array();
  // Runs are numbered from 1 in the order given.
  for (size_t i = 0; i < runs.size(); ++i) {
    document["runs"].push_back(
        {{"run", i + 1}, {"seconds", runs[i].seconds}, {"line", runs[i].line}});
  }
  document["summary"] = {{"runs", summary.runs},
                         {"median", summary.median},
                         {"min", summary.min},
                         {"max", summary.max},
                         {"cv_percent", summary.cv_percent}};
  document["machine"] = {{"cpu_model", machine.cpu_model},
                         {"cores", machine.cores},
                         {"kernel", machine.kernel}};
  // An empty commit is written as JSON null rather than "".
  document["build"] = {{"compiler", machine.compiler},
                       {"build_type", machine.build_type},
                       {"flags", machine.build_flags},
                       {"commit", machine.commit.empty() ? json(nullptr) : json(machine.commit)},
                       {"commit_dirty", machine.commit_dirty}};
  // With no report, opengl is null as a whole. With one, a negative swap_interval becomes null.
  if (gl.known) {
    document["opengl"] = {
        {"vendor", gl.vendor},
        {"renderer", gl.renderer},
        {"version", gl.version},
        {"swap_interval", gl.swap_interval >= 0 ? json(gl.swap_interval) : json(nullptr)}};
  } else {
    document["opengl"] = nullptr;
  }
  document["display"] = display;
  // The details from tools/record.h are added only when a pointer is given.
  if (details != nullptr) add_record_details(&document, *details);
  // Text from the machine (a processor model, a driver's name) may hold bytes that are not UTF-8;
  // replace them rather than fail.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// ================================================================================================
// Files
// ================================================================================================

bool write_text_file(const std::string& path, const std::string& text, std::string* error) {
  return write_outputs({{path, text}}, error);
}

bool png_bytes(int32_t width, int32_t height, const std::vector<uint8_t>& rgb, std::string* bytes) {
  // Rejects a zero or negative size and any buffer that is not exactly width * height * 3 bytes;
  // 640 x 400 needs 768000.
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // This first call passes no buffer and only stores the needed size in size. The second call
  // writes into a buffer of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) return false;
  bytes->assign(size, '\0');
  if (!png_image_write_to_memory(&image, bytes->data(), &size, 0, rgb.data(), 0, nullptr)) {
    // On failure, libpng's state for the image is released before returning.
    png_image_free(&image);
    return false;
  }
  // The second call sets size to the bytes actually written, which may be fewer than the estimate.
  bytes->resize(size);
  return true;
}

bool write_png(const std::string& path, int32_t width, int32_t height,
               const std::vector<uint8_t>& rgb, std::string* error) {
  std::string bytes;
  // Mismatched or empty pixels are reported as no picture, and nothing is written.
  if (!png_bytes(width, height, rgb, &bytes)) {
    *error = "no picture to write to '" + path + "'";
    return false;
  }
  return write_outputs({{path, bytes}}, error);
}
