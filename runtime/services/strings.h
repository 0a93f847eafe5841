// Runtime strings: descriptors, the two byte pools, the statement's temporaries, and the simple
// allocator behind the program's numeric variables.
//
// Layer 3 of 8 (runtime/services/): includes runtime/frame/ and platform/ only.
//
// The pool's contract (read this before holding any pointer into a string):
// - A StringDescriptor* is stable: a descriptor never moves while its string lives. After
//   free_string (or after a temporary was consumed) the descriptor is recycled and may come back,
//   zero-filled, as a different string; a stale descriptor pointer then names someone else.
// - `data` is NOT stable for owning strings. Any operation that can make or grow a string may
//   compact the main pool (bytes slide down inside the area) or reallocate the area (every byte
//   moves); compaction of the segment pool slides segment strings down. Compaction rewrites the
//   descriptors it finds in the pool's string list, and only those. A raw `data` pointer, or any
//   pointer computed from it, must therefore be re-read from the descriptor after a call to
//   new_string, new_segment_string, assign_string, concat_strings, char_to_string, left_part,
//   right_part, to_upper_case or to_lower_case.
// - Read-only strings (literal text) and fixed-length strings point at storage owned elsewhere;
//   this subsystem never moves, writes (except assignment into a fixed-length string) or frees it.
// - Strings are byte runs with an explicit length; no byte is special and nothing is zero-terminated.
//
// Invariants:
// - Every owning string (neither fixed-length nor read-only) is listed exactly once in its pool's
//   string list, at its `list_index`; the live entries of a list appear in the order of their
//   bytes' addresses and do not overlap, so the last live entry is the highest string in the pool.
// - Every temporary is listed exactly once on TempStringList, at its `temp_index` (>= 1). Slot 0 of
//   TempStringList is never used and holds zero, so a walk down the list always stops there.
// - Freed or moved list entries hold the hole marker (all bits set) until the list is compacted.
// - Main pool: every live string ends at or below `used`; `used` <= `size`.
//   Segment pool: strings lie in [256, used); SegmentDescriptors lie in [top, 65,528); the top
//   eight bytes of the DataSegment belong to the runtime.
// - A string with a SegmentDescriptor has its length and offset mirrored there at every return.
//
// Threads: every operation runs on the program thread (or on the start-up thread before the
// program thread exists). Nothing here is thread-safe and nothing needs to be: no other thread
// creates, frees or reads strings.
//
// Ownership of temporaries: an operation that takes a temporary consumes it; results are
// temporaries that the statement's release_temporaries (mark, 0) frees.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/services/low_memory.h"

struct FileBinding;  // file input and output's record-buffer binding; opaque here

// ---- Records ------------------------------------------------------------------------------------

// Four bytes inside the DataSegment mirroring a segment string's length and place.
struct SegmentDescriptor {
  uint16_t length;
  uint16_t offset;  // of the string's first byte from the start of the DataSegment
};
static_assert(sizeof(SegmentDescriptor) == 4);

struct StringDescriptor {
  uint8_t* data;                          // first byte (not zero-terminated)
  int32_t length;                         // 0 for the empty string
  uint8_t in_segment;                     // bytes lie in SegmentStringPool
  SegmentDescriptor* segment_descriptor;  // non-temporary strings whose bytes lie in the DataSegment
  uint16_t segment_descriptor_offset;     // offset of that SegmentDescriptor in the DataSegment
  int32_t list_index;                     // position in its pool's string list
  uint8_t is_temporary;                   // listed on TempStringList
  int32_t temp_index;                     // position on TempStringList; 0 when not listed
  uint8_t is_fixed_length;                // storage owned elsewhere; length never changes
  uint8_t is_read_only;                   // bytes belong to someone else; never written or freed
  FileBinding* file_binding;              // bound to an open file's record buffer, or none
};
static_assert(sizeof(StringDescriptor) == 56, "descriptor blocks are sized in descriptors");

// An array of descriptor pointers with capacity + 1 slots. Slots at or above `count` are garbage.
struct StringList {
  StringDescriptor** entries;
  uint32_t count;
  uint32_t capacity;
};

struct MainPool {
  uint8_t* area;   // reallocated larger when needed: every address in it can change
  size_t used;     // offset of the first free byte
  size_t size;     // bytes in the area
  StringList list;
};

struct SegmentPool {
  uint8_t* start;   // first byte of the DataSegment (LowMemory + DataSegmentOffset)
  uint32_t used;    // strings are placed upward from here (256 at start)
  uint32_t top;     // SegmentDescriptors are placed downward from here
  // Freed SegmentDescriptor slots, chained through their offset field (0 ends the chain; no slot
  // lies below 256). Reused before `top` moves down, so freeing strings never exhausts the segment.
  uint16_t free_descriptor;
  StringList list;
};

// The statement's temporaries. `count` starts at 1; a statement's mark is the count before it runs.
struct TempList {
  StringDescriptor** entries;  // capacity + 1 slots
  uint32_t count;
  uint32_t capacity;
};

// Descriptor supply: blocks of zero-filled descriptors (never returned) and a recycling stack.
struct DescriptorBlock;
struct DescriptorSupply {
  DescriptorBlock* block;        // current block; older blocks are chained behind it
  uint32_t block_size;           // descriptors per block
  uint32_t handed_out;           // of the current block
  StringDescriptor** recycled;   // recycling stack
  uint32_t recycled_count;
  uint32_t recycled_capacity;
};

struct VariableBlock;
struct VariableStore {
  VariableBlock* block;  // current block; older blocks stay allocated behind it
  uint8_t* next_free;
  uint8_t* end;
  size_t block_size;     // bytes of the current block's storage
};

// Sizes that strings_init builds with. Tests use tiny ones so that compaction, list compaction and
// growth happen on nearly every operation.
struct StringsConfig {
  size_t main_pool_size;
  uint32_t list_capacity;       // main and segment string lists
  uint32_t temp_capacity;       // TempStringList
  uint32_t recycle_capacity;    // descriptor recycling stack
  uint32_t descriptor_block;    // descriptors per block
  size_t variable_block_size;   // first VariableStorage block
};

// ---- Constants ----------------------------------------------------------------------------------

constexpr StringsConfig DefaultStringsConfig{1048576, 65535, 65535, 65536, 65536, 1048576};
constexpr StringsConfig TortureStringsConfig{64, 2, 2, 1, 4, 16};

constexpr uint32_t StringSlack = 32;           // reserved after every new main-pool string
constexpr uint32_t SegmentSize = 65536;
constexpr uint32_t SegmentFirstString = 256;
constexpr uint32_t SegmentReservedTop = 8;     // the runtime's own bytes at the segment's top
constexpr int32_t MaxStringLength = 0x7FFFFFFF - 64;
static_assert(DataSegmentOffset + SegmentSize <= LowMemorySize);

inline StringDescriptor* hole_marker() {
  return reinterpret_cast<StringDescriptor*>(~uintptr_t{0});
}
inline bool is_hole(const StringDescriptor* entry) {
  return reinterpret_cast<uintptr_t>(entry) == ~uintptr_t{0};
}

// ---- Global state (defined in strings.cpp) ------------------------------------------------------
extern MainPool MainStringPool;
extern SegmentPool SegmentStringPool;
extern TempList TempStringList;
extern DescriptorSupply Descriptors;
extern VariableStore VariableStorage;
extern StringDescriptor* SharedEmptyString;  // non-temporary empty segment string
extern StringDescriptor* SharedSpaceString;  // non-temporary one-byte segment string " "
// Set by file input and output: detaches a string from its file's record buffer and releases the
// binding record. free_string calls it for a bound string before anything else.
extern void (*DetachFileBinding)(StringDescriptor* s);

// ---- Operations ---------------------------------------------------------------------------------

// (Re)creates the start-up state: pools and lists of the given sizes, the first VariableStorage
// block, the cleared emulated low memory, the DataSegment with its top 8 bytes reserved, and the
// two shared strings. Every earlier string and descriptor is gone afterwards.
void strings_init(const StringsConfig& config = DefaultStringsConfig);

StringDescriptor* new_string(uint32_t length, bool temporary);
StringDescriptor* new_segment_string(uint32_t length, bool temporary);
StringDescriptor* new_fixed_string(uint8_t* storage, int32_t length, bool temporary);
StringDescriptor* new_text_string(const char* text, int32_t length);
StringDescriptor* new_text_string(const char* text);  // zero-terminated, or none for ""
StringDescriptor* make_temporary(StringDescriptor* s);
void free_string(StringDescriptor* s);
int32_t release_temporaries(uint32_t mark, int32_t value);
StringDescriptor* assign_string(StringDescriptor* target, StringDescriptor* source);
StringDescriptor* concat_strings(StringDescriptor* first, StringDescriptor* second);
StringDescriptor* char_to_string(int32_t code);
StringDescriptor* left_part(StringDescriptor* s, int32_t count);
StringDescriptor* right_part(StringDescriptor* s, int32_t count);
StringDescriptor* to_upper_case(StringDescriptor* s);
StringDescriptor* to_lower_case(StringDescriptor* s);
void* allocate_variable_storage(int32_t size);

// Pool maintenance; called by the operations above when a request does not fit.
void compact_main_pool(size_t need);
void compact_segment_pool(uint32_t need);
void compact_string_list(StringList& list, bool segment);

// Walks every pool and list and returns nullptr when all invariants above hold, else a text naming
// the first broken one. Slow; for tests.
const char* check_string_pools();

// The statement's mark.
inline uint32_t temp_mark() { return TempStringList.count; }
