// Reading a file the user named as input: only a regular file, never more than the limit, and
// never blocking on a FIFO or reading a device without end.
#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tools/files/input_file.h"
#include "tests/support/test_folder.h"

namespace {

TEST(InputFile, OnlyARegularFileWithinTheLimit) {
  const std::string dir = make_test_folder("qv_input_test");
  ASSERT_NE(dir, "");
  std::ofstream(dir + "/record.json") << "{\"summary\": 1}\n";
  std::ofstream(dir + "/empty.json");
  std::ofstream(dir + "/ten.json") << "0123456789";
  std::ofstream(dir + "/eleven.json") << "0123456789A";
  std::ofstream(dir + "/big.json") << std::string((size_t{1} << 20) + 1, ' ');
  ASSERT_EQ(symlink("record.json", (dir + "/link.json").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);

  struct Case {
    std::string path;
    size_t limit;
    std::string text;   // when read
    std::string error;  // "" when read
  };
  const std::vector<Case> cases = {
      {dir + "/record.json", RecordSizeLimit, "{\"summary\": 1}\n", ""},
      {dir + "/link.json", RecordSizeLimit, "{\"summary\": 1}\n", ""},
      {dir + "/empty.json", RecordSizeLimit, "", ""},
      {dir + "/ten.json", 10, "0123456789", ""},
      {dir + "/eleven.json", 10, "", "larger than 10 bytes, more than any record holds"},
      {dir + "/big.json", size_t{1} << 20, "", "larger than 1 MiB, more than any record holds"},
      {dir + "/missing.json", RecordSizeLimit, "", "No such file or directory"},
      {dir, RecordSizeLimit, "", "Is a directory"},
      {dir + "/pipe", RecordSizeLimit, "", "a FIFO, not a file"},  // no writer: would block
      {"/dev/zero", RecordSizeLimit, "", "a character device, not a file"},  // never ends
      {"/dev/null", RecordSizeLimit, "", "a character device, not a file"},
      // /proc says 0 bytes for its files: the read itself is bounded.
      {"/proc/self/status", 64, "", "larger than 64 bytes, more than any record holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string text = "stale", error;
    const bool ok = read_input_file(c.path, c.limit, &text, &error);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, "cannot read '" + c.path + "': " + c.error);
    }
  }
  remove_test_folder(dir);
}

}  // namespace
