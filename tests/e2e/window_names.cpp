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

}  // namespace
