// The driver's temporary folder: what the program reports back to the driver (its OpenGL context)
// goes through a file there. The folder is named after the driver's process, so that what a
// driver killed outright (SIGKILL, which no handler sees) left behind is found and removed by the
// next driver, or by the end of the private X server it ran on (tools/private_x.sh).
//
// Threads: single-threaded; plain functions.
//
// Invariants:
// - A driver's folder is PARENT/qv_drive.PID.START, mode 0700: PID is the driver's process id and
//   START its start time in clock ticks since boot, which together name one process even after the
//   id is reused.
// - The sweep removes only folders of that name that belong to the user running it, are not
//   links, and whose process is gone; inside them, only what is not a folder.
#pragma once

#include <sys/types.h>

#include <string>

constexpr const char* DriverFolderPrefix = "qv_drive.";

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/PID/stat); -1 when
// there is no such process.
long long process_start_ticks(pid_t pid);

// Makes this process's folder in `parent` and returns its path; "" with the reason when the
// parent refuses.
std::string make_driver_folder(const std::string& parent, std::string* error);

// Removes what drivers that are gone left in `parent`; returns how many folders went.
int sweep_driver_folders(const std::string& parent);

// The folder for the driver's temporary files: $TMPDIR, or /tmp when it is unset or empty.
std::string temporary_parent();
