// The result line the program writes on its standard output when a run ends.
//
// Threads: any; plain functions.
#pragma once

#include <string_view>

// The seconds of a result line, "Result: " then the number's text; false for any other line.
bool parse_result_line(std::string_view line, double* seconds);
