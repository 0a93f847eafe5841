// Counts the size requests a client makes, as the X server receives them: the RECORD extension
// on a connection of its own intercepts every ConfigureWindow request of the client that owns a
// given window, whatever a window manager then does with it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include "tests/support/xvfb.h"

namespace e2e {

struct RequestCount {
  Display* display = nullptr;   // the recording connection
  Display* control = nullptr;   // the connection that creates and ends the recording
  XRecordContext context = 0;
  int configure_requests = 0;
};

inline void count_request(XPointer closure, XRecordInterceptData* data) {
  auto* count = reinterpret_cast<RequestCount*>(closure);
  if (data->category == XRecordFromClient && data->data != nullptr && data->data[0] == X_ConfigureWindow)
    ++count->configure_requests;
  XRecordFreeData(data);
}

// Starts counting the requests of the client that owns window; false when recording is refused.
inline bool start_counting(RequestCount* count, Window window) {
  count->control = XOpenDisplay(nullptr);
  count->display = XOpenDisplay(nullptr);
  if (count->control == nullptr || count->display == nullptr) return false;
  XRecordRange* range = XRecordAllocRange();
  if (range == nullptr) return false;
  range->core_requests.first = X_ConfigureWindow;
  range->core_requests.last = X_ConfigureWindow;
  XRecordClientSpec client = window;  // any resource of the client names it
  count->context = XRecordCreateContext(count->control, 0, &client, 1, &range, 1);
  XFree(range);
  if (count->context == 0) return false;
  XSync(count->control, False);
  return XRecordEnableContextAsync(count->display, count->context, count_request,
                                   reinterpret_cast<XPointer>(count)) != 0;
}

// The requests counted so far (reads what the server has sent).
inline int counted(RequestCount* count) {
  XSync(count->control, False);
  XRecordProcessReplies(count->display);
  return count->configure_requests;
}

inline void stop_counting(RequestCount* count) {
  if (count->context != 0) {
    XRecordDisableContext(count->control, count->context);
    XRecordFreeContext(count->control, count->context);
    XSync(count->control, False);
  }
  if (count->display) XCloseDisplay(count->display);
  if (count->control) XCloseDisplay(count->control);
  *count = RequestCount{};
}

}  // namespace e2e
