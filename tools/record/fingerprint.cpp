/*
 * Turns a Fingerprint into the flat JSON object a record stores, hashes that object into a
 * 16-digit id, and makes version-4 UUIDs for series ids. fingerprint_json sends each field's
 * unknown value through two helpers that write it as null. As a result, fingerprint_id hashes
 * null, not "" or -1, for a fact the system did not tell. new_series_id draws 16 bytes from
 * /dev/urandom and passes them to uuid_v4_from.
 */
#include "tools/record/fingerprint.h"

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

namespace {

nlohmann::json text_or_null(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// -1 means unknown and becomes null; 0 becomes false and any positive value becomes true.
nlohmann::json flag_or_null(int8_t flag) {
  return flag < 0 ? nlohmann::json(nullptr) : nlohmann::json(flag != 0);
}

}  // namespace

nlohmann::json fingerprint_json(const Fingerprint& f) {
  using nlohmann::json;
  return json{{"build_commit", text_or_null(f.build_commit)},
              {"build_dirty", flag_or_null(f.build_dirty)},
              {"build_compiler", text_or_null(f.build_compiler)},
              {"build_flags", text_or_null(f.build_flags)},
              {"build_type", text_or_null(f.build_type)},
              {"gl_vendor", text_or_null(f.gl_vendor)},
              {"gl_renderer", text_or_null(f.gl_renderer)},
              {"gl_version", text_or_null(f.gl_version)},
              {"screen_width", f.screen_width},
              {"screen_height", f.screen_height},
              {"screen_depth", f.screen_depth},
              {"refresh_hz", f.refresh_hz > 0 ? json(f.refresh_hz) : json(nullptr)},
              {"monitors", f.monitors >= 0 ? json(f.monitors) : json(nullptr)},
              {"window_manager_running", f.window_manager_running},
              {"window_manager", text_or_null(f.window_manager)},
              {"compositor", flag_or_null(f.compositor)},
              {"cpu_model", text_or_null(f.cpu_model)},
              {"cpu_cores", f.cpu_cores},
              {"cpu_governor", text_or_null(f.cpu_governor)},
              {"kernel", text_or_null(f.kernel)},
              {"power_source", text_or_null(f.power_source)}};
}

// Each byte is XORed in and then multiplied by the 64-bit FNV prime, which wraps modulo 2^64 as
// unsigned arithmetic does; an empty view returns the starting value unchanged.
uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // The cast to uint8_t keeps a negative char from sign-extending into the upper bits of the
    // XOR.
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// An indent of -1 gives the compact form, and nlohmann's default object keeps its keys sorted, so
// equal objects serialise to the same text and hash alike.
std::string fingerprint_id(const nlohmann::json& fingerprint) {
  // Text from the machine may hold bytes that are not UTF-8; they hash as the record writes them.
  const std::string text = fingerprint.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  char id[17];
  // %016llx pads with leading zeros, so every id has exactly 16 characters and fills the 17 bytes
  // with the terminator.
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(fnv1a_64(text)));
  return id;
}

std::string uuid_v4_from(const uint8_t (&bytes)[16]) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = bytes[i];
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // the variant of RFC 4122
  // 32 hex digits, 4 hyphens and the terminator make 37 bytes.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string new_series_id() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  uint8_t bytes[16];
  // A failed or short read gives "", which the record stores unchanged as its series_id.
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return "";
  return uuid_v4_from(bytes);
}
