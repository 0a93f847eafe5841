// Real boxes on a private X server, answered the way a user would: keys, clicks, the close button.
#include "tests/support/xvfb.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_box.h"
#include "platform/x11.h"
#include "runtime/frame/frame.h"

namespace {

// The answer is preset to this value and show_message is not expected to return it, so
// wait_for_answer can tell a box still open from one that has answered.
constexpr int32_t NoAnswerYet = -100;
// The RGB value button_centres_x compares for exact equality; only pixels of exactly this colour
// count as button fill.
constexpr uint32_t ButtonFill = 0xF4F4F4;

// How a case answers the box: synthesized key taps, a pointer click on a button found in the
// window picture, or a close request to the window.
enum class Act { Keys, ClickButton, Close };

struct BoxCase {
  const char* name;
  uint32_t style;
  Act act;
  std::vector<unsigned long> keys;  // Act::Keys
  int button;                       // Act::ClickButton: 0 left, 1 right
  // The value show_message must return for this case.
  int32_t expected;
};

// Shows a box through show_message on a thread of its own, as the program thread would.
struct OpenBox {
  // Stored by the box thread and polled by the test thread, hence atomic.
  std::atomic<int32_t> answer{NoAnswerYet};
  std::thread thread;
  // Set by wait_for_window. It stays 0 if no window appeared, and finish checks that before
  // sending a close request.
  Window window = 0;

  // caption is copied into the lambda because the thread may outlive the caller's string, but text
  // is captured as a bare pointer and must stay valid until show_message returns.
  void start(const std::string& caption, const char* text, uint32_t style) {
    thread = std::thread([this, caption, text, style] {
      answer.store(show_message(text, caption.c_str(), style));
    });
  }
  bool wait_for_window(const std::string& caption) {
    // The assignment inside the predicate keeps the last lookup in window, so a successful wait
    // leaves the box's window there.
    return wait_until([&] { return (window = find_window_by_name(caption.c_str())) != 0; }, 5000);
  }
  // The box must take the focus itself: no window manager runs here.
  bool wait_for_focus() {
    // Key taps sent before the box holds the input focus would reach another window, so key cases
    // wait for this first.
    return wait_until(
        [&] {
          Window focus = 0;
          int revert = 0;
          XGetInputFocus(test_display(), &focus, &revert);
          return focus == window;
        },
        5000);
  }
  bool wait_for_answer() {
    return wait_until([&] { return answer.load() != NoAnswerYet; }, 5000);
  }
  // Must run before the OpenBox is destroyed, because destroying a joinable std::thread calls
  // std::terminate. The close request comes first so that the join does not block on a box nobody
  // answered.
  void finish() {
    if (answer.load() == NoAnswerYet && window) send_close(window);  // never leave it hanging
    if (thread.joinable()) thread.join();
  }
};

// The buttons' top inner row, found in the picture: each button is one run of fill colour.
std::vector<int> button_centres_x(Window window, int* row) {
  RgbImage image;
  std::vector<int> centres;
  if (!read_window_pixels(window, &image)) return centres;
  // Scans rows from the top until one holds a fill pixel. That row is taken as the top edge of the
  // buttons and is the only row measured below.
  int top = -1;
  for (int y = 0; y < image.height && top < 0; ++y)
    for (int x = 0; x < image.width; ++x)
      if (image.pixel(x, y) == ButtonFill) {
        top = y;
        break;
      }
  // No fill anywhere yet, for example before the box has drawn, gives an empty result and leaves
  // *row untouched. The caller's wait_until treats that as "try again".
  if (top < 0) return centres;
  *row = top + 3;
  // The click row is three pixels below the top edge, inside the buttons. Each maximal run of fill
  // on the top row is one button, and its centre is the midpoint of the run's first and last
  // pixel: a run from x 100 to 159 gives (100 + 159) / 2 = 129. Centres come out left to right.
  for (int x = 0; x < image.width;) {
    if (image.pixel(x, top) != ButtonFill) {
      ++x;
      continue;
    }
    int start = x;
    while (x < image.width && image.pixel(x, top) == ButtonFill) ++x;
    centres.push_back((start + x - 1) / 2);
  }
  return centres;
}

// XvfbTest supplies the private X server and test_display. frame_init runs after it, before each
// test.
class MessageBoxX11 : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    frame_init();
  }
};

TEST_F(MessageBoxX11, AnswersFollowKeysClicksAndCloseRequests) {
  // The table fixes the keyboard rules. Return presses Yes, which holds the focus at first. Tab
  // moves the focus to No, and a second Tab wraps back to Yes. Escape and a close request give No
  // on a Yes/No box and OK on an OK box. Keys the box does not use, including y and n on an OK
  // box, are ignored.
  const BoxCase cases[] = {
      {"y", BoxYesNo, Act::Keys, {XK_y}, 0, BoxAnswerYes},
      {"n", BoxYesNo, Act::Keys, {XK_n}, 0, BoxAnswerNo},
      {"Escape", BoxYesNo | BoxSystemModal, Act::Keys, {XK_Escape}, 0, BoxAnswerNo},
      {"Return on Yes", BoxYesNo, Act::Keys, {XK_Return}, 0, BoxAnswerYes},
      {"Tab Return", BoxYesNo, Act::Keys, {XK_Tab, XK_Return}, 0, BoxAnswerNo},
      {"Tab Tab space", BoxYesNo, Act::Keys, {XK_Tab, XK_Tab, XK_space}, 0, BoxAnswerYes},
      {"ignored keys then n", BoxYesNo, Act::Keys, {XK_a, XK_o, XK_n}, 0, BoxAnswerNo},
      {"OK Return", BoxOk, Act::Keys, {XK_Return}, 0, BoxAnswerOk},
      {"OK Escape", BoxOk | BoxSystemModal, Act::Keys, {XK_Escape}, 0, BoxAnswerOk},
      {"OK ignores y and n", BoxOk, Act::Keys, {XK_y, XK_n, XK_Return}, 0, BoxAnswerOk},
      {"click Yes", BoxYesNo, Act::ClickButton, {}, 0, BoxAnswerYes},
      {"click No", BoxYesNo, Act::ClickButton, {}, 1, BoxAnswerNo},
      {"click OK", BoxOk, Act::ClickButton, {}, 0, BoxAnswerOk},
      {"close", BoxYesNo, Act::Close, {}, 0, BoxAnswerNo},
      {"close OK", BoxOk, Act::Close, {}, 0, BoxAnswerOk},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own caption, so find_window_by_name cannot pick up a window left over
    // from an earlier case.
    const std::string caption = std::string("Box case ") + c.name;
    OpenBox box;
    box.start(caption, "First line\nsecond line, longer than the first\n\xc3\xa9t\xc3\xa9", c.style);
    ASSERT_TRUE(box.wait_for_window(caption));
    ASSERT_TRUE(box.wait_for_focus());
    if (c.act == Act::Keys) {
      for (unsigned long key : c.keys) key_tap_keysym(key);
    } else if (c.act == Act::ClickButton) {
      int row = 0;
      std::vector<int> centres;
      // The picture is retried because the box may be mapped before it has drawn. The button count
      // must match the style: two for Yes/No, one for OK.
      ASSERT_TRUE(wait_until([&] { return !(centres = button_centres_x(box.window, &row)).empty(); }, 3000));
      ASSERT_EQ(centres.size(), (c.style & BoxYesNo) ? 2u : 1u);
      // c.button indexes the left-to-right centres, so 0 is Yes or OK and 1 is No.
      mouse_move_in(box.window, centres[c.button], row);
      mouse_click(1);
    } else {
      ASSERT_TRUE(send_close(box.window));
    }
    // EXPECT rather than ASSERT, so that finish below still ends the thread when no answer came.
    EXPECT_TRUE(box.wait_for_answer());
    // Joins the box thread before the answer is read, so the value compared is final.
    box.finish();
    EXPECT_EQ(box.answer.load(), c.expected);
    EXPECT_TRUE(wait_until([&] { return find_window_by_name(caption.c_str()) == 0; }, 3000))
        << "the box stays on screen after its answer";
  }
}

// A box shown while WindowOwner holds a window must name that window in its WM_TRANSIENT_FOR hint.
// A show_alert window must carry no such hint.
TEST_F(MessageBoxX11, OwnedBoxIsTransientForTheProgramWindowAndAlertsAreNot) {
  Display* d = test_display();
  Window program = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XMapWindow(d, program);
  // XSync makes the server create and map the window before the box can look it up.
  XSync(d, False);
  WindowOwner.store(program);

  OpenBox owned;
  owned.start("Owned box", "text", BoxYesNo);
  ASSERT_TRUE(owned.wait_for_window("Owned box"));
  ASSERT_TRUE(owned.wait_for_focus());
  Window transient_for = 0;
  EXPECT_TRUE(XGetTransientForHint(d, owned.window, &transient_for));
  EXPECT_EQ(transient_for, program);
  send_close(owned.window);
  owned.finish();

  std::atomic<bool> alert_done{false};
  // show_alert blocks until it is answered, so it runs on its own thread and alert_done tells the
  // test when it has returned.
  std::thread alert([&] {
    show_alert("Alert text");
    alert_done.store(true);
  });
  Window alert_window = 0;
  ASSERT_TRUE(wait_until([&] { return (alert_window = find_window_by_name("Alert")) != 0; }, 5000));
  transient_for = 0;
  // XGetTransientForHint returns zero when the window has no transient hint.
  EXPECT_FALSE(XGetTransientForHint(d, alert_window, &transient_for));
  send_close(alert_window);
  EXPECT_TRUE(wait_until([&] { return alert_done.load(); }, 5000));
  alert.join();
  // Clears the owner and removes the window so that later tests start with no owner.
  WindowOwner.store(0);
  XDestroyWindow(d, program);
  XSync(d, False);
}

// raise_error(5) leaves an error pending. handle_event, called on a separate thread as the program
// thread would call it, must show a box captioned with that number and block in it.
TEST_F(MessageBoxX11, ErrorReportIsARealBoxAndYesContinues) {
  raise_error(5);
  std::atomic<bool> returned{false};
  std::thread program([&] {
    handle_event(23, 0, nullptr);
    returned.store(true);
  });
  Window box = 0;
  ASSERT_TRUE(wait_until([&] { return (box = find_window_by_name("Unhandled Error #5")) != 0; }, 5000));
  EXPECT_FALSE(returned.load()) << "the program thread waits in the box";
  ASSERT_TRUE(wait_until(
      [&] {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(test_display(), &focus, &revert);
        return focus == box;
      },
      5000));
  // Answering Yes must let handle_event return with the pending error cleared and ProgramEnded
  // still 0.
  key_tap_keysym(XK_y);
  EXPECT_TRUE(wait_until([&] { return returned.load(); }, 5000));
  if (!returned.load()) {
    send_close(box);  // answers No, which parks the thread for good
    // Detached because join would block forever on the parked thread, and destroying a joinable
    // thread would call std::terminate.
    program.detach();
    return;
  }
  program.join();
  EXPECT_EQ(PendingError.load(), 0u);
  EXPECT_EQ(ProgramEnded.load(), 0);
}

TEST(MessageBoxNoDisplay, CannotShowWithoutAServer) {
  // The value is copied into restore because a later setenv or unsetenv may invalidate the pointer
  // getenv returned.
  const char* saved = std::getenv("DISPLAY");
  std::string restore = saved ? saved : "";
  setenv("DISPLAY", ":1999", 1);  // nothing listens there
  // BoxCannotShow is expected both when no server answers at DISPLAY and, below, when DISPLAY is
  // unset.
  EXPECT_EQ(x11_message_box("text", "caption", BoxYesNo, 0), BoxCannotShow);
  unsetenv("DISPLAY");
  EXPECT_EQ(x11_message_box("text", "caption", BoxOk, 0), BoxCannotShow);
  // If DISPLAY was unset at the start it stays unset, since it was removed above.
  if (saved) setenv("DISPLAY", restore.c_str(), 1);
}

}  // namespace
