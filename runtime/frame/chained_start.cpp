// The pure parts of the chained-start hand-over: what the command line's tail says and what the
// hand-over file's fixed part holds. No file access and no runtime state, so the fuzz target can
// build them alone.
#include <cctype>
#include <cstring>

#include "runtime/frame/startup.h"

ChainedMarker chained_start_marker(const uint8_t* text, size_t length, char name[HandOverNameLength + 1]) {
  name[0] = 0;
  if (text == nullptr || length < ChainTailLength) return ChainedMarker::None;
  if (std::memcmp(text + length - 4, ".tmp", 4) != 0) return ChainedMarker::None;
  if (std::memcmp(text + length - ChainTailLength, ChainMarkerText, ChainMarkerLength) != 0)
    return ChainedMarker::None;
  // The three characters between the marker and ".tmp" become part of a file name: only letters
  // and digits, so the name can never leave the working directory or name another file.
  for (size_t i = length - 7; i < length - 4; ++i)
    if (!std::isalnum(static_cast<unsigned char>(text[i])) || text[i] >= 0x80) return ChainedMarker::Unsafe;
  std::memcpy(name, text + length - HandOverNameLength, HandOverNameLength);
  name[HandOverNameLength] = 0;
  return ChainedMarker::Safe;
}

bool parse_hand_over(const uint8_t* bytes, size_t size, HandOver* out) {
  *out = HandOver{};
  if (bytes == nullptr || size < 8) return false;
  uint32_t first = 0, length = 0;
  std::memcpy(&first, bytes, 4);
  std::memcpy(&length, bytes + 4, 4);
  // The announced length is believed only as far as the bytes go.
  if (length == 0 || length > size - 8) return false;
  const uint8_t* directory = bytes + 8;
  if (std::memchr(directory, 0, length) != nullptr) return false;
  *out = HandOver{first, directory, length};
  return true;
}

size_t length_without_marker(size_t length) {
  if (length < ChainTailLength) return length;
  size_t keep = length - ChainTailLength;
  if (keep > 0) keep -= 1;  // the space in front of the marker
  return keep;
}
