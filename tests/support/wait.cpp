// Polling for tests (see wait.h).
#include "tests/support/wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

// The pause between polls grows with the wait: 2 ms at first, so a quick answer is seen at once,
// then a sixteenth of the time waited so far, up to 10 ms. Long waits (most of them read a whole
// window back through the X server) then cost a fraction of what they did, and the answer is
// seen at most 10 ms late. 10 ms plus a poll stays under one frame of the program, so a picture
// shown for a frame is still seen by a wait that looks for it, or that looks for any change.
bool wait_until(const std::function<bool()>& ready, int timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (ready()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto pause = std::clamp<std::chrono::steady_clock::duration>(
        (now - start) / 16, std::chrono::milliseconds(2), std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
  }
}
