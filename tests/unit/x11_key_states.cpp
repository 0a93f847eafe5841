// The lock and modifier key states as the X server reports them, on the private Xvfb: the query
// the keyboard's start-up and lock-key mirroring rely on.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <vector>

#include "platform/x11.h"
#include "tests/support/xvfb.h"

namespace {

class KeyStatesTest : public XvfbTest {
 protected:
  // The server keeps lock states between tests (-noreset): bring Caps Lock and Num Lock back off.
  void SetUp() override {
    XvfbTest::SetUp();
    KeyStates s{};
    ASSERT_TRUE(query_key_states(&s));
    // A tap toggles a lock, so only the locks reported as on are tapped; tapping both regardless
    // would turn an off lock on.
    if (s.caps_lock_on) key_tap_keysym(XK_Caps_Lock);
    if (s.num_lock_on) key_tap_keysym(XK_Num_Lock);
    // The server applies the taps on its own time, so the state is polled for up to 2000 ms until
    // both locks read off.
    ASSERT_TRUE(wait_until([] {
      KeyStates now{};
      return query_key_states(&now) && !now.caps_lock_on && !now.num_lock_on;
    }, 2000));
  }
};

// Each case taps its key twice: the first tap must read as on and the second as off, which leaves
// both locks off for the next case.
TEST_F(KeyStatesTest, LockTogglesFollowTheServer) {
  struct Case {
    const char* what;
    unsigned long keysym;
    // A pointer to the member lets one loop check either lock's flag in the queried states.
    bool KeyStates::*flag;
  };
  const Case cases[] = {{"Caps Lock", XK_Caps_Lock, &KeyStates::caps_lock_on},
                        {"Num Lock", XK_Num_Lock, &KeyStates::num_lock_on}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    key_tap_keysym(c.keysym);
    EXPECT_TRUE(wait_until([&] {
      KeyStates s{};
      return query_key_states(&s) && s.*c.flag;
    }, 2000));
    key_tap_keysym(c.keysym);
    EXPECT_TRUE(wait_until([&] {
      KeyStates s{};
      return query_key_states(&s) && !(s.*c.flag);
    }, 2000));
  }
}

// The keyboard extension's light reports: every toggle comes to the main thread's pump, without a
// question asked.
std::vector<KeyStates> LightReports;

TEST_F(KeyStatesTest, LightReportsComeWithEveryToggle) {
  ASSERT_TRUE(x11_watch_lock_indicators()) << "the server has a keyboard extension";
  LightReports.clear();
  // Reports reach this callback only while x11_pump_events runs, which last_report does on every
  // poll.
  X11EventCalls.lock_indicators = [](const KeyStates& states) { LightReports.push_back(states); };
  struct Case {
    const char* what;
    unsigned long keysym;
    bool KeyStates::*flag;
  };
  const Case cases[] = {{"Caps Lock", XK_Caps_Lock, &KeyStates::caps_lock_on},
                        {"Num Lock", XK_Num_Lock, &KeyStates::num_lock_on}};
  // Only the newest report is looked at, so earlier reports for the other lock don't matter; an
  // empty list reads as not yet seen.
  auto last_report = [](bool KeyStates::*flag, bool on) {
    x11_pump_events();
    return !LightReports.empty() && LightReports.back().*flag == on;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    key_tap_keysym(c.keysym);
    EXPECT_TRUE(wait_until([&] { return last_report(c.flag, true); }, 2000));
    key_tap_keysym(c.keysym);
    EXPECT_TRUE(wait_until([&] { return last_report(c.flag, false); }, 2000));
  }
  // Cleared so that later pumping in this process does not push into LightReports.
  X11EventCalls.lock_indicators = nullptr;
}

TEST_F(KeyStatesTest, HeldModifiersAreSeenOnTheirSide) {
  struct Case {
    const char* what;
    unsigned long keysym;
    bool KeyStates::*flag;
  };
  const Case cases[] = {{"Left Shift", XK_Shift_L, &KeyStates::left_shift_down},
                        {"Right Shift", XK_Shift_R, &KeyStates::right_shift_down},
                        {"Left Ctrl", XK_Control_L, &KeyStates::left_ctrl_down},
                        {"Right Ctrl", XK_Control_R, &KeyStates::right_ctrl_down},
                        {"Left Alt", XK_Alt_L, &KeyStates::left_alt_down}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    key_press_keysym(c.keysym);
    EXPECT_TRUE(wait_until([&] {
      KeyStates s{};
      return query_key_states(&s) && s.*c.flag;
    }, 2000));
    KeyStates held{};
    ASSERT_TRUE(query_key_states(&held));
    // Each bool adds 0 or 1, so a sum of 1 means only the pressed key reads held; Left Shift held
    // with Right Ctrl also read as down would give 2. Right Alt is counted although no case
    // presses it.
    int down = held.left_shift_down + held.right_shift_down + held.left_ctrl_down +
               held.right_ctrl_down + held.left_alt_down + held.right_alt_down;
    EXPECT_EQ(down, 1) << "another modifier reads as held";
    // Released before the next case, so the next case's count sees only its own key.
    key_release_keysym(c.keysym);
    EXPECT_TRUE(wait_until([&] {
      KeyStates s{};
      return query_key_states(&s) && !(s.*c.flag);
    }, 2000));
  }
}

}  // namespace
