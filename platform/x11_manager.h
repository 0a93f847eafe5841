// The window manager watch and the window's geometry requests, inside the platform layer: what
// x11.cpp calls of x11_manager.cpp. The operations the layers above use are declared in x11.h.
//
// Layer 1 of 8 (platform/): includes nothing of the runtime. Main thread only.
#pragma once

#include <X11/Xlib.h>

// After the window exists: opens the watch connection, learns the manager and remembers the
// window and freeglut's connection for the geometry requests.
void x11_manager_attach(Display* glut_display, Window window);
// Reads the watch connection's events; a changed root property or a vanished check window makes
// it learn the manager again.
void x11_manager_pump();
// The watch connection's descriptor, -1 without one (for the main thread's wait).
int x11_manager_fd();
// Whether the watch connection already holds unread events.
bool x11_manager_pending();
// Whether the watch runs, and whether it sees a manager now.
bool x11_manager_watched();
bool x11_manager_seen();
// Installs the process's one X error handler (x11_init, before any connection opens).
void x11_install_error_dispatch();
