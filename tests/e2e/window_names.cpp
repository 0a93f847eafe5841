// The window's class and UTF-8 name, without a manager and under two (openbox, awesome): set
// before the window shows and kept with the title.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/support/xvfb.h"

namespace {

using namespace e2e;

template <class Fixture>
class WindowNames : public Fixture {
 protected:
  void TearDown() override { stop(&program_); }
  Program program_;
};

using NameFixtures = ::testing::Types<XvfbTest, ManagedXvfbTest, AwesomeXvfbTest>;
class NameFixtureNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, XvfbTest>) return "NoManager";
    return std::is_same_v<T, ManagedXvfbTest> ? "Openbox" : "Awesome";
  }
};
TYPED_TEST_SUITE(WindowNames, NameFixtures, NameFixtureNames);

TYPED_TEST(WindowNames, ClassAndNameAreSetWhenTheWindowShows) {
  ASSERT_TRUE(launch(&this->program_));
  const Window w = wait_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(wait_until([&] { return viewable(w); }, StartupMs));
  EXPECT_EQ(window_names_mismatch(w, WindowName), "");
}

// The program names its window first of all, and the window is mapped with that name, not with
// the default one renamed a moment later: a manager applies its rules by name at the map.
TEST_F(XvfbTest, TheWindowIsMappedWithTheProgramsTitle) {
  // The root sees the map only without a manager; CTest runs each case in a process of its own,
  // whose shared server has none, but a whole run of this program may have started one before.
  if (screen_is_managed()) GTEST_SKIP() << "a manager runs on the shared server";
  Display* d = test_display();
  for (int launch_number = 0; launch_number < 5; ++launch_number) {
    SCOPED_TRACE("launch " + std::to_string(launch_number));
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, True);
    Program program;
    ASSERT_TRUE(launch(&program));
    std::string name_at_map;
    bool mapped = false;
    ASSERT_TRUE(wait_until([&] {
      while (!mapped && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type != MapNotify) continue;
        // The program's window by its class (set before the map), not another client's.
        XClassHint hint{};
        if (!XGetClassHint(d, event.xmap.window, &hint)) continue;
        mapped = hint.res_name != nullptr && std::string(hint.res_name) == "quorvane";
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
        char* name = nullptr;
        if (mapped && XFetchName(d, event.xmap.window, &name) && name != nullptr) name_at_map = name;
        if (name != nullptr) XFree(name);
      }
      return mapped;
    }, StartupMs));
    XSelectInput(d, DefaultRootWindow(d), NoEventMask);
    EXPECT_EQ(name_at_map, WindowName);
    stop(&program);
  }
}

}  // namespace
