// The modal message box on X11 (see message_box.h).
//
// The box never installs X error handlers (they are process-wide and would also apply to the
// program window's connection), so it only makes requests that cannot fail on a live connection:
// it works on its own window alone, and names the owner only inside its own properties.
#include "platform/message_box.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>

#include "platform/x11.h"

namespace {

// split_text drops lines past this count, and decode_line drops characters past MaxLineChars.
constexpr int MaxLines = 64;          // longer texts are cut; the log on stderr has all of it
constexpr int MaxLineChars = 200;
constexpr int Margin = 16;
constexpr int ButtonWidth = 80;
constexpr int ButtonGap = 12;
// An OK box uses one button and a Yes/No box uses two.
constexpr int MaxButtons = 2;
// These are raw RGB pixel values, used only when the default depth is at least 24.
constexpr unsigned long BackgroundColor = 0xE0E0E0;
constexpr unsigned long ButtonColor = 0xF4F4F4;

// One decoded line as XChar2b pairs: byte1 holds the high byte and byte2 the low byte of each code
// point, as XDrawString16 and XTextWidth16 take them.
struct BoxLine {
  XChar2b chars[MaxLineChars];
  int count = 0;
};

struct BoxButton {
  const char* label;
  int32_t answer;
  int x, y, width, height;
};

// All the state of one box; it lives on x11_message_box's stack, and focused indexes buttons,
// starting at the first.
struct Box {
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
  XFontStruct* font = nullptr;
  BoxLine lines[MaxLines];
  int line_count = 0;
  BoxButton buttons[MaxButtons] = {};
  int button_count = 0;
  int focused = 0;
  int width = 0, height = 0;
  unsigned long background = 0, button_background = 0, foreground = 0;
};

// Decodes one UTF-8 line into 16-bit characters. The fallback font only covers Latin-1, and
// anything outside the 16-bit plane or malformed becomes '?': a box must never fail on its text.
void decode_line(const char* begin, const char* end, bool latin1_only, BoxLine* line) {
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* stop = reinterpret_cast<const unsigned char*>(end);
  while (p < stop && line->count < MaxLineChars) {
    unsigned code = '?';
    int extra = 0;
    // The lead byte sets how many continuation bytes follow and keeps its payload bits; a byte
    // that cannot lead sets extra to -1 and yields one '?'. Example: C3 A9 gives 0x03, then (0x03
    // << 6) | 0x29 = 0xE9.
    if (*p < 0x80) code = *p;
    else if ((*p & 0xE0) == 0xC0) code = *p & 0x1F, extra = 1;
    else if ((*p & 0xF0) == 0xE0) code = *p & 0x0F, extra = 2;
    else if ((*p & 0xF8) == 0xF0) code = *p & 0x07, extra = 3;
    else extra = -1;
    ++p;
    if (extra < 0) code = '?';
    for (int i = 0; i < extra; ++i) {
      // A missing or wrong continuation byte ends the sequence as '?' without consuming that byte,
      // so the next pass reads it as a lead byte.
      if (p >= stop || (*p & 0xC0) != 0x80) {
        code = '?';
        break;
      }
      code = (code << 6) | (*p++ & 0x3F);
    }
    // Code points above 0xFFFF cannot fit in an XChar2b, and with the fallback font anything above
    // 0xFF is replaced as well.
    if (code > 0xFFFF || (latin1_only && code > 0xFF) || code == '\r' || code == '\t') code = '?';
    line->chars[line->count].byte1 = static_cast<unsigned char>(code >> 8);
    line->chars[line->count].byte2 = static_cast<unsigned char>(code & 0xFF);
    ++line->count;
  }
}

void split_text(const char* text, bool latin1_only, Box* box) {
  const char* start = text;
  for (;;) {
    const char* end = std::strchr(start, '\n');
    if (!end) end = start + std::strlen(start);
    // Each '\n' starts a line, so "" gives one empty line and a trailing newline an empty last
    // line; past MaxLines the scan still runs to the end but stores nothing.
    if (box->line_count < MaxLines) decode_line(start, end, latin1_only, &box->lines[box->line_count++]);
    if (*end == '\0') break;
    start = end + 1;
  }
}

int text_width(const Box& box, const XChar2b* chars, int count) {
  return XTextWidth16(box.font, chars, count);
}

void draw_label(Box& box, const char* label, int x, int y) {
  XDrawString(box.display, box.window, box.gc, x, y, label, static_cast<int>(std::strlen(label)));
}

// Repaints the whole window each call: text baselines at one line height apart, then each button's
// face and outline.
void draw(Box& box) {
  const int line_height = box.font->ascent + box.font->descent;
  XSetForeground(box.display, box.gc, box.foreground);
  for (int i = 0; i < box.line_count; ++i)
    XDrawString16(box.display, box.window, box.gc, Margin,
                  Margin + i * line_height + box.font->ascent, box.lines[i].chars,
                  box.lines[i].count);
  for (int i = 0; i < box.button_count; ++i) {
    const BoxButton& b = box.buttons[i];
    XSetForeground(box.display, box.gc, box.button_background);
    XFillRectangle(box.display, box.window, box.gc, b.x, b.y, b.width, b.height);
    XSetForeground(box.display, box.gc, box.foreground);
    XDrawRectangle(box.display, box.window, box.gc, b.x, b.y, b.width, b.height);
    if (i == box.focused)
      XDrawRectangle(box.display, box.window, box.gc, b.x + 2, b.y + 2, b.width - 4, b.height - 4);
    const int label_width = XTextWidth(box.font, b.label, static_cast<int>(std::strlen(b.label)));
    // Centres the label by its pixel width, and vertically by the font's line height.
    draw_label(box, b.label, b.x + (b.width - label_width) / 2,
               b.y + (b.height - line_height) / 2 + box.font->ascent);
  }
  XFlush(box.display);
}

// Example: with two buttons the row is 2 × 80 + 12 = 172 wide, so a short text gives width max(…,
// 172, 200) + 32 = 232, and the buttons start at (232 − 172) / 2 = 30.
void layout(Box& box) {
  const int line_height = box.font->ascent + box.font->descent;
  int text_w = 0;
  for (int i = 0; i < box.line_count; ++i)
    text_w = std::max(text_w, text_width(box, box.lines[i].chars, box.lines[i].count));
  const int buttons_w = box.button_count * ButtonWidth + (box.button_count - 1) * ButtonGap;
  box.width = std::max({text_w, buttons_w, 200}) + 2 * Margin;
  const int button_h = line_height + 10;
  // The button row sits one margin below the last text line; the height then adds the button
  // height and a bottom margin.
  const int buttons_y = Margin + box.line_count * line_height + Margin;
  box.height = buttons_y + button_h + Margin;
  int x = (box.width - buttons_w) / 2;
  for (int i = 0; i < box.button_count; ++i, x += ButtonWidth + ButtonGap)
    box.buttons[i] = {box.buttons[i].label, box.buttons[i].answer, x, buttons_y, ButtonWidth, button_h};
}

void set_atom_property(Box& box, const char* property, const Atom* values, int count) {
  // Format 32 takes the data as an array of longs, which is what an Atom array is in Xlib.
  XChangeProperty(box.display, box.window, XInternAtom(box.display, property, False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(values), count);
}

void describe_window(Box& box, const char* caption, uint32_t style, unsigned long owner) {
  Atom dialog = XInternAtom(box.display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  set_atom_property(box, "_NET_WM_WINDOW_TYPE", &dialog, 1);
  // Only BoxSystemModal adds the modal and above states; every box gets the dialog type.
  if (style & BoxSystemModal) {
    Atom state[2] = {XInternAtom(box.display, "_NET_WM_STATE_MODAL", False),
                     XInternAtom(box.display, "_NET_WM_STATE_ABOVE", False)};
    set_atom_property(box, "_NET_WM_STATE", state, 2);
  }
  // An owner of 0 means no transient-for hint is set.
  if (owner != 0) XSetTransientForHint(box.display, box.window, owner);

  XSizeHints* hints = XAllocSizeHints();
  if (hints) {
    // Equal minimum and maximum sizes ask for a fixed box at its laid-out size, and PPosition for
    // the centred position to be kept.
    hints->flags = PMinSize | PMaxSize | PPosition;
    hints->min_width = hints->max_width = box.width;
    hints->min_height = hints->max_height = box.height;
    XSetWMNormalHints(box.display, box.window, hints);
    XFree(hints);
  }
  XClassHint class_hint;
  char name[] = "quorvane-box", class_name[] = "Quorvane";
  class_hint.res_name = name;
  class_hint.res_class = class_name;
  XSetClassHint(box.display, box.window, &class_hint);

  // The names go last: whoever finds the box by its caption finds it fully described.
  XStoreName(box.display, box.window, caption);
  XChangeProperty(box.display, box.window, XInternAtom(box.display, "_NET_WM_NAME", False),
                  XInternAtom(box.display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(caption),
                  static_cast<int>(std::strlen(caption)));
}

// Edges count as inside, matching outlines drawn from x to x + width; -1 means no button was hit,
// and the release is then ignored.
int button_at(const Box& box, int x, int y) {
  for (int i = 0; i < box.button_count; ++i) {
    const BoxButton& b = box.buttons[i];
    if (x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + b.height) return i;
  }
  return -1;
}

}  // namespace

int32_t x11_message_box(const char* text, const char* caption, uint32_t style,
                        unsigned long owner) {
  // A null text or caption is treated as empty, so splitting and the name properties always have a
  // string.
  if (!text) text = "";
  if (!caption) caption = "";
  Box box;
  box.display = XOpenDisplay(x11_display_name());
  if (!box.display) return BoxCannotShow;
  Display* d = box.display;
  const int screen = DefaultScreen(d);

  bool latin1_only = false;
  // The fallback font switches decoding to Latin-1 only; this must be settled before split_text
  // decodes the text.
  box.font = XLoadQueryFont(d, "-misc-fixed-medium-r-normal--13-*-*-*-c-*-iso10646-1");
  if (!box.font) {
    box.font = XLoadQueryFont(d, "fixed");
    latin1_only = true;
  }
  // If neither font loads, the connection is closed and the caller gets BoxCannotShow.
  if (!box.font) {
    XCloseDisplay(d);
    return BoxCannotShow;
  }

  const bool yes_no = (style & BoxYesNo) == BoxYesNo;
  if (yes_no) {
    box.buttons[0] = {"Yes", BoxAnswerYes, 0, 0, 0, 0};
    box.buttons[1] = {"No", BoxAnswerNo, 0, 0, 0, 0};
    box.button_count = 2;
  } else {
    box.buttons[0] = {"OK", BoxAnswerOk, 0, 0, 0, 0};
    box.button_count = 1;
  }
  // Escape and the window manager's close request give this answer.
  const int32_t dismiss_answer = yes_no ? BoxAnswerNo : BoxAnswerOk;
  split_text(text, latin1_only, &box);
  // layout needs the font and the decoded lines, and the window is then made at its computed size.
  layout(box);

  // Colours as RGB values suit the usual TrueColor visuals; anything else gets black on white.
  const bool true_color = DefaultDepth(d, screen) >= 24;
  box.foreground = BlackPixel(d, screen);
  box.background = true_color ? BackgroundColor : WhitePixel(d, screen);
  box.button_background = true_color ? ButtonColor : WhitePixel(d, screen);

  // Centred on the screen, and clamped at 0 so a box larger than the screen starts at its edge.
  const int x = std::max(0, (DisplayWidth(d, screen) - box.width) / 2);
  const int y = std::max(0, (DisplayHeight(d, screen) - box.height) / 2);
  box.window = XCreateSimpleWindow(d, RootWindow(d, screen), x, y,
                                   static_cast<unsigned>(box.width),
                                   static_cast<unsigned>(box.height), 1, box.foreground,
                                   box.background);
  XSelectInput(d, box.window,
               ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask |
                   StructureNotifyMask);
  // With WM_DELETE_WINDOW registered, the window manager's close arrives as the ClientMessage
  // handled in the loop below.
  Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Atom wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  XSetWMProtocols(d, box.window, &wm_delete, 1);
  describe_window(box, caption, style, owner);
  box.gc = XCreateGC(d, box.window, 0, nullptr);
  // The GC gets its font before the window is mapped, so the first Expose already draws with it.
  XSetFont(d, box.gc, box.font->fid);
  XMapRaised(d, box.window);

  int32_t answer = 0;
  // Every answer the loop can set is non-zero, so the loop ends only on a real answer and never
  // yields BoxCannotShow.
  while (answer == 0) {
    XEvent e;
    XNextEvent(d, &e);
    switch (e.type) {
      case MapNotify: {
        // Without a window manager nobody else gives the box the keyboard. Focusing a window
        // that is not viewable is a protocol error, so look first.
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d, box.window, &attributes) &&
            attributes.map_state == IsViewable)
          XSetInputFocus(d, box.window, RevertToPointerRoot, CurrentTime);
        break;
      }
      case Expose:
        // Only the last Expose of a series repaints, since draw paints the whole window.
        if (e.xexpose.count == 0) draw(box);
        break;
      case KeyPress: {
        // Index 0 takes the unshifted keysym, so Y and y both answer Yes.
        const KeySym key = XLookupKeysym(&e.xkey, 0);
        if (yes_no && key == XK_y) answer = BoxAnswerYes;
        else if (yes_no && key == XK_n) answer = BoxAnswerNo;
        else if (key == XK_Return || key == XK_KP_Enter || key == XK_space)
          answer = box.buttons[box.focused].answer;
        else if (key == XK_Escape) answer = dismiss_answer;
        else if (key == XK_Tab || key == XK_ISO_Left_Tab) {
          // Focus wraps around: it stays on the only button of an OK box and toggles between the
          // two in a Yes/No box.
          box.focused = (box.focused + 1) % box.button_count;
          draw(box);
        }
        break;
      }
      case ButtonRelease:
        // A button acts on the left button's release over it; where the press happened is not
        // checked.
        if (e.xbutton.button == Button1) {
          const int hit = button_at(box, e.xbutton.x, e.xbutton.y);
          if (hit >= 0) answer = box.buttons[hit].answer;
        }
        break;
      case ClientMessage:
        if (e.xclient.message_type == wm_protocols &&
            static_cast<Atom>(e.xclient.data.l[0]) == wm_delete)
          answer = dismiss_answer;
        break;
      default:
        break;
    }
  }

  // The GC, window and font are freed on the box's own connection before it closes, and only then
  // is the answer returned.
  XFreeGC(d, box.gc);
  XDestroyWindow(d, box.window);
  XFreeFont(d, box.font);
  XCloseDisplay(d);
  return answer;
}
