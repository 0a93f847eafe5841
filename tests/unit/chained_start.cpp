// The receiving side of a chained start: recognising the marker, reading the hand-over file, and
// the command line left behind. Files are made in a scratch folder that is the working directory
// for each case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/frame/frame.h"
#include "runtime/startup/startup.h"
#include "runtime/services/strings.h"

namespace {

const std::string Marker = "(unique-tag:=/@*$+-)chain";

std::string bytes_of(const StringDescriptor* s) {
  return std::string(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
}

// A hand-over file: first word, the directory's length as announced, the directory, then the rest.
std::string hand_over_bytes(uint32_t first, uint32_t announced, const std::string& directory,
                            const std::string& rest = "screen-state") {
  std::string b(8, '\0');
  std::memcpy(&b[0], &first, 4);
  std::memcpy(&b[4], &announced, 4);
  return b + directory + rest;
}

// ---- The marker ---------------------------------------------------------------------------------

TEST(ChainedStartMarker, RecognisesOnlyTheExactTail) {
  struct Case {
    const char* what;
    std::string line;
    ChainedMarker expected;
    const char* name;
  };
  const Case cases[] = {
      {"marker alone", Marker + "a1Z.tmp", ChainedMarker::Safe, "chaina1Z.tmp"},
      {"after arguments", "x y " + Marker + "007.tmp", ChainedMarker::Safe, "chain007.tmp"},
      {"31 characters", Marker.substr(1) + "abc.tmp", ChainedMarker::None, ""},
      {"not .tmp", Marker + "abc.tmq", ChainedMarker::None, ""},
      {"marker one letter off", "(unique-tag:=/@*$+-)chaiN" + std::string("abc.tmp"),
       ChainedMarker::None, ""},
      {"empty", "", ChainedMarker::None, ""},
      {"slash in the name", Marker + "a/b.tmp", ChainedMarker::Unsafe, ""},
      {"dots in the name", Marker + "../.tmp", ChainedMarker::Unsafe, ""},
      {"backslash", Marker + "a\\b.tmp", ChainedMarker::Unsafe, ""},
      {"space", Marker + "a b.tmp", ChainedMarker::Unsafe, ""},
      {"zero byte", Marker + std::string("a\0b", 3) + ".tmp", ChainedMarker::Unsafe, ""},
      {"high byte", Marker + "a\xE9" "b.tmp", ChainedMarker::Unsafe, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char name[HandOverNameLength + 1];
    EXPECT_EQ(chained_start_marker(reinterpret_cast<const uint8_t*>(c.line.data()), c.line.size(), name),
              c.expected);
    EXPECT_STREQ(name, c.name);
  }
}

TEST(ChainedStartMarker, LengthKeptDropsTheMarkerAndTheSpaceBeforeIt) {
  EXPECT_EQ(length_without_marker(32), 0u);
  EXPECT_EQ(length_without_marker(34), 1u);  // "a " + marker
  EXPECT_EQ(length_without_marker(40), 7u);
}

// ---- The file's fixed part ----------------------------------------------------------------------

TEST(ChainedStartFile, ParsesOnlyWhatTheBytesHold) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    std::string directory;
  };
  const Case cases[] = {
      {"good", hand_over_bytes(7, 4, "/tmp"), true, "/tmp"},
      {"nothing after the directory", hand_over_bytes(7, 4, "/tmp", ""), true, "/tmp"},
      {"empty file", "", false, ""},
      {"seven bytes", std::string(7, '\1'), false, ""},
      {"length beyond the file", hand_over_bytes(7, 5, "/tmp", ""), false, ""},
      {"huge length", hand_over_bytes(7, 0xFFFFFFFFu, "/tmp"), false, ""},
      {"length just below the wrap", hand_over_bytes(7, 0xFFFFFFF8u, "/tmp"), false, ""},
      {"empty directory", hand_over_bytes(7, 0, ""), false, ""},
      {"zero byte in the directory", hand_over_bytes(7, 4, std::string("/t\0p", 4)), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandOver h{};
    EXPECT_EQ(parse_hand_over(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &h), c.ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.directory), h.directory_length), c.directory);
  }
}

// ---- The whole hand-over ------------------------------------------------------------------------

class ChainedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_init();
    strings_init();
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    home_ = here;
    char pattern[] = "/tmp/qv_chain_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    ASSERT_EQ(chdir(scratch_.c_str()), 0);
    ASSERT_EQ(mkdir("target", 0700), 0);
  }
  void TearDown() override {
    if (!home_.empty()) {
      EXPECT_EQ(chdir(home_.c_str()), 0);
    }
    std::string command = "rm -rf '" + scratch_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  static void write_file(const std::string& name, const std::string& bytes) {
    FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  static bool exists(const std::string& name) {
    struct stat s;
    return lstat(name.c_str(), &s) == 0;
  }
  static void command_line(const std::string& text) {
    CommandLine = new_string(static_cast<uint32_t>(text.size()), false);
    std::memcpy(CommandLine->data, text.data(), text.size());
  }
  std::string cwd() const {
    char here[4096];
    return getcwd(here, sizeof here) ? here : "";
  }
  std::string home_, scratch_;
};

TEST_F(ChainedStart, GoodFileMovesToItsFolderAndIsDeleted) {
  write_file("chainab1.tmp", hand_over_bytes(1, static_cast<uint32_t>((scratch_ + "/target").size()),
                                             scratch_ + "/target"));
  command_line("a b " + Marker + "ab1.tmp");
  resume_chained_start();
  EXPECT_EQ(bytes_of(CommandLine), "a b");
  EXPECT_EQ(cwd(), scratch_ + "/target");
  EXPECT_FALSE(exists(scratch_ + "/chainab1.tmp"));
  EXPECT_EQ(check_string_pools(), nullptr);
}

TEST_F(ChainedStart, BadFilesAreIgnoredAndTheMarkerStillGoes) {
  struct Case {
    const char* what;
    bool present;         // a file of that name exists
    std::string file;
    bool kept;            // still there afterwards: only a well-formed file is consumed
  };
  const Case cases[] = {
      {"missing file", false, "", false},
      {"empty file", true, "", true},
      {"short file", true, std::string(5, 'x'), true},
      {"length past the end", true, hand_over_bytes(1, 1000, "/tmp"), true},
      {"directory with a zero byte", true, hand_over_bytes(1, 4, std::string("/t\0p", 4)), true},
      {"directory that does not exist", true, hand_over_bytes(1, 8, "/nowhere"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.present) write_file("chainzz9.tmp", c.file);
    command_line("x " + Marker + "zz9.tmp");
    resume_chained_start();
    EXPECT_EQ(bytes_of(CommandLine), "x");
    EXPECT_EQ(cwd(), scratch_);
    EXPECT_EQ(exists("chainzz9.tmp"), c.kept);
    std::remove("chainzz9.tmp");
  }
}

TEST_F(ChainedStart, NeverFollowsALinkOrLeavesTheFolder) {
  // A link under the hand-over name must not be read through, and its target must survive.
  write_file("target/secret", hand_over_bytes(1, 4, "/tmp"));
  ASSERT_EQ(symlink((scratch_ + "/target/secret").c_str(), "chainlnk.tmp"), 0);
  command_line(Marker + "lnk.tmp");
  resume_chained_start();
  EXPECT_EQ(bytes_of(CommandLine), "");
  EXPECT_EQ(cwd(), scratch_);
  EXPECT_TRUE(exists("target/secret"));

  // A name that would reach another folder is never opened.
  write_file("target/chain.tmp", hand_over_bytes(1, 4, "/tmp"));
  command_line(Marker + "../.tmp");
  resume_chained_start();
  EXPECT_EQ(bytes_of(CommandLine), "");
  EXPECT_EQ(cwd(), scratch_);
  EXPECT_TRUE(exists("target/chain.tmp"));
}

// Runs resume_chained_start on its own thread; false when it has not returned within five seconds.
// A FIFO would hold open() until a writer came, so a late call is released by opening the name for
// writing (which also lets the test end instead of hanging).
bool resumes_promptly(const std::string& name) {
  std::packaged_task<void()> task(resume_chained_start);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool prompt = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!prompt) {
    const int writer = open(name.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
  }
  runner.join();
  return prompt;
}

// A file the system will not open is reported with the system's own reason, not as something
// other than a file; it stays, and the program runs on.
TEST_F(ChainedStart, AFileTheSystemWillNotOpenIsReportedWithItsReason) {
  const std::string good = hand_over_bytes(1, 4, "/tmp");
  struct Case {
    const char* what;
    std::function<bool()> refuse;  // makes the system refuse the next open; false when it cannot
    const char* reason;
  };
  const Case cases[] = {
      // Root reads any file: the case needs another user.
      {"no read permission", [] { return geteuid() != 0 && chmod("chainbad.tmp", 0) == 0; },
       "Permission denied"},
      {"out of descriptors",
       [] {
         // Room for exactly one more descriptor: the folder's; the file's open is refused.
         const int next = dup(0);
         if (next < 0) return false;
         close(next);
         const rlimit limit{static_cast<rlim_t>(next + 1), static_cast<rlim_t>(next + 1)};
         return setrlimit(RLIMIT_NOFILE, &limit) == 0;
       },
       "Too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("chainbad.tmp", good);
    command_line("x " + Marker + "bad.tmp");
    // In a child: the refusal may be a limit the test process must not keep.
    EXPECT_EXIT(
        {
          if (!c.refuse()) {
            std::fprintf(stderr, "cannot be made here\n");
            std::_Exit(3);
          }
          resume_chained_start();
          const bool ok = bytes_of(CommandLine) == "x" && exists("chainbad.tmp");
          std::fflush(stderr);
          std::_Exit(ok ? 0 : 2);
        },
        [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3); },
        std::string("(the hand-over file 'chainbad.tmp' was not used: ") + c.reason + "\n|cannot be made here)");
    std::remove("chainbad.tmp");
  }
}

TEST_F(ChainedStart, OnlyARegularFileOfOurOwnIsReadOrDeleted) {
  const std::string good = hand_over_bytes(1, 4, "/tmp");
  struct Case {
    const char* what;
    std::function<bool()> make;   // makes chainbad.tmp; false when this system cannot
  };
  const Case cases[] = {
      {"FIFO", [] { return mkfifo("chainbad.tmp", 0600) == 0; }},
      {"socket",
       [] {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strcpy(address.sun_path, "chainbad.tmp");
         const bool bound = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         if (s >= 0) close(s);  // the socket file stays after its descriptor goes
         return bound;
       }},
      {"folder", [] { return mkdir("chainbad.tmp", 0700) == 0; }},
      {"another user's file",
       [&] {
         // Only root can give a file away; the case is skipped elsewhere.
         write_file("chainbad.tmp", good);
         return geteuid() == 0 && chown("chainbad.tmp", 65534, 65534) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.make()) {
      std::printf("[ skipped  ] %s: cannot be made here\n", c.what);
      std::remove("chainbad.tmp");
      continue;
    }
    command_line("x " + Marker + "bad.tmp");
    EXPECT_TRUE(resumes_promptly("chainbad.tmp"));
    EXPECT_EQ(bytes_of(CommandLine), "x");
    EXPECT_EQ(cwd(), scratch_);
    EXPECT_TRUE(exists("chainbad.tmp"));
    std::remove("chainbad.tmp");
  }
}

TEST_F(ChainedStart, DeletesOnlyTheFileThatWasRead) {
  const int folder = open(".", O_PATH | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  struct Case {
    const char* what;
    std::function<void()> between;   // what happens to the name between the read and the delete
    bool deleted;
    const char* left;                // what the name holds afterwards, nullptr for nothing
  };
  const Case cases[] = {
      {"unchanged", [] {}, true, nullptr},
      {"another file renamed over it", [] { write_file("other", "other"); ASSERT_EQ(rename("other", "chainswp.tmp"), 0); },
       false, "other"},
      {"deleted and made again", [] { std::remove("chainswp.tmp"); write_file("chainswp.tmp", "again"); }, false, "again"},
      {"already gone", [] { std::remove("chainswp.tmp"); }, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("chainswp.tmp", hand_over_bytes(1, 4, "/tmp"));
    HandOverFile file;
    ASSERT_EQ(read_hand_over_file(folder, "chainswp.tmp", &file), HandOverRefusal::None);
    EXPECT_EQ(file.bytes.size(), hand_over_bytes(1, 4, "/tmp").size());
    c.between();
    EXPECT_EQ(delete_hand_over_file(folder, "chainswp.tmp", file), c.deleted);
    if (c.left == nullptr) {
      EXPECT_FALSE(exists("chainswp.tmp"));
    } else {
      FILE* f = std::fopen("chainswp.tmp", "rb");
      ASSERT_NE(f, nullptr);
      char text[16] = {};
      EXPECT_GT(std::fread(text, 1, sizeof text - 1, f), 0u);
      std::fclose(f);
      EXPECT_STREQ(text, c.left);
    }
    std::remove("chainswp.tmp");
  }
  close(folder);
}

// A hand-over file in a folder the process may not write: it is used, stays, and the user is told
// in one line. Run in a child that cannot write the folder (root writes everywhere, so as root the
// child takes an unprivileged user's identity, which the file then belongs to).
TEST_F(ChainedStart, AFileThatCannotBeDeletedIsUsedAndSaid) {
  ASSERT_EQ(mkdir("locked", 0755), 0);
  write_file("locked/chainro1.tmp", hand_over_bytes(1, 4, "/tmp"));
  const bool as_root = geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(chmod(scratch_.c_str(), 0755), 0);
    ASSERT_EQ(chown("locked/chainro1.tmp", 65534, 65534), 0);
  } else {
    ASSERT_EQ(chmod("locked", 0555), 0);
  }
  int said[2];
  ASSERT_EQ(pipe(said), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (as_root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    if (chdir("locked") != 0) _exit(101);
    dup2(said[1], STDERR_FILENO);
    command_line("x " + Marker + "ro1.tmp");
    resume_chained_start();
    char here[4096];
    const bool moved = getcwd(here, sizeof here) != nullptr && std::string(here) == "/tmp";
    const bool kept = exists(scratch_ + "/locked/chainro1.tmp");
    _exit((moved ? 1 : 0) | (kept ? 2 : 0) | (bytes_of(CommandLine) == "x" ? 4 : 0));
  }
  close(said[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  close(said[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  chmod("locked", 0755);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_LT(WEXITSTATUS(status), 100) << "the child could not set itself up";
  EXPECT_EQ(WEXITSTATUS(status), 1 | 2 | 4) << "1: moved to its folder, 2: file kept, 4: marker gone";
  EXPECT_EQ(text, "quorvane: the hand-over file 'chainro1.tmp' was used but not deleted: Permission denied\n");
}

TEST_F(ChainedStart, OrdinaryCommandLinesStayAsTheyAre) {
  const std::string lines[] = {"", "a b c", Marker.substr(1) + "abc.tmp", Marker + "abc.tmpx"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    command_line(line);
    resume_chained_start();
    EXPECT_EQ(bytes_of(CommandLine), line);
  }
}

}  // namespace
