// Threads the platform starts: each runs its entry under the name it was given, cut to the 15
// characters the system keeps, as /proc shows it (and so top -H and perf).
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os.h"

namespace {

// What the started thread saw as its own name, written before StartedNameSeen is set.
std::string StartedName;
std::atomic<int> StartedNameSeen{0};

void read_own_name() {
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::getline(comm, StartedName);
  StartedNameSeen.store(1, std::memory_order_release);
}

TEST(StartThread, TheThreadRunsUnderItsName) {
  struct Case {
    const char* name;
    const char* shown;
  };
  const Case cases[] = {
      {"qv-display", "qv-display"},
      {"fifteen-letters", "fifteen-letters"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartedNameSeen.store(0);
    ASSERT_TRUE(start_thread(read_own_name, c.name));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (StartedNameSeen.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(StartedNameSeen.load(std::memory_order_acquire), 1) << "the thread never ran";
    EXPECT_EQ(StartedName, c.shown);
  }
}

}  // namespace
