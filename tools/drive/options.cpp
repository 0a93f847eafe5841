#include "tools/drive/options.h"

#include <algorithm>
#include <cstdlib>

#include "tools/files/output_file.h"

namespace {

// A whole number from 1 up, digits only: "3", not "3x", "+3", " 3" or "0".
bool parse_run_count(const std::string& text, int32_t* runs) {
  if (text.empty() || text.size() > 9) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < 1) return false;
  *runs = static_cast<int32_t>(value);
  return true;
}

}  // namespace

bool parse_drive_options(const std::vector<std::string>& arguments, DriveOptions* options,
                         std::string* error) {
  DriveOptions parsed;
  bool program_named = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      if (!program_named) {
        *error = "program arguments after -- need --program";
        return false;
      }
      parsed.program.insert(parsed.program.end(), arguments.begin() + static_cast<long>(i) + 1,
                            arguments.end());
      break;
    }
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
    if (value.empty()) {
      *error = name + " needs a value";
      return false;
    }
    if (name == "--runs") {
      if (!parse_run_count(value, &parsed.runs)) {
        *error = "--runs needs a whole number from 1 to 999999999, not '" + value + "'";
        return false;
      }
      parsed.summary = true;
    } else if (name == "--json") {
      parsed.json_path = value;
      parsed.summary = true;
    } else if (name == "--screenshot") {
      parsed.screenshot_path = value;
      parsed.summary = true;
    } else {
      parsed.program.assign(1, value);
      program_named = true;
    }
  }
  if (parsed.program.empty()) {
    *error = "no program to run";
    return false;
  }
  // The picture is PNG data whatever its name says: a name that says otherwise would mislead.
  const std::string& picture = parsed.screenshot_path;
  if (!picture.empty() && (picture.size() < 5 || (picture.compare(picture.size() - 4, 4, ".png") != 0 &&
                                                  picture.compare(picture.size() - 4, 4, ".PNG") != 0))) {
    *error = "--screenshot writes a PNG picture: its name must end in .png, not '" + picture + "'";
    return false;
  }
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
