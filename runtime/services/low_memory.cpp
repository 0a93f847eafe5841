/*
 * Holds the emulated low memory in one 64-byte-aligned static array, and zeroes all of it on
 * request.
 */
#include "runtime/services/low_memory.h"

#include <cstring>

alignas(64) uint8_t LowMemory[LowMemorySize];

void clear_low_memory() { std::memset(LowMemory, 0, sizeof LowMemory); }
