// Reading the files the tools take in: a record given to compare, a report the program wrote, an
// entry of /proc or /sys.
//
// Threads: any; plain functions.
//
// Invariants:
// - read_whole_file: a file that cannot be read reads as "" (an absent /proc or /sys entry tells
//   nothing).
// - read_input_file never blocks on a FIFO or a device and never holds more than `limit` bytes.
#pragma once

#include <cstddef>
#include <string>

// A file's whole contents; "" when it cannot be read.
std::string read_whole_file(const std::string& path);

// The most a result record may hold. A run takes about 360 bytes of a record (its line, seconds and
// noise readings), so a million runs, a year of runs back to back, make about 360 MB: far below.
// A file larger than this is not a record, and reading it would only exhaust memory (parsed, a
// record takes several times its size).
constexpr size_t RecordSizeLimit = size_t{1} << 30;

// A file the user named as input, whole: it must be a regular file (not a FIFO, which would block,
// nor a device such as /dev/zero, which never ends) of at most `limit` bytes. False with one line
// "cannot read 'PATH': REASON" otherwise.
bool read_input_file(const std::string& path, size_t limit, std::string* text, std::string* error);
