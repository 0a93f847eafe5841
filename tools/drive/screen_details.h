// What the record says of the display the runs were on: the screen's size and depth, whether a
// window manager runs there and its name, whether a compositor runs, and what RandR tells of the
// monitors (how many are in use, the primary one's refresh rate). The only part of the record that
// talks to X.
//
// Threads: the caller's thread, on the caller's connection.
//
// Invariants: the connection's error handler is the caller's again when this returns; an X error
// met on the way (a manager's check window that is gone) is caught here and means "no manager
// announced".
#pragma once

#include <X11/Xlib.h>

#include "tools/record/record.h"

// A manager announces itself with _NET_SUPPORTING_WM_CHECK on the root window, naming a child
// window that holds the same property pointing at itself and the manager's _NET_WM_NAME. A
// property left behind by a manager that quit names a window that is gone or not its own; either
// counts as no manager by itself. A manager that announces nothing is still found: it holds the
// root's substructure redirection; its name is then the WM_CLASS of a window it made (a frame's
// maker), or "" where it gave none.
ScreenDetails read_screen_details(Display* display);
