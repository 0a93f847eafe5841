/* Xlib wire-to-event hooks: see x11_wire.h for what they may and may not do. */
#include "platform/x11_wire.h"

#include <X11/Xlibint.h>

typedef Bool (*WireProc)(Display*, XEvent*, xEvent*);

static Display* HookDisplay;
static Window HookWindow;
static Atom DeleteAtom;
static Atom ProtocolsAtom;
static void (*CloseCallback)(void);
static void (*RepaintCallback)(void);
static WireProc PreviousClientMessage;
static WireProc PreviousKeyPress;
static WireProc PreviousKeyRelease;
static WireProc PreviousFocusIn;
static WireProc PreviousFocusOut;
static WireProc PreviousExpose;
static WireProc PreviousMapNotify;
static WireProc PreviousConfigureNotify;

/* Written inside the hooks and read by qv_wire_take, both on the thread reading the connection;
   atomics keep it sound even if a test reads it from elsewhere. */
static QvWireRecord Ring[QvWireRingSize];
static unsigned WriteIndex;
static unsigned ReadIndex;
static unsigned long long CloseCount;
static unsigned long long DroppedCount;
static unsigned long ConfigureSerial;

static void record(uint8_t kind, unsigned keycode, unsigned state) {
  unsigned write = __atomic_load_n(&WriteIndex, __ATOMIC_RELAXED);
  unsigned read = __atomic_load_n(&ReadIndex, __ATOMIC_ACQUIRE);
  if (write - read >= QvWireRingSize) {
    /* Full: the key is lost, never the ring's older entries. */
    __atomic_add_fetch(&DroppedCount, 1, __ATOMIC_RELAXED);
    return;
  }
  QvWireRecord* slot = &Ring[write % QvWireRingSize];
  slot->kind = kind;
  slot->keycode = (uint8_t)keycode;
  slot->state = (uint16_t)state;
  __atomic_store_n(&WriteIndex, write + 1, __ATOMIC_RELEASE);
}

static Bool client_message_hook(Display* display, XEvent* event, xEvent* wire) {
  Bool keep = PreviousClientMessage(display, event, wire);
  if (keep && event->type == ClientMessage && event->xclient.format == 32 &&
      event->xclient.message_type == ProtocolsAtom && (Atom)event->xclient.data.l[0] == DeleteAtom) {
    __atomic_add_fetch(&CloseCount, 1, __ATOMIC_RELAXED);
    if (CloseCallback) CloseCallback();
    return False; /* consumed: freeglut would destroy the window */
  }
  return keep;
}

static Bool key_hook(Display* display, XEvent* event, xEvent* wire) {
  int press = (wire->u.u.type & 0x7f) == KeyPress;
  Bool keep = (press ? PreviousKeyPress : PreviousKeyRelease)(display, event, wire);
  if (keep && event->xkey.window == HookWindow)
    record(press ? 1 : 2, event->xkey.keycode, event->xkey.state);
  return keep;
}

static Bool focus_hook(Display* display, XEvent* event, xEvent* wire) {
  int in = (wire->u.u.type & 0x7f) == FocusIn;
  Bool keep = (in ? PreviousFocusIn : PreviousFocusOut)(display, event, wire);
  /* Pointer-only focus changes do not move the keyboard. */
  if (keep && event->xfocus.window == HookWindow && event->xfocus.detail != NotifyPointer)
    record(in ? 3 : 4, 0, 0);
  return keep;
}

/* The window system asks for the picture again (uncovered, mapped, restored): freeglut still gets
   the event, the callback only marks the request so the next presentation redraws. */
static Bool repaint_hook(Display* display, XEvent* event, xEvent* wire) {
  int expose = (wire->u.u.type & 0x7f) == Expose;
  Bool keep = (expose ? PreviousExpose : PreviousMapNotify)(display, event, wire);
  Window window = expose ? event->xexpose.window : event->xmap.window;
  if (keep && window == HookWindow && RepaintCallback) RepaintCallback();
  return keep;
}

/* The window's geometry as the window system reports it: a manager that refuses a size answers
   with the size the window keeps, which freeglut does not pass on (no reshape), so the serial
   tells the window its request was answered and the repaint makes the answer shown. */
static Bool configure_hook(Display* display, XEvent* event, xEvent* wire) {
  Bool keep = PreviousConfigureNotify(display, event, wire);
  if (keep && event->xconfigure.window == HookWindow) {
    unsigned long serial = event->xconfigure.serial;
    if (serial > __atomic_load_n(&ConfigureSerial, __ATOMIC_RELAXED))
      __atomic_store_n(&ConfigureSerial, serial, __ATOMIC_RELAXED);
    if (RepaintCallback) RepaintCallback();
  }
  return keep;
}

static Bool is_close_request(Display* display, XEvent* event, XPointer unused) {
  (void)display;
  (void)unused;
  return event->type == ClientMessage && event->xclient.format == 32 &&
         event->xclient.message_type == ProtocolsAtom && (Atom)event->xclient.data.l[0] == DeleteAtom;
}

void qv_wire_install(Display* display, Window window, void (*on_close)(void),
                     void (*on_repaint)(void)) {
  HookDisplay = display;
  HookWindow = window;
  CloseCallback = on_close;
  RepaintCallback = on_repaint;
  DeleteAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
  ProtocolsAtom = XInternAtom(display, "WM_PROTOCOLS", False);
  PreviousClientMessage = XESetWireToEvent(display, ClientMessage, client_message_hook);
  PreviousKeyPress = XESetWireToEvent(display, KeyPress, key_hook);
  PreviousKeyRelease = XESetWireToEvent(display, KeyRelease, key_hook);
  PreviousFocusIn = XESetWireToEvent(display, FocusIn, focus_hook);
  PreviousFocusOut = XESetWireToEvent(display, FocusOut, focus_hook);
  PreviousExpose = XESetWireToEvent(display, Expose, repaint_hook);
  PreviousMapNotify = XESetWireToEvent(display, MapNotify, repaint_hook);
  PreviousConfigureNotify = XESetWireToEvent(display, ConfigureNotify, configure_hook);
  /* Requests that arrived while the window was being made were converted before the hook existed
     and wait in Xlib's queue, where freeglut would find them: take them out now. */
  XEvent event;
  while (XCheckIfEvent(display, &event, is_close_request, NULL)) {
    __atomic_add_fetch(&CloseCount, 1, __ATOMIC_RELAXED);
    if (CloseCallback) CloseCallback();
  }
}

int qv_wire_take(QvWireRecord* out, int max) {
  int taken = 0;
  while (taken < max) {
    unsigned read = __atomic_load_n(&ReadIndex, __ATOMIC_RELAXED);
    unsigned write = __atomic_load_n(&WriteIndex, __ATOMIC_ACQUIRE);
    if (read == write) break;
    out[taken++] = Ring[read % QvWireRingSize];
    __atomic_store_n(&ReadIndex, read + 1, __ATOMIC_RELEASE);
  }
  return taken;
}

unsigned long long qv_wire_close_count(void) { return __atomic_load_n(&CloseCount, __ATOMIC_RELAXED); }
unsigned long long qv_wire_dropped_count(void) { return __atomic_load_n(&DroppedCount, __ATOMIC_RELAXED); }
unsigned long qv_wire_configure_serial(void) { return __atomic_load_n(&ConfigureSerial, __ATOMIC_RELAXED); }
