// The driver's temporary folder: named after the driver's process, and swept by the next driver
// once that process is gone, whatever else lies in the same temporary folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tools/drive/temporary_folder.h"
#include "tests/support/test_folder.h"

namespace {

class DriverFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_folder("qv_driver_folder_test");
    ASSERT_NE(dir_, "");
  }
  void TearDown() override { remove_test_folder(dir_); }
  std::set<std::string> names(const std::string& folder) { return folder_entries(folder); }
  std::string dir_;
};

// A process id that no process has now: a child's, once it ended and was reaped.
pid_t gone_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST_F(DriverFolder, NamedAfterTheProcessAndPrivate) {
  const long long start = process_start_ticks(getpid());
  EXPECT_GT(start, 0);
  EXPECT_EQ(process_start_ticks(gone_pid()), -1);
  std::string error;
  const std::string folder = make_driver_folder(dir_, &error);
  ASSERT_EQ(folder, dir_ + "/qv_drive." + std::to_string(getpid()) + "." + std::to_string(start)) << error;
  struct stat s;
  ASSERT_EQ(stat(folder.c_str(), &s), 0);
  EXPECT_TRUE(S_ISDIR(s.st_mode));
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  EXPECT_EQ(sweep_driver_folders(dir_), 0) << "a running driver's folder is kept";
  EXPECT_EQ(names(dir_), std::set<std::string>{"qv_drive." + std::to_string(getpid()) + "." + std::to_string(start)});

  EXPECT_EQ(make_driver_folder(dir_ + "/missing", &error), "");
  EXPECT_EQ(error.rfind("cannot make the temporary folder '" + dir_ + "/missing/qv_drive.", 0), 0u) << error;
}

TEST_F(DriverFolder, TheSweepRemovesOnlyWhatGoneDriversLeft) {
  const std::string alive = std::to_string(getpid()) + "." + std::to_string(process_start_ticks(getpid()));
  const std::string reused = std::to_string(getpid()) + "." + std::to_string(process_start_ticks(getpid()) + 1);
  const std::string gone = std::to_string(gone_pid()) + ".12345";
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  std::ofstream(elsewhere + "/precious") << "kept";

  enum class Kind { folder, file, link, folder_with_folder, someone_elses };
  struct Case {
    std::string name;
    Kind kind;
    bool swept;
  };
  std::vector<Case> cases = {
      {"qv_drive." + alive, Kind::folder, false},               // its driver runs
      {"qv_drive." + reused, Kind::folder, true},               // the id is another process's now
      {"qv_drive." + gone, Kind::folder, true},                 // its driver is gone
      {"qv_drive.999999999.1", Kind::folder, true},             // an id no process has
      {"qv_drive.1" + gone, Kind::file, false},                 // not a folder
      {"qv_drive.2" + gone, Kind::link, false},                 // a link is not followed
      {"qv_drive.3" + gone, Kind::folder_with_folder, false},   // holds what a driver never makes
      {"qv_drive.x.1", Kind::folder, false},                    // not a driver's name
      {"qv_drive.1.2.3", Kind::folder, false},
      {"qv_drive_gl.abc", Kind::folder, false},
  };
  if (geteuid() == 0) cases.push_back({"qv_drive.4" + gone, Kind::someone_elses, false});  // root gives it away
  for (const Case& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    switch (c.kind) {
      case Kind::file:
        std::ofstream(path) << "x";
        break;
      case Kind::link:
        ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
        break;
      default:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        std::ofstream(path + "/opengl") << "vendor: x\n";
        if (c.kind == Kind::folder_with_folder) {
          ASSERT_EQ(mkdir((path + "/inner").c_str(), 0700), 0);
        }
        if (c.kind == Kind::someone_elses) {
          ASSERT_EQ(chown(path.c_str(), geteuid() + 4242, getegid()), 0);
        }
    }
  }
  std::set<std::string> kept{"elsewhere"};
  int swept = 0;
  for (const Case& c : cases) {
    if (c.swept) ++swept;
    else kept.insert(c.name);
  }
  EXPECT_EQ(sweep_driver_folders(dir_), swept);
  EXPECT_EQ(names(dir_), kept);
  EXPECT_EQ(names(elsewhere), std::set<std::string>{"precious"});
  EXPECT_EQ(names(dir_ + "/qv_drive.3" + gone), std::set<std::string>{"inner"})
      << "the files beside a folder it keeps may go, the folder stays";
  EXPECT_EQ(sweep_driver_folders(dir_ + "/missing"), 0);
}

}  // namespace
