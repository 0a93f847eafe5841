// Emulated low memory: the classic machine's memory below 1 MB plus the first 65,523 bytes above
// it, as one byte array. Its users sit at their classic addresses: the string segment at 0x500,
// the keyboard ring and status bytes at 0x417..0x496, the tick counter at 0x46C, mode 13 pixels at
// 0xA0000 and the text pages at 0xB8000. Start-up clears it; nothing ever frees or moves it.
//
// Layer 3 of 8 (runtime/services/): includes runtime/frame/ and platform/ only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t LowMemorySize = 0x10FFF3;
constexpr size_t DataSegmentOffset = 0x500;
constexpr size_t KeyboardStatusOffset = 0x417;
constexpr size_t TickCounterOffset = 0x46C;
constexpr size_t Mode13Offset = 0xA0000;
constexpr size_t TextVideoOffset = 0xB8000;

extern uint8_t LowMemory[LowMemorySize];

void clear_low_memory();
