// Polling for tests: wait for a condition with a timeout, never for a fixed time. Kept apart from
// the X fixture (xvfb.h, which includes this) so that a test without X needs no Xlib header, whose
// names (KeyCode among them) clash with the runtime's.
//
// Threads: wait_until calls `ready` on the caller's thread only.
#pragma once

#include <functional>

// Polls `ready` every 2 ms at first, then less often the longer it waits (at most every 10 ms);
// true as soon as it holds, false once timeout_ms have passed without.
bool wait_until(const std::function<bool()>& ready, int timeout_ms);
