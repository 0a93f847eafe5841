// The process's surroundings going wrong: standard streams closed by the launcher, a result line
// that cannot be written, no OpenGL on the display, too few file descriptors. Every case ends in a
// delivered result or in one line on standard error and a non-zero exit; never a hang, never a
// signal death.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/xvfb.h"
#include "tests/support/run_output.h"

namespace {

using namespace e2e;

// What the child's descriptors 0, 1 and 2 are.
enum class Stream { Closed, Pipe, DevNull, DevFull, File };

struct Launch {
  Stream in = Stream::DevNull;
  Stream out = Stream::Pipe;
  Stream err = Stream::File;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  rlim_t descriptor_limit = 0;  // 0: as inherited
  rlim_t address_space_mb = 0;  // 0: as inherited
};

class Streams : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    char path[] = "/tmp/qv_streams_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    errors_path_ = path;
  }
  void TearDown() override {
    stop(&program_);
    std::remove(errors_path_.c_str());
  }

  // Starts quorvane_short (a short loop) with the streams as set up. With a pipe for standard
  // output the test reads it through program_.out; write_end_ keeps the pipe's write end when
  // the test is to close the read end itself.
  bool start(const Launch& setup, const char* binary = QV_SHORT_BINARY) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      auto target = [&](Stream s, int fd) {
        int opened = -1;
        switch (s) {
          case Stream::Closed: close(fd); return;
          case Stream::Pipe: dup2(fds[1], fd); return;
          case Stream::DevNull: opened = open("/dev/null", O_RDWR); break;
          case Stream::DevFull: opened = open("/dev/full", O_WRONLY); break;
          case Stream::File: opened = open(errors_path_.c_str(), O_WRONLY | O_TRUNC); break;
        }
        if (opened < 0) _exit(126);
        dup2(opened, fd);
        close(opened);
      };
      target(setup.in, STDIN_FILENO);
      target(setup.out, STDOUT_FILENO);
      target(setup.err, STDERR_FILENO);
      // Nothing of the test's own (its X connection, the pipe) may fill a closed number.
      close_range(3, ~0u, 0);
      // A test run with SIGPIPE ignored would hide a program that dies of it.
      signal(SIGPIPE, SIG_DFL);
      if (setup.descriptor_limit != 0) {
        rlimit limit{setup.descriptor_limit, setup.descriptor_limit};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (setup.address_space_mb != 0) {
        rlimit limit{setup.address_space_mb << 20, setup.address_space_mb << 20};
        setrlimit(RLIMIT_AS, &limit);
      }
      for (const std::string& setting : setup.environment) putenv(const_cast<char*>(setting.c_str()));
      putenv(const_cast<char*>("QV_LOOP_LIMIT=2000"));
      std::vector<char*> argv{const_cast<char*>(binary)};
      for (const std::string& a : setup.arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary, argv.data());
      _exit(127);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    program_.pid = pid;
    program_.out = fds[0];
    return true;
  }

  std::vector<std::string> error_lines() const { return lines_of(read_file(errors_path_)); }

  // From the title screen to the result on row 7 ("Result: " in colour 2 from column 23).
  ::testing::AssertionResult reach_result(Window w) {
    title_prompt_shown(w);
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (has_exited(&program_)) break;
      tap(w, XK_space);
      if (wait_until([&] { return text_mismatch(picture(w), 7, 23, "Result:", palette_rgb(2)).empty(); },
                     LoopStartMs + 2000))
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no result on row 7"
                                         << (program_.exited ? " (the program ended)" : "");
  }

  // From the result to the end: a key for the result's wait, the final prompt, a key for it. The
  // program must still be there at the prompt: the user decides when it ends.
  ::testing::AssertionResult finish(Window w) {
    bool prompt = false;
    for (int attempt = 0; attempt < 3 && !prompt && !has_exited(&program_); ++attempt) {
      tap(w, XK_space);
      prompt = wait_until([&] { return rows_lit(w, 25, 25); }, 3000);
    }
    if (!prompt) return ::testing::AssertionFailure() << "no final prompt";
    if (has_exited(&program_)) return ::testing::AssertionFailure() << "ended before the last key";
    for (int attempt = 0; attempt < 3; ++attempt) {
      tap(w, XK_space);
      if (wait_exit(&program_, 3000)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "still running after the last key";
  }

  Program program_;
  std::string errors_path_;
};

const std::string HandOverMarker = "(unique-tag:=/@*$+-)chain";

// ---- Standard streams closed by the launcher ----------------------------------------------------

TEST_F(Streams, ClosedStandardStreamsNeitherHangNorLoseTheResult) {
  struct Case {
    const char* what;
    Launch setup;
  };
  // A hand-over file that does not exist: its refusal is the first write to standard error.
  const std::vector<std::string> refused = {"x " + HandOverMarker + "ZQ9.tmp"};
  const Case cases[] = {
      {"standard output closed", {Stream::DevNull, Stream::Closed, Stream::File, {}, {}, 0}},
      {"standard error closed, a refused hand-over file",
       {Stream::DevNull, Stream::Pipe, Stream::Closed, refused, {}, 0}},
      {"all three closed, a refused hand-over file",
       {Stream::Closed, Stream::Closed, Stream::Closed, refused, {}, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    program_ = Program{};
    ASSERT_TRUE(start(c.setup));
    const Window w = wait_window();
    ASSERT_NE(w, 0u) << "no window";
    ASSERT_TRUE(reach_result(w));
    ASSERT_TRUE(finish(w));
    ASSERT_TRUE(WIFEXITED(program_.status)) << "ended by signal " << WTERMSIG(program_.status);
    EXPECT_EQ(exit_code(program_), 0);
    if (c.setup.out == Stream::Pipe) {
      const std::vector<std::string> lines = lines_of(program_.output);
      ASSERT_EQ(lines.size(), 1u) << program_.output;
      EXPECT_EQ(lines[0].rfind("Result:  ", 0), 0u) << lines[0];
    }
    if (c.setup.err == Stream::File) {
      EXPECT_EQ(read_file(errors_path_), "");
    }
    stop(&program_);
    ASSERT_TRUE(wait_until([] { return find_window_by_name(WindowName) == 0; }, 5000));
  }
}

// ---- A result line that cannot be written -------------------------------------------------------

TEST_F(Streams, AResultLineThatCannotBeWrittenIsSaidAndEndsWithExitCodeOne) {
  struct Case {
    const char* what;
    Stream out;
    const char* error;   // strerror's text for the failed write
  };
  const Case cases[] = {
      {"standard output on a full device", Stream::DevFull, "No space left on device"},
      {"standard output a pipe whose reader has gone", Stream::Pipe, "Broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    program_ = Program{};
    Launch setup;
    setup.out = c.out;
    ASSERT_TRUE(start(setup));
    const Window w = wait_window();
    ASSERT_NE(w, 0u) << "no window";
    if (c.out == Stream::Pipe) {
      // The reader goes before the result is written.
      close(program_.out);
      program_.out = -1;
    }
    // The result is on the screen although the line was lost, and the program waits for the user.
    ASSERT_TRUE(reach_result(w));
    ASSERT_TRUE(finish(w));
    ASSERT_TRUE(WIFEXITED(program_.status)) << "ended by signal " << WTERMSIG(program_.status);
    EXPECT_EQ(exit_code(program_), 1);
    const std::vector<std::string> lines = error_lines();
    ASSERT_EQ(lines.size(), 1u) << read_file(errors_path_);
    EXPECT_EQ(lines[0], std::string("quorvane: the result line could not be written to standard output: ") +
                            c.error);
    stop(&program_);
    ASSERT_TRUE(wait_until([] { return find_window_by_name(WindowName) == 0; }, 5000));
  }
}

// ---- Start-up refusals: one line, exit code 1, no window ------------------------------------------

class Refusals : public Streams {
 protected:
  // Runs the program to its end, watching that no window of it ever appears (on other, too: any
  // window mapped there, a message box as well); then one line on standard error, exactly want
  // (or starting with it when prefix), and nothing on standard output.
  void expect_refusal(const Launch& setup, const std::string& want, Display* other = nullptr,
                      bool prefix = false) {
    program_ = Program{};
    ASSERT_TRUE(start(setup, QV_BINARY));
    bool window_seen = false;
    const bool ended = wait_until([&] {
      window_seen = window_seen || find_window_by_name(WindowName) != 0 ||
                    (other != nullptr && mapped_windows(other) != 0);
      return has_exited(&program_);
    }, StartupMs);
    ASSERT_TRUE(ended) << "still running";
    ASSERT_TRUE(WIFEXITED(program_.status)) << "ended by signal " << WTERMSIG(program_.status);
    EXPECT_EQ(exit_code(program_), 1);
    EXPECT_FALSE(window_seen) << "a window appeared";
    const std::vector<std::string> lines = error_lines();
    ASSERT_EQ(lines.size(), 1u) << read_file(errors_path_);
    if (prefix)
      EXPECT_EQ(lines[0].rfind(want, 0), 0u) << lines[0];
    else
      EXPECT_EQ(lines[0], want);
    EXPECT_EQ(program_.output, "");
  }

  // Runs the program as set up, expecting its window and title, and stops it.
  void expect_title(const Launch& setup) {
    program_ = Program{};
    ASSERT_TRUE(start(setup, QV_BINARY));
    const Window w = wait_window();
    ASSERT_NE(w, 0u) << read_file(errors_path_);
    EXPECT_TRUE(title_prompt_shown(w));
    stop(&program_);
  }

  // How many windows are mapped on a server nothing else uses.
  static int mapped_windows(Display* display) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    int mapped = 0;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state != IsUnmapped)
        ++mapped;
    }
    if (children != nullptr) XFree(children);
    return mapped;
  }
};

TEST_F(Refusals, NoOpenGLOnTheDisplayIsOneLineBeforeAnyWindow) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  const std::string head = std::string("quorvane: the display '") + display + "' has no OpenGL rendering: ";
  const std::string no_driver =
      head + "no OpenGL driver can be loaded for direct rendering and the server refuses indirect rendering";
  struct Case {
    const char* setting;
    std::string want;
  };
  // The test server refuses indirect rendering (its default), so each setting leaves no way to draw.
  const Case cases[] = {
      {"LIBGL_ALWAYS_INDIRECT=1",
       head + "direct rendering is turned off (LIBGL_ALWAYS_INDIRECT) and the server refuses indirect rendering"},
      {"GALLIUM_DRIVER=nonexistent", no_driver},
      {"LIBGL_DRIVERS_PATH=/nonexistent", no_driver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Launch setup;
    setup.environment = {c.setting};
    expect_refusal(setup, c.want);
  }
}

TEST_F(Refusals, IndirectContextThatCannotDrawIsOneLineWithoutAnyWindow) {
  // A server that allows indirect rendering. Its indirect context is made and made current, but
  // names no version and draws nothing: the window library's GL loader would put up a modal box
  // and the window would stay black.
  const std::string shared = std::getenv("DISPLAY");
  XvfbServer iglx;
  const bool up = xvfb_start(&iglx, 10000, {"+iglx"});
  setenv("DISPLAY", shared.c_str(), 1);  // xvfb_start pointed it at the new server
  ASSERT_TRUE(up) << "no server with +iglx";
  const std::string display = ":" + std::to_string(iglx.display_number);
  Display* watch = XOpenDisplay(display.c_str());
  ASSERT_NE(watch, nullptr);
  Launch setup;
  setup.environment = {"DISPLAY=" + display, "LIBGL_ALWAYS_INDIRECT=1"};
  expect_refusal(setup,
                 "quorvane: the display '" + display + "' has no OpenGL rendering: its indirect OpenGL "
                 "context names no OpenGL version, and the window needs OpenGL 1.2 (direct rendering "
                 "is turned off by LIBGL_ALWAYS_INDIRECT)",
                 watch);
  // Direct rendering on the same server is untouched by +iglx: the program starts there.
  Launch direct;
  direct.environment = {"DISPLAY=" + display};
  program_ = Program{};
  ASSERT_TRUE(start(direct, QV_BINARY));
  EXPECT_TRUE(wait_until([&] { return mapped_windows(watch) != 0 || has_exited(&program_); }, StartupMs));
  EXPECT_FALSE(program_.exited) << read_file(errors_path_);
  stop(&program_);
  XCloseDisplay(watch);
  xvfb_stop(&iglx);
}

TEST_F(Refusals, AContextOlderThanTheRendererNeedsIsNamedAndTheOldestItTakesDraws) {
  // The software driver reports the version it is told to, and offers what that version has.
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  for (const char* version : {"1.0", "1.1"}) {
    SCOPED_TRACE(version);
    Launch setup;
    setup.environment = {std::string("MESA_GL_VERSION_OVERRIDE=") + version};
    expect_refusal(setup, std::string("quorvane: the display '") + display +
                              "' has no OpenGL rendering: its OpenGL context offers OpenGL " + version +
                              ", and the window needs OpenGL 1.2");
  }
  // 1.2, the oldest the renderer takes (whatever is newer it asks for and does without): the title
  // is drawn.
  Launch setup;
  setup.environment = {"MESA_GL_VERSION_OVERRIDE=1.2"};
  expect_title(setup);
  EXPECT_EQ(read_file(errors_path_), "");
}

TEST_F(Refusals, TooSmallAnAddressSpaceIsNamedInOneLine) {
  // One limit in each band seen with the software driver: where its libraries cannot all be
  // mapped, where they map but a context cannot be made, and where the context works but the
  // compiler or the window would run out later. Each is the limit's fault and says so.
  for (const rlim_t megabytes : {rlim_t{150}, rlim_t{220}, rlim_t{250}, rlim_t{270}}) {
    SCOPED_TRACE("limit " + std::to_string(megabytes) + " MB");
    Launch setup;
    setup.address_space_mb = megabytes;
    expect_refusal(setup,
                   "quorvane: the address space limit (ulimit -v) of " + std::to_string(megabytes) +
                       " MB is too small for the OpenGL driver",
                   nullptr, true);
  }
  // Under a limit with room to spare a missing driver is still a missing driver, not the limit.
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  Launch missing;
  missing.address_space_mb = 4096;
  missing.environment = {"GALLIUM_DRIVER=nonexistent"};
  expect_refusal(missing, std::string("quorvane: the display '") + display +
                              "' has no OpenGL rendering: no OpenGL driver can be loaded for direct "
                              "rendering and the server refuses indirect rendering");
  // A limit with room to spare is no obstacle: the title comes up.
  Launch setup;
  setup.address_space_mb = 4096;
  expect_title(setup);
}

TEST_F(Refusals, TooFewFileDescriptorsAreSaidAsSuch) {
  // How many descriptors the display's probe, the window library and the GL library open beside
  // the three streams depends on their versions, so the least limit under which the program shows
  // its title is found here: every limit below it, down to four (the streams and one for the loader
  // to open the libraries through), is refused in one line, before any window.
  constexpr rlim_t Lowest = 4, Highest = 64;
  rlim_t enough = 0;
  for (rlim_t limit = Lowest; limit <= Highest && enough == 0; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    Launch setup;
    setup.descriptor_limit = limit;
    program_ = Program{};
    ASSERT_TRUE(start(setup, QV_BINARY));
    Window w = 0;
    ASSERT_TRUE(wait_until([&] {
      w = find_window_by_name(WindowName);
      return w != 0 || has_exited(&program_);
    }, StartupMs)) << "neither a window nor an end";
    if (w != 0) {
      EXPECT_TRUE(title_prompt_shown(w)) << "a window, but no title";
      enough = limit;
      stop(&program_);
      break;
    }
    ASSERT_TRUE(WIFEXITED(program_.status)) << "ended by signal " << WTERMSIG(program_.status);
    EXPECT_EQ(exit_code(program_), 1);
    const std::vector<std::string> lines = error_lines();
    ASSERT_EQ(lines.size(), 1u) << read_file(errors_path_);
    EXPECT_EQ(lines[0], "quorvane: the process is out of file descriptors (its limit is " +
                            std::to_string(limit) + ")");
    EXPECT_EQ(program_.output, "");
  }
  ASSERT_NE(enough, 0u) << "no limit up to " << Highest << " let the program start";
  EXPECT_GT(enough, Lowest) << "no limit was low enough to be refused: the case tests nothing";
}

}  // namespace
