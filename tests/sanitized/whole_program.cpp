// The shortened benchmark end to end in a sanitizer build: the whole program (all its threads, the
// window library, the X hooks) through a key storm, a mouse storm, the end of the loop and a close
// request. Any report of the sanitizers fails the run: it ends the program with a code other than
// 0 and leaves its text on standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/support/xvfb.h"

namespace {

using namespace e2e;

class WholeProgram : public XvfbTest {};

TEST_F(WholeProgram, StormsAndACloseUnderTheSanitizers) {
  char errors_path[] = "/tmp/qv_sanitized_XXXXXX";
  const int errors_fd = mkstemp(errors_path);
  ASSERT_GE(errors_fd, 0);
  close(errors_fd);
  // Long enough for the storms to land inside the loop in an instrumented build, short enough to
  // reach its end soon after.
  Program program;
  ASSERT_TRUE(launch(&program, {}, QV_BINARY, {"QV_LOOP_LIMIT=100000"}, errors_path));
  const Window w = wait_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(start_benchmark(w));

  focus_window(w);
  for (int i = 0; i < 2000; ++i) key_tap_keysym(XK_a + i % 26);
  for (int i = 0; i < 5000; ++i) {
    mouse_move_in(w, i * 7 % 640, i * 3 % 400);
    if (i % 20 == 0) mouse_click(1 + i / 20 % 5);  // left, middle, right and both wheel turns
  }
  EXPECT_FALSE(has_exited(&program)) << "the storms ended the program";

  // The loop's end: the result line.
  EXPECT_TRUE(wait_until([&] { return has_exited(&program) || program.output.find('\n') != std::string::npos; },
                         BenchmarkMs));
  EXPECT_TRUE(send_close(w));
  const bool ended = wait_exit(&program, 5000);
  stop(&program);
  std::ifstream in(errors_path);
  std::stringstream errors;
  errors << in.rdbuf();
  std::remove(errors_path);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(program.status)) << "ended by signal " << WTERMSIG(program.status);
  EXPECT_EQ(exit_code(program), 0);
  EXPECT_EQ(errors.str().find("Sanitizer"), std::string::npos) << errors.str();
  EXPECT_EQ(errors.str().find("runtime error"), std::string::npos) << errors.str();
  EXPECT_EQ(program.output.rfind("Result: ", 0), 0u) << program.output;
}

}  // namespace
