// The files the driver writes for the user: refused up front when they cannot be written or would
// clash, written whole or not at all, and cleaned up when the driver is interrupted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/drive/options.h"
#include "tools/files/output_file.h"
#include "tools/noise/copies.h"
#include "tests/support/run_output.h"
#include "tests/support/test_folder.h"

namespace {

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_folder("qv_output_test");
    ASSERT_NE(dir_, "");
  }
  void TearDown() override { remove_test_folder(dir_); }
  // Everything in the folder, hidden temporary files included.
  std::set<std::string> names() { return folder_entries(dir_); }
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

// ---- Streams, FIFOs and links --------------------------------------------------------------------

// A path that names one of the process's descriptors is written through it: a log the shell opened
// for appending gets the record after what it held, and is never replaced.
TEST_F(OutputFiles, StreamsAreWrittenThroughTheirDescriptor) {
  ASSERT_EQ(symlink("/dev/stdout", (dir_ + "/to_stdout.json").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/fd/57", (dir_ + "/to_fd.json").c_str()), 0);
  ASSERT_EQ(symlink("/dev/fd", (dir_ + "/fds").c_str()), 0);
  struct Case {
    std::string path;
    int descriptor;
  };
  const Case cases[] = {
      {"-", 1},
      {"/dev/stdout", 1},
      {"/dev/fd/1", 1},
      {"/proc/self/fd/1", 1},
      {dir_ + "/to_stdout.json", 1},
      {"/dev/stderr", 2},
      {"/dev/fd/2", 2},
      {"/dev/fd/57", 57},
      {"/proc/self/fd/57", 57},
      {"/proc/" + std::to_string(getpid()) + "/fd/57", 57},
      {dir_ + "/to_fd.json", 57},
      {dir_ + "/fds/57", 57},
  };
  const std::string log = dir_ + "/runs.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::ofstream(log) << "Result:  1.5\n";
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const int saved = dup(c.descriptor);
    dup2(fd, c.descriptor);
    close(fd);
    std::string error, note;
    const bool checked = check_output_path(c.path, &error, &note);
    const bool wrote = checked && write_outputs({{c.path, "{\"record\": 1}\n"}}, &error);
    if (saved >= 0) {
      dup2(saved, c.descriptor);
      close(saved);
    } else {
      close(c.descriptor);
    }
    EXPECT_TRUE(checked) << error;
    EXPECT_TRUE(wrote) << error;
    EXPECT_EQ(note, "");
    EXPECT_EQ(read_file(log), "Result:  1.5\n{\"record\": 1}\n");
    EXPECT_EQ(names(), std::set<std::string>({"runs.log", "to_stdout.json", "to_fd.json", "fds"}))
        << "a temporary file stayed, or a file was made";
  }

  // A descriptor that is not open, or open only for reading, is refused before anything runs.
  close(58);
  const int read_only = open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  for (const std::string& path : {std::string("/dev/fd/58"), "/proc/self/fd/" + std::to_string(read_only)}) {
    std::string error;
    EXPECT_FALSE(check_output_path(path, &error)) << path;
    EXPECT_EQ(error, "cannot write '" + path + "': Bad file descriptor");
  }
  close(read_only);

  struct Same {
    std::string a, b;
    bool same;
  };
  const Same pairs[] = {
      {"-", "/dev/stdout", true},
      {"/dev/fd/1", "/proc/self/fd/1", true},
      {dir_ + "/to_stdout.json", "-", true},
      {"/dev/stdout", "/dev/stderr", false},
      {"-", dir_ + "/runs.log", false},
  };
  for (const Same& p : pairs) EXPECT_EQ(same_output_path(p.a, p.b), p.same) << p.a << " vs " << p.b;
}

// A FIFO is written in place once a program reads it; with none, the write gives up with the reason
// instead of waiting for ever.
TEST_F(OutputFiles, AFifoIsWrittenInPlaceAndNeverBlocksForEver) {
  const std::string fifo = dir_ + "/record.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string error;
  EXPECT_TRUE(check_output_path(fifo, &error)) << error;

  // A reader that is there: it gets the whole record, then the end of its input.
  const std::string got = dir_ + "/got";
  const pid_t reader = fork();
  if (reader == 0) {
    const int in = open(fifo.c_str(), O_RDONLY);
    std::ofstream out(got);
    char buffer[256];
    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) out.write(buffer, n);
    out.close();
    _exit(0);
  }
  EXPECT_TRUE(write_outputs({{fifo, "{\"record\": 2}\n"}}, &error)) << error;
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_EQ(read_file(got), "{\"record\": 2}\n");

  // No reader: in a child, so that a write that blocks fails the test instead of hanging it.
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t writer = fork();
  if (writer == 0) {
    std::string message;
    const bool ok = write_outputs({{fifo, "{}\n"}}, &message);
    message = (ok ? "written" : message);
    const ssize_t ignored = write(result[1], message.data(), message.size());
    (void)ignored;
    _exit(0);
  }
  close(result[1]);
  pollfd p{result[0], POLLIN, 0};
  const bool answered = poll(&p, 1, FifoReaderWaitMs + 10000) == 1;
  std::string message(512, '\0');
  message.resize(answered ? static_cast<size_t>(std::max<ssize_t>(0, read(result[0], message.data(), message.size()))) : 0);
  close(result[0]);
  if (!answered) kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  ASSERT_TRUE(answered) << "the write blocked on a FIFO nobody reads";
  EXPECT_EQ(message, "cannot write '" + fifo + "': no program opened the FIFO for reading within " +
                         std::to_string(FifoReaderWaitMs / 1000) + " s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(FifoReaderWaitMs))
      << "a reader that comes a little late is given time";
  struct stat s;
  ASSERT_EQ(lstat(fifo.c_str(), &s), 0);
  EXPECT_TRUE(S_ISFIFO(s.st_mode)) << "the FIFO was replaced";
}

// Links: followed one step at a time from their own folder; another user's link in a folder that
// anyone can write to is refused; a link to a device or to another folder is followed and noted.
TEST_F(OutputFiles, LinksAreFollowedOnlyWhereThatIsSafeAndSaid) {
  const std::string shared = dir_ + "/shared", other = dir_ + "/other";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // as /tmp
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  std::ofstream(other + "/victim") << "kept";
  std::ofstream(dir_ + "/mine.json") << "old";
  const uid_t someone = geteuid() + 4242;
  const auto link_as = [&](const std::string& target, const std::string& link, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    if (owner != geteuid()) {
      ASSERT_EQ(lchown(link.c_str(), owner, static_cast<gid_t>(-1)), 0) << link;
    }
  };
  const bool root = geteuid() == 0;  // only root can give a link to someone else
  if (root) {
    link_as(other + "/victim", shared + "/theirs.json", someone);
    link_as("/dev/null", shared + "/theirs_null.png", someone);
    link_as(dir_ + "/mine.json", other + "/theirs_private.json", someone);  // not a shared folder
  }
  link_as(other + "/victim", shared + "/own.json", geteuid());
  link_as("/dev/null", dir_ + "/null.png", geteuid());
  link_as("mine.json", dir_ + "/near.json", geteuid());
  link_as("new.json", dir_ + "/dangling.json", geteuid());
  link_as("loop_b", dir_ + "/loop_a", geteuid());
  link_as("loop_a", dir_ + "/loop_b", geteuid());

  struct Case {
    std::string path;
    bool needs_root;
    std::string error;  // "" when accepted
    std::string note;
    std::string written;  // where the bytes land when accepted; refused: what must stay as it was
  };
  const std::string refused = "' is a link of another user (uid " + std::to_string(someone) +
                              ") in a folder that others can write to";
  const std::vector<Case> cases = {
      {shared + "/theirs.json", true, "refusing to write '" + shared + "/theirs.json': '" + shared + "/theirs.json" + refused, "", other + "/victim"},
      {shared + "/theirs_null.png", true, "refusing to write '" + shared + "/theirs_null.png': '" + shared + "/theirs_null.png" + refused, "", ""},
      {other + "/theirs_private.json", true, "", "'" + other + "/theirs_private.json' is a link to '" + dir_ + "/mine.json', in another folder", dir_ + "/mine.json"},
      {shared + "/own.json", false, "", "'" + shared + "/own.json' is a link to '" + other + "/victim', in another folder", other + "/victim"},
      {dir_ + "/null.png", false, "", "'" + dir_ + "/null.png' is a link to the device '/dev/null'", ""},
      {dir_ + "/near.json", false, "", "", dir_ + "/mine.json"},
      {dir_ + "/dangling.json", false, "", "", dir_ + "/new.json"},
      {dir_ + "/loop_a", false, "cannot write '" + dir_ + "/loop_a': Too many levels of symbolic links", "", ""},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.path);
    std::string error, note;
    const bool checked = check_output_path(c.path, &error, &note);
    if (!c.error.empty()) {
      EXPECT_FALSE(checked);
      EXPECT_EQ(error, c.error);
      EXPECT_FALSE(write_outputs({{c.path, "new"}}, &error)) << "refused at the write too";
      if (!c.written.empty()) {
        EXPECT_EQ(read_file(c.written), "kept");
      }
      continue;
    }
    EXPECT_TRUE(checked) << error;
    EXPECT_EQ(note, c.note);
    ASSERT_TRUE(write_outputs({{c.path, "new " + c.path}}, &error)) << error;
    struct stat s;
    ASSERT_EQ(lstat(c.path.c_str(), &s), 0);
    EXPECT_TRUE(S_ISLNK(s.st_mode)) << "the link stays a link";
    if (!c.written.empty()) {
      EXPECT_EQ(read_file(c.written), "new " + c.path);
    }
  }
  EXPECT_EQ(names(), std::set<std::string>({"shared", "other", "mine.json", "new.json", "null.png", "near.json",
                                            "dangling.json", "loop_a", "loop_b"}))
      << "a temporary file stayed";
}

// ---- Interruptions --------------------------------------------------------------------------------

// A child process registers a file and a grandchild, as the driver does for its temporary files and
// the program, and is interrupted: the file is gone, the grandchild is stopped, one line says so,
// and the child ends by the signal it got.
TEST_F(OutputFiles, AnInterruptionRemovesTheFilesAndStopsTheChild) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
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
    const std::string name = signal_number == SIGINT    ? "SIGINT"
                             : signal_number == SIGTERM ? "SIGTERM"
                             : signal_number == SIGHUP  ? "SIGHUP"
                                                        : "SIGQUIT";
    EXPECT_FALSE(WCOREDUMP(status)) << "a core file left behind";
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

// The bits of a signal mask line of /proc/PID/status ("SigCgt:\t0000000000004002").
unsigned long long status_mask(const std::string& status, const std::string& key) {
  const size_t at = status.find(key + ":\t");
  return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

// A child forked by the tool, before it execs, has neither the tool's handlers (which would remove
// the tool's files) nor its blocked signals.
TEST_F(OutputFiles, AChildHasTheDefaultHandlersAndTheMaskItHadBefore) {
  const std::string tool_status = dir_ + "/tool", child_status = dir_ + "/child";
  const pid_t tool = fork();
  if (tool == 0) {
    install_interrupt_handlers("qv_drive");
    const sigset_t previous = block_interrupts();
    std::ofstream(tool_status) << read_file("/proc/self/status");
    const pid_t child = fork();
    if (child == 0) {
      reset_interrupts_in_child(previous);
      std::ofstream(child_status) << read_file("/proc/self/status");
      _exit(0);
    }
    restore_interrupts(previous);
    int status = 0;
    _exit(reap_child(child, &status, 0) == child ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tool, &status, 0), tool);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string tool_text = read_file(tool_status), child_text = read_file(child_status);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal_number);
    const unsigned long long bit = 1ULL << (signal_number - 1);
    EXPECT_NE(status_mask(tool_text, "SigCgt") & bit, 0u) << "the tool handles it";
    EXPECT_NE(status_mask(tool_text, "SigBlk") & bit, 0u) << "blocked across the fork";
    EXPECT_EQ(status_mask(child_text, "SigCgt") & bit, 0u) << child_text;
    EXPECT_EQ(status_mask(child_text, "SigBlk") & bit, 0u) << child_text;
  }
  EXPECT_EQ(status_mask(child_text, "SigCgt") & (1ULL << (SIGPIPE - 1)), 0u);
}

// The driver's other thread (the watch for other copies of the program) keeps the interruption
// signals blocked, so that the handler always runs on the main thread, where the blocked windows
// around a fork and a reap are.
TEST_F(OutputFiles, TheWatcherThreadLeavesInterruptionsToTheMainThread) {
  copy_watch_start();
  std::vector<std::string> others;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != std::to_string(getpid())) others.push_back(name);
    }
    closedir(d);
  }
  std::vector<std::string> statuses;
  for (const std::string& tid : others) statuses.push_back(read_file("/proc/self/task/" + tid + "/status"));
  copy_watch_stop();
  ASSERT_FALSE(statuses.empty()) << "no watcher thread";
  for (const std::string& status : statuses) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
      EXPECT_NE(status_mask(status, "SigBlk") & (1ULL << (signal_number - 1)), 0u) << signal_number << "\n" << status;
  }
}

// Once the child is reaped its id can be given to another process at any moment: an interruption
// after the reap must not kill that one. The new process is given the same id through the
// kernel's last-id setting, which only root can write.
TEST_F(OutputFiles, AReapedChildIsForgottenBeforeItsIdComesBack) {
  if (access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) GTEST_SKIP() << "cannot choose process ids here";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t tool = fork();
  if (tool == 0) {
    close(report[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    install_interrupt_handlers("qv_drive");
    // Another process with the reaped child's id: a few tries, as other processes start too.
    pid_t victim = -1;
    for (int attempt = 0; attempt < 50 && victim < 0; ++attempt) {
      const sigset_t previous = block_interrupts();
      const pid_t child = fork();
      if (child == 0) _exit(0);
      cleanup_set_child(child);
      restore_interrupts(previous);
      int status = 0;
      if (reap_child(child, &status, 0) != child) _exit(2);
      std::ofstream(std::string("/proc/sys/kernel/ns_last_pid")) << child - 1;
      const pid_t again = fork();
      if (again == 0) {
        for (;;) pause();
      }
      if (again == child) victim = again;
      else kill(again, SIGKILL), waitpid(again, nullptr, 0);
    }
    const ssize_t wrote = write(report[1], &victim, sizeof victim);
    (void)wrote;
    if (victim < 0) _exit(3);
    raise(SIGTERM);
    _exit(4);
  }
  close(report[1]);
  pid_t victim = -1;
  ASSERT_EQ(read(report[0], &victim, sizeof victim), static_cast<ssize_t>(sizeof victim));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(tool, &status, 0), tool);
  if (victim < 0) GTEST_SKIP() << "no process got the reaped id";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The victim is init's now: alive and not a zombie, or the interruption killed it.
  const std::string stat = read_file("/proc/" + std::to_string(victim) + "/stat");
  EXPECT_FALSE(stat.empty() || stat.find(") Z") != std::string::npos) << "the recycled id was killed";
  kill(victim, SIGKILL);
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
