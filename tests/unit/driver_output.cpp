// The files the driver writes for the user: refused up front when they cannot be written or would
// clash, written whole or not at all, and cleaned up when the driver is interrupted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/drive/options.h"
#include "tools/files/output_file.h"
#include "tests/support/run_output.h"

namespace {

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qv_output_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    for (const std::string& f : names()) unlink((dir_ + "/" + f).c_str());
    rmdir((dir_ + "/sub").c_str());
    rmdir(dir_.c_str());
  }
  // Everything in the folder, hidden temporary files included.
  std::set<std::string> names() {
    std::set<std::string> found;
    if (DIR* d = opendir(dir_.c_str())) {
      while (const dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") found.insert(e->d_name);
      closedir(d);
    }
    return found;
  }
  std::string dir_;
};

// ---- Options that clash -------------------------------------------------------------------------

TEST_F(OutputFiles, PictureNameAndSharedPathsAreRefused) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;  // "" when accepted
  };
  const std::string a = dir_ + "/a.png";
  const std::vector<Case> cases = {
      {{"--screenshot", "x.jpg"}, "must end in .png, not 'x.jpg'"},
      {{"--screenshot", "png"}, "not 'png'"},
      {{"--screenshot", "x.png.txt"}, "not 'x.png.txt'"},
      {{"--screenshot", "x.PNG"}, ""},
      {{"--json", a, "--screenshot", a}, "name the same file '" + a + "'"},
      {{"--json", dir_ + "/./sub/../a.png", "--screenshot", a}, "name the same file"},
      {{"--json", "-", "--screenshot", "-.png"}, ""},
      {{"--json", "-"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--program", "q"});
    SCOPED_TRACE(arguments[0] + " " + arguments[1]);
    DriveOptions options;
    std::string error;
    const bool ok = parse_drive_options(arguments, &options, &error);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST_F(OutputFiles, SamePathThroughLinksAndRelativeNames) {
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/link").c_str()), 0);
  std::ofstream(dir_ + "/old") << "x";
  ASSERT_EQ(link((dir_ + "/old").c_str(), (dir_ + "/hard").c_str()), 0);
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {dir_ + "/r", dir_ + "//r", true},
      {dir_ + "/sub/../r", dir_ + "/r", true},
      {dir_ + "/link/r", dir_ + "/r", true},      // through a linked folder
      {dir_ + "/hard", dir_ + "/old", true},      // one file, two names
      {dir_ + "/r", dir_ + "/sub/r", false},
      {dir_ + "/r.json", dir_ + "/r.json.png", false},
      {"-", "-", true},
      {"-", dir_ + "/-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(same_output_path(c.a, c.b), c.same);
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_TRUE(same_output_path("r", dir_ + "/r"));
  EXPECT_TRUE(same_output_path("./r", "sub/../r"));
  ASSERT_EQ(chdir(cwd), 0);
}

// ---- The check before anything runs ---------------------------------------------------------------

TEST_F(OutputFiles, CheckLeavesNothingAndNamesTheReason) {
  std::ofstream(dir_ + "/old") << "kept";
  std::string error;
  EXPECT_TRUE(check_output_path(dir_ + "/new", &error)) << error;
  EXPECT_TRUE(check_output_path(dir_ + "/old", &error)) << error;
  EXPECT_TRUE(check_output_path("-", &error));
  EXPECT_TRUE(check_output_path("/dev/null", &error)) << "a device is written in place";
  EXPECT_EQ(names(), std::set<std::string>{"old"});
  EXPECT_EQ(read_file(dir_ + "/old"), "kept");

  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {dir_, "Is a directory"},
      {dir_ + "/missing/r.json", "No such file or directory"},
      {dir_ + "/old/r.json", "Not a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(check_output_path(c.path, &error)) << c.path;
    EXPECT_EQ(error, "cannot write '" + c.path + "': " + c.reason);
  }
  if (geteuid() != 0) {  // root writes anywhere
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    EXPECT_FALSE(check_output_path(dir_ + "/new", &error));
    EXPECT_EQ(error, "cannot write '" + dir_ + "/new': Permission denied");
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
}

// ---- Writing whole or not at all ------------------------------------------------------------------

TEST_F(OutputFiles, WritesReplaceWholeAndKeepTheMode) {
  std::string error;
  ASSERT_TRUE(write_text_file(dir_ + "/r.json", "first\n", &error)) << error;
  EXPECT_EQ(read_file(dir_ + "/r.json"), "first\n");
  ASSERT_EQ(chmod((dir_ + "/r.json").c_str(), 0640), 0);
  ASSERT_TRUE(write_text_file(dir_ + "/r.json", "second\n", &error)) << error;
  EXPECT_EQ(read_file(dir_ + "/r.json"), "second\n");
  struct stat s;
  ASSERT_EQ(stat((dir_ + "/r.json").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0640u);
  EXPECT_EQ(names(), std::set<std::string>{"r.json"}) << "a temporary file stayed";

  // Through a link the target changes and the link stays a link.
  ASSERT_EQ(symlink("r.json", (dir_ + "/link.json").c_str()), 0);
  ASSERT_TRUE(write_text_file(dir_ + "/link.json", "third\n", &error)) << error;
  ASSERT_EQ(lstat((dir_ + "/link.json").c_str(), &s), 0);
  EXPECT_TRUE(S_ISLNK(s.st_mode));
  EXPECT_EQ(read_file(dir_ + "/r.json"), "third\n");
}

TEST_F(OutputFiles, AFailedWriteLeavesEveryTargetAsItWas) {
  std::ofstream(dir_ + "/r.json") << "old record";
  std::string error;
  // The picture goes to a full device: the record, staged first, must not be put in place.
  EXPECT_FALSE(write_outputs({{dir_ + "/r.json", "new record"}, {"/dev/full", "picture"}}, &error));
  EXPECT_EQ(error, "cannot write '/dev/full': No space left on device");
  EXPECT_EQ(read_file(dir_ + "/r.json"), "old record");
  EXPECT_EQ(names(), std::set<std::string>{"r.json"}) << "a temporary file stayed";

  EXPECT_FALSE(write_text_file(dir_ + "/missing/r.json", "x", &error));
  EXPECT_EQ(error, "cannot write '" + dir_ + "/missing/r.json': No such file or directory");
}

TEST_F(OutputFiles, DashIsStandardOutput) {
  const std::string captured = dir_ + "/captured";
  const int saved = dup(STDOUT_FILENO);
  const int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  dup2(fd, STDOUT_FILENO);
  close(fd);
  std::string error;
  const bool ok = write_text_file("-", "{}\n", &error);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(read_file(captured), "{}\n");
  EXPECT_EQ(names(), std::set<std::string>{"captured"}) << "no file named '-'";
}

// ---- Interruptions --------------------------------------------------------------------------------

// A child process registers a file and a grandchild, as the driver does for its temporary files and
// the program, and is interrupted: the file is gone, the grandchild is stopped, one line says so,
// and the child ends by the signal it got.
TEST_F(OutputFiles, AnInterruptionRemovesTheFilesAndStopsTheChild) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const std::string temporary = dir_ + "/.r.json.XXXXXX";
    const std::string err = dir_ + "/err";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(e, STDERR_FILENO);
      install_interrupt_handlers("qv_drive");
      std::ofstream(temporary) << "half";
      cleanup_add_file(temporary);
      cleanup_set_during(" during run 2 of 5");
      const pid_t program = fork();
      if (program == 0) {
        for (;;) pause();
      }
      cleanup_set_child(program);
      const ssize_t wrote = write(ready[1], &program, sizeof program);
      (void)wrote;
      for (;;) pause();
    }
    close(ready[1]);
    pid_t program = -1;
    ASSERT_EQ(read(ready[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
    close(ready[0]);
    kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
    EXPECT_EQ(access(temporary.c_str(), F_OK), -1) << "the temporary file stayed";
    const std::string name = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_EQ(read_file(err), "qv_drive: interrupted (" + name + ") during run 2 of 5; no file was written\n");
    // The grandchild was killed; it is init's to reap now, so look for it to be gone or a zombie.
    bool stopped = false;
    for (int i = 0; i < 500 && !stopped; ++i) {
      const std::string stat = read_file("/proc/" + std::to_string(program) + "/stat");
      stopped = stat.empty() || stat.find(") Z") != std::string::npos;
      if (!stopped) usleep(10000);
    }
    EXPECT_TRUE(stopped) << "the program was left running";
    if (!stopped) kill(program, SIGKILL);
    unlink(err.c_str());
  }
}

// A reader that went away is an error of the write, not the tool's death; and the programs the
// tool starts get SIGPIPE as usual, not ignored.
TEST_F(OutputFiles, ABrokenPipeIsAWriteError) {
  const std::string status_file = dir_ + "/status";
  const pid_t pid = fork();
  if (pid == 0) {
    install_interrupt_handlers("qv_drive");
    int fds[2];
    if (pipe(fds) != 0) _exit(10);
    close(fds[0]);
    if (write(fds[1], "x", 1) != -1 || errno != EPIPE) _exit(11);
    const int out = open(status_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    execl("/bin/grep", "grep", "^SigIgn", "/proc/self/status", static_cast<char*>(nullptr));
    _exit(12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string line = read_file(status_file);  // "SigIgn:\t0000000000001000\n"
  ASSERT_GT(line.size(), 9u) << line;
  const unsigned long long ignored = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << line;
}

}  // namespace
