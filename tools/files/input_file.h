// Reading the files the tools take in: a record given to compare, a report the program wrote, an
// entry of /proc or /sys.
//
// Threads: any; plain functions.
//
// Invariants: a file that cannot be read reads as "" (an absent /proc or /sys entry tells nothing).
#pragma once

#include <string>

// A file's whole contents; "" when it cannot be read.
std::string read_whole_file(const std::string& path);
