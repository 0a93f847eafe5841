// What /sys tells of the machine's power and processors: where the power comes from, the
// frequency governors, and the thermal throttling counters. Each reader takes the folder /sys is
// mounted on, so that tests read sample trees.
//
// Threads: any; plain functions over plain records, and readers of files.
//
// Invariants: a fact the tree does not hold is "unknown" ("" or -1), never a guess.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* SysRoot = "/sys";

// "ac" when a mains (or USB) supply is online, "battery" when the machine has a battery of its
// own and no such supply online, "" when it tells neither (a desktop without supplies, a virtual
// machine). Batteries of devices (a wireless mouse: scope "Device") do not power the machine and
// are not counted.
std::string power_source_in(const std::string& sys_root);

// The frequency governors of the processors that have one, each named once, sorted; empty when
// the kernel does not scale the clock.
std::vector<std::string> governors_in(const std::string& sys_root);
// The governors as one text: "performance", or "powersave,schedutil" when processors differ;
// "" when none.
std::string governor_text(const std::vector<std::string>& governors);

// The sum of every processor's core and package thermal throttle counters (they only rise);
// -1 when the system keeps none.
int64_t throttle_count_in(const std::string& sys_root);
