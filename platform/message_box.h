// The modal message box on X11, drawn with plain Xlib.
//
// Layer 1 of 8 (platform/): includes nothing of the runtime.
//
// Each box opens its own Display connection and closes it before returning, so it can be shown
// from any thread and never touches the program window's connection or its event loop; only the
// calling thread blocks. The box is a small fixed-size dialog: the text lines (split at '\n'),
// then one row of buttons (OK, or Yes and No). It takes the input focus itself when it is mapped,
// so it works without a window manager.
//
// Answers: y -> Yes, n -> No, Return or space -> the focused button, Tab -> focus the next
// button, Escape -> No (OK in an OK box), a click on a button -> that button, the window
// manager's close request -> No (OK in an OK box). With no display, or when the window cannot be
// made, the answer is BoxCannotShow at once.
//
// The caption is stored as WM_NAME (STRING) and as _NET_WM_NAME (UTF8_STRING), so tools and tests
// find the box by its caption either way. Text is UTF-8.
#pragma once

#include <cstdint>

// Message-box styles and answers (show_message).
enum : uint32_t {
  BoxOk = 0x0,
  BoxYesNo = 0x4,
  BoxSystemModal = 0x1000,
};
enum : int32_t {
  BoxAnswerOk = 1,
  BoxAnswerYes = 6,
  BoxAnswerNo = 7,
  BoxCannotShow = 0,   // no display, or the box could not be made
};

// style: BoxOk or BoxYesNo, optionally with BoxSystemModal.
// owner: the X window the box is transient for, 0 for none.
// Yields BoxAnswerOk, BoxAnswerYes, BoxAnswerNo or BoxCannotShow.
int32_t x11_message_box(const char* text, const char* caption, uint32_t style,
                        unsigned long owner);
