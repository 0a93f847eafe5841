// The record's fingerprint: the stable facts that decide whether two records measured the same
// thing (the program's build, the OpenGL context, the screen, the window manager and compositor,
// the processor, its governor, the kernel and the power source), its id, and the id of a series.
// Values that change between runs or reboots (clocks, load, bogomips) are not part of it.
//
// Threads: any; plain functions over plain records (new_series_id reads /dev/urandom).
//
// Invariants:
// - The fingerprint is a flat JSON object whose keys are exactly FingerprintKeys; a fact the
//   system did not tell is null.
// - fingerprint_id is 16 lowercase hex digits: the 64-bit FNV-1a hash of the object serialised
//   compactly with its keys sorted (nlohmann::json::dump()). Equal ids, equal fingerprints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Each fact at its "unknown" value ("" , -1) is written as null.
struct Fingerprint {
  std::string build_commit;
  int8_t build_dirty = -1;            // 1 dirty, 0 clean, -1 unknown
  std::string build_compiler;
  std::string build_flags;
  std::string build_type;
  std::string gl_vendor;
  std::string gl_renderer;
  std::string gl_version;
  int32_t screen_width = 0, screen_height = 0, screen_depth = 0;
  double refresh_hz = -1;
  int32_t monitors = -1;
  bool window_manager_running = false;
  std::string window_manager;         // its name; "" when none or it gave none
  int8_t compositor = -1;             // 1 a compositor owns the screen's selection, 0 none, -1 unknown
  std::string cpu_model;
  int32_t cpu_cores = 0;
  std::string cpu_governor;           // "performance", or several joined by commas
  std::string kernel;
  std::string power_source;           // "ac" or "battery"
};

constexpr const char* FingerprintKeys[] = {
    "build_commit", "build_dirty", "build_compiler", "build_flags", "build_type",
    "gl_vendor", "gl_renderer", "gl_version",
    "screen_width", "screen_height", "screen_depth", "refresh_hz", "monitors",
    "window_manager_running", "window_manager", "compositor",
    "cpu_model", "cpu_cores", "cpu_governor", "kernel", "power_source"};

nlohmann::json fingerprint_json(const Fingerprint& fingerprint);

uint64_t fnv1a_64(std::string_view bytes);
// The id of a fingerprint object as fingerprint_json made it (or as a record holds it).
std::string fingerprint_id(const nlohmann::json& fingerprint);

// A UUID of version 4 ("xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx", V one of 8, 9, a, b) from 16 random
// bytes; the version and variant bits are set here.
std::string uuid_v4_from(const uint8_t (&bytes)[16]);
// A new series id from /dev/urandom; "" when it cannot be read.
std::string new_series_id();
