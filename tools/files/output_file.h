// The files the tools write for the user (the driver's record and picture, compare's chart): each
// is written whole under a temporary name beside it and renamed into place only when complete, so
// a failed or interrupted run leaves what the user had untouched; and the clean-up that an
// interruption or a lost display still gets.
//
// Threads: single-threaded, except that the clean-up registry is read by a signal handler: it is
// a fixed array of fixed buffers, written only while the signal is blocked.
//
// Invariants:
// - A path given as "-" means standard output; it is never created as a file.
// - An existing target that is not a regular file (a device, a pipe) is written in place: there
//   is nothing to rename over, and /dev/stdout must stay a device.
// - After stage_output succeeded its temporary file is registered for removal on interruption,
//   until commit_output renamed it or discard_output removed it.
// - Every `error` message is one line naming the path and the system's reason.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// ---- Checks before anything runs ---------------------------------------------------------------

// Whether two paths name the same file: the same text once made absolute and cleaned of "." and
// "..", the same folder once symbolic links are resolved, or the same existing file.
bool same_output_path(const std::string& a, const std::string& b);

// Whether `path` can be written the way write_output does it: its folder lets a file be created
// there (a temporary one is made and removed), and an existing file is writable and not a folder.
// Nothing is left behind and nothing is changed. "-" is always writable.
bool check_output_path(const std::string& path, std::string* error);

// ---- Writing ------------------------------------------------------------------------------------

struct StagedOutput {
  std::string path;       // as the user gave it, for messages
  std::string target;     // where the rename goes (links resolved); "" when written in place
  std::string temporary;  // the complete contents wait here; "" once committed or discarded
};

// Writes `bytes` to a temporary file beside `path` (or straight to a device, or to standard output
// for "-"); false with the reason when any write, sync or close fails, and then nothing is left.
bool stage_output(const std::string& path, const std::string& bytes, StagedOutput* staged,
                  std::string* error);
// Renames the staged file into place.
bool commit_output(StagedOutput* staged, std::string* error);
// Removes a staged file that is not wanted any more (another output failed).
void discard_output(StagedOutput* staged);

// Stages each file, and only when all are staged renames them all: one failed write leaves every
// target as it was.
struct OutputBytes {
  std::string path;
  std::string bytes;
};
bool write_outputs(const std::vector<OutputBytes>& outputs, std::string* error);
// One text file, the same way.
bool write_text_file(const std::string& path, const std::string& text, std::string* error);

// ---- Interruptions ------------------------------------------------------------------------------

// Files to remove and a child process to stop when the tool is interrupted (SIGINT, SIGTERM,
// SIGHUP) or loses its display. At most a few of each; the paths are copied.
void cleanup_add_file(const std::string& path);
void cleanup_remove_file(const std::string& path);
void cleanup_set_child(pid_t pid);  // -1: none

// Installs the handlers of SIGINT, SIGTERM and SIGHUP: each stops the child, removes the files,
// writes "NAME: interrupted (SIGINT); nothing was written" (and what `during` says, when set) on
// standard error, then ends the process by the same signal. SIGPIPE is caught and does nothing, so
// a closed pipe is an error of the write. `name` must outlive the process.
void install_interrupt_handlers(const char* name);
// What the interruption message adds after "interrupted (SIGINT)", e.g. " during run 2 of 5".
// Kept in a fixed buffer; set it from the main flow only.
void cleanup_set_during(const std::string& text);
// Stops the child and removes the files now (a lost display; an early error exit).
void cleanup_now();
