/* Xlib wire-to-event hooks on freeglut's connection (x11_wire.c). Kept apart from C++ because
   Xlibint.h defines min/max macros that break the C++ library headers.

   Layer 1 of 8 (platform/): includes nothing of the runtime.

   The hooks run inside Xlib's event reading, on whichever thread reads the connection (only the
   main thread here), with the display lock held and possibly re-entrantly. They make no Xlib call
   and no allocation: close requests bump a counter and call the close callback, exposures and maps
   of the window call the repaint callback (both only set flags); key and focus events go into a
   fixed ring that qv_wire_take empties on the main thread. */
#ifndef QV_PLATFORM_X11_WIRE_H
#define QV_PLATFORM_X11_WIRE_H

#include <X11/Xlib.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QvWireRecord {
  uint8_t kind;     /* 1 key down, 2 key up, 3 focus in, 4 focus out */
  uint8_t keycode;
  uint16_t state;
} QvWireRecord;

enum { QvWireRingSize = 4096 };

/* Installs the hooks on display for window; on_close runs for every WM_DELETE_WINDOW sent to it,
   on_repaint for every Expose, MapNotify and ConfigureNotify of it. */
void qv_wire_install(Display* display, Window window, void (*on_close)(void),
                     void (*on_repaint)(void));
/* Moves up to max recorded events into out, oldest first; returns how many. */
int qv_wire_take(QvWireRecord* out, int max);
unsigned long long qv_wire_close_count(void);
/* Serial number of the newest ConfigureNotify of the window (real or sent by a manager); every one
   also calls on_repaint, so a presentation follows the window system's answer to a size asked. */
unsigned long qv_wire_configure_serial(void);
unsigned long long qv_wire_dropped_count(void);

#ifdef __cplusplus
}
#endif

#endif
