// The files the tools write for the user (the driver's record and picture, compare's chart): each
// is written whole under a temporary name beside it and renamed into place only when complete, so
// a failed or interrupted run leaves what the user had untouched; and the clean-up that an
// interruption or a lost display still gets.
//
// Where a write goes is decided from the path, one component at a time, never by resolving it to
// a text and writing there later:
// - "-" and a path that names one of the process's own descriptors (/dev/stdout, /dev/stderr,
//   /dev/fd/N, /proc/self/fd/N, or a link to one of them) are written in place, through that
//   descriptor: `--json /dev/stdout >> log` appends to the log, as the shell set it up.
// - A FIFO and a device are written in place (opened in their folder with O_NOFOLLOW). A FIFO is
//   opened only when its contents are complete, and without blocking: with no reader the write
//   waits FifoReaderWaitMs for one, then fails with the reason.
// - A link is followed one step at a time, each from its own folder. A link in a folder that
//   others may write to (sticky or world-writable, such as /tmp) that the caller does not own is
//   refused: another user's link would send the write anywhere. A link to a device or to a file in
//   another folder is followed, and the place says so (`note`), for the tool to tell the user.
// - Anything else is a file: its folder is opened once, the temporary file is made there with
//   openat(O_CREAT | O_EXCL | O_NOFOLLOW), and renamed over the name in that same folder, so a link
//   swapped in meanwhile is replaced, not followed.
//
// Threads: the main thread's, except that the clean-up registry is read by a signal handler: it
// is a fixed array of fixed buffers, written only while the signals are blocked. Any other thread
// must be started with the handled signals blocked (between block_interrupts and
// restore_interrupts), so that the handler runs on the main thread and its blocked windows hold
// for the whole process.
//
// Invariants:
// - "-" is standard output; it is never created as a file.
// - After stage_output succeeded its temporary file is registered for removal on interruption,
//   until commit_output renamed it or discard_output removed it.
// - Every `error` message is one line naming the path and the system's reason.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

// How long a complete output waits for a program to open a FIFO for reading.
constexpr int FifoReaderWaitMs = 5000;

// ---- Where a write goes ---------------------------------------------------------------------------

enum class OutputKind { file, stream, fifo, device };

struct OutputPlace {
  OutputKind kind = OutputKind::file;
  int descriptor = -1;  // stream: the process's descriptor the path names
  std::string folder;   // file, fifo, device: the folder that holds it, its links resolved
  std::string name;     // ... and the name in that folder (a followed link's target)
  bool exists = false;  // file: one is there now
  std::string note;     // "" or what the user may not expect: a link followed to a device or
                        // to another folder
};

// Where writing `path` would go, changing nothing. False with the reason for a path that cannot
// be written there: a missing folder, a folder, a socket, a closed descriptor, a link refused.
bool find_output_place(const std::string& path, OutputPlace* place, std::string* error);

// ---- Checks before anything runs ---------------------------------------------------------------

// Whether two paths name the same file: the same text once made absolute and cleaned of "." and
// "..", the same folder once symbolic links are resolved, the same existing file, or the same
// descriptor of the process ("-" and /dev/stdout).
bool same_output_path(const std::string& a, const std::string& b);

// Whether `path` can be written the way write_output does it: its folder lets a file be created
// there (a temporary one is made and removed), an existing file is writable, a descriptor is open
// for writing. Nothing is left behind and nothing is changed; a FIFO is not opened (a reader
// waiting on it would take that for the end of its data). With `note`, what find_output_place
// notes. "-" is always writable.
bool check_output_path(const std::string& path, std::string* error, std::string* note = nullptr);

// ---- Writing ------------------------------------------------------------------------------------

struct StagedOutput {
  std::string path;       // as the user gave it, for messages
  OutputPlace place;
  int folder = -1;        // all but a stream: the folder, open until committed or discarded
  std::string temporary;  // file: the complete contents wait under this name in the folder
  std::string bytes;      // stream, fifo, device: written in place by commit_output
  bool pending = false;   // something is left to commit
};

// Writes `bytes` to a temporary file beside `path` (a stream, FIFO or device keeps them for the
// commit); false with the reason when any write, sync or close fails, and then nothing is left.
bool stage_output(const std::string& path, const std::string& bytes, StagedOutput* staged,
                  std::string* error);
// Renames the staged file into place, or writes the kept bytes in place.
bool commit_output(StagedOutput* staged, std::string* error);
// Removes a staged file that is not wanted any more (another output failed).
void discard_output(StagedOutput* staged);

// Stages each file, and only when all are staged writes the in-place ones (which can still fail,
// a full device) and then renames the files: one failed write leaves every file as it was.
struct OutputBytes {
  std::string path;
  std::string bytes;
};
bool write_outputs(const std::vector<OutputBytes>& outputs, std::string* error);
// One text file, the same way.
bool write_text_file(const std::string& path, const std::string& text, std::string* error);

// ---- Interruptions ------------------------------------------------------------------------------

// Files and folders to remove and a child process to stop when the tool is interrupted (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) or loses its display. At most a few of each; the paths are copied.
// Folders are removed after the files, and only when empty.
void cleanup_add_file(const std::string& path);
void cleanup_remove_file(const std::string& path);
void cleanup_add_folder(const std::string& path);
void cleanup_remove_folder(const std::string& path);
void cleanup_set_child(pid_t pid);  // -1: none

// Installs the handlers of SIGINT, SIGTERM, SIGHUP and SIGQUIT: each stops the child, removes the
// files, writes "NAME: interrupted (SIGINT); no file was written" (and what `during` says, when
// set) on standard error, then ends the process by the same signal (without a core dump). SIGPIPE
// is caught and does nothing, so a closed pipe is an error of the write. `name` must outlive the
// process.
void install_interrupt_handlers(const char* name);
// What the interruption message adds after "interrupted (SIGINT)", e.g. " during run 2 of 5".
// Kept in a fixed buffer; set it from the main flow only.
void cleanup_set_during(const std::string& text);
// Stops the child and removes the files now (a lost display; an early error exit).
void cleanup_now();

// The handled signals blocked until restore_interrupts: around a fork and the child's
// registration (a signal in between would leave the new process running), and around a reap and
// the child's removal (one after would kill whatever process got the id next).
sigset_t block_interrupts();
void restore_interrupts(const sigset_t& previous);
// In a child just forked with them blocked, before anything else: the handlers (which would
// remove the parent's files) back to the defaults, then the mask as it was before the block.
void reset_interrupts_in_child(const sigset_t& previous);
// waitpid with the handled signals blocked; a child it reaps is no longer the registry's.
pid_t reap_child(pid_t pid, int* status, int options);
