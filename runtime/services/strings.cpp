// Runtime strings: the pools, the descriptor supply, the temporaries and the string operations.
// Read the contract at the top of strings.h first; everything here keeps those invariants.
#include "runtime/services/strings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/frame/frame.h"

// One calloc'd array of block_size descriptors plus its header. Blocks are chained newest-first
// through previous so free_all can release every one. Descriptors are handed out in order from the
// newest block and never go back to a block; freed ones go to the recycling stack instead.
struct DescriptorBlock {
  DescriptorBlock* previous;
  StringDescriptor* descriptors;
};

// Storage follows the header; the header keeps the chunks 16-byte aligned.
struct alignas(16) VariableBlock {
  // Header at the front of each variable-storage chunk. previous links to the earlier block so
  // free_all can walk them all. Handed-out bytes begin right after the header, at block + 1.
  VariableBlock* previous;
};

// ---- Global state -------------------------------------------------------------------------------
MainPool MainStringPool{};
SegmentPool SegmentStringPool{};
TempList TempStringList{};
DescriptorSupply Descriptors{};
VariableStore VariableStorage{};
// Both are made by strings_init as non-temporary segment strings of length 0 and 1, the second
// holding a space. Being non-temporary, each also has a mirror below the segment's top.
StringDescriptor* SharedEmptyString = nullptr;
StringDescriptor* SharedSpaceString = nullptr;
// Hook called by free_string for a descriptor with a file_binding, before that field is cleared.
// While it stays null, free_string only clears the field.
void (*DetachFileBinding)(StringDescriptor* s) = nullptr;

namespace {

// Where an empty string made from no storage points, so that no copy ever sees a null pointer.
uint8_t NoBytes[1];

// Out of memory here leaves a pool half-built, so nothing may run on after the box: if the frame's
// raise_error ever returns for a critical code, end the process ourselves.
[[noreturn]] void critical_error(int32_t code) {
  // raise_error runs first so the error is reported; end_process(0) is reached only if it returns.
  raise_error(code);
  end_process(0);
}

// ---- Descriptor supply ----

void new_descriptor_block() {
  // Two separate allocations. If either fails, both are passed to free (free of nullptr does
  // nothing) before the critical error, so neither is left behind.
  auto* block = static_cast<DescriptorBlock*>(std::malloc(sizeof(DescriptorBlock)));
  auto* descriptors =
      static_cast<StringDescriptor*>(std::calloc(Descriptors.block_size, sizeof(StringDescriptor)));
  if (block == nullptr || descriptors == nullptr) {
    std::free(block);
    std::free(descriptors);
    critical_error(ErrorAllocationFailed);
  }
  // The new block becomes the head and the older ones stay linked, because their descriptors may
  // still be in use. handed_out starts again at 0 for the fresh block.
  block->previous = Descriptors.block;
  block->descriptors = descriptors;
  Descriptors.block = block;
  Descriptors.handed_out = 0;
}

// Recycled descriptors are reused first, most recently recycled first, and reset to a
// default-constructed value. Otherwise the next one comes from the current block, which calloc
// already zero-filled. Example: with block_size 4 and handed_out 4, a new block is made,
// descriptors[0] is returned and handed_out becomes 1.
inline StringDescriptor* take_descriptor() {
  DescriptorSupply& supply = Descriptors;
  if (supply.recycled_count != 0) {
    StringDescriptor* d = supply.recycled[--supply.recycled_count];
    *d = StringDescriptor{};
    return d;
  }
  if (supply.handed_out == supply.block_size) new_descriptor_block();
  return &supply.block->descriptors[supply.handed_out++];
}

// Doubles the recycling stack, e.g. capacity 8 becomes 16. A failed realloc leaves the old stack
// intact, but the process ends anyway.
void grow_recycling_stack() {
  DescriptorSupply& supply = Descriptors;
  // A capacity above UINT32_MAX / 2 would wrap when doubled.
  if (supply.recycled_capacity > UINT32_MAX / 2) critical_error(ErrorRecycleStackFull);
  uint32_t capacity = supply.recycled_capacity * 2;
  void* grown = std::realloc(supply.recycled, sizeof(StringDescriptor*) * capacity);
  if (grown == nullptr) critical_error(ErrorRecycleStackFull);
  supply.recycled = static_cast<StringDescriptor**>(grown);
  supply.recycled_capacity = capacity;
}

// Pushes onto the recycling stack, growing it first when full, so a push fails only through the
// critical error.
inline void recycle_descriptor(StringDescriptor* d) {
  DescriptorSupply& supply = Descriptors;
  if (supply.recycled_count == supply.recycled_capacity) grow_recycling_stack();
  supply.recycled[supply.recycled_count++] = d;
}

// ---- Lists ----

inline void append_to_list(StringList& list, StringDescriptor* d, bool segment) {
  // entries holds capacity + 1 slots (see strings_init and compact_string_list), so compaction
  // runs only once every slot is used. Example: capacity 4 gives slots 0..4, and the fifth append
  // finds count 5 > 4. Compaction may renumber other entries, so the new list_index is read from
  // count only afterwards.
  if (list.count > list.capacity) compact_string_list(list, segment);
  d->list_index = static_cast<int32_t>(list.count);
  list.entries[list.count++] = d;
}

// True when the descriptor really sits at its recorded slot. A slot can only be trusted this way:
// a stale index (a descriptor dropped from the list) must never punch a hole into someone else.
inline bool listed_at(const StringList& list, const StringDescriptor* d) {
  // The cast to uint32_t also rejects a negative list_index: -1 becomes a huge value and fails the
  // count test.
  return static_cast<uint32_t>(d->list_index) < list.count && list.entries[d->list_index] == d;
}

// entries holds capacity + 1 slots, so growing from 4 to 8 reallocates 9 slots and zeroes slots
// 5..8. Those slots then read as null, which release_temporaries skips and the checker rejects
// only below count.
void grow_temp_list() {
  TempList& temps = TempStringList;
  // The guard keeps capacity * 2 + 1 within uint32_t.
  if (temps.capacity > UINT32_MAX / 2 - 1) critical_error(ErrorTempListFull);
  uint32_t capacity = temps.capacity * 2;
  void* grown = std::realloc(temps.entries, sizeof(StringDescriptor*) * (size_t{capacity} + 1));
  if (grown == nullptr) critical_error(ErrorTempListFull);
  temps.entries = static_cast<StringDescriptor**>(grown);
  std::memset(temps.entries + temps.capacity + 1, 0, sizeof(StringDescriptor*) * (capacity - temps.capacity));
  temps.capacity = capacity;
}

// Slot 0 is never handed out, because strings_init starts count at 1; temp_index 0 therefore means
// "not listed". The list grows once all capacity + 1 slots are used.
inline void list_temporary(StringDescriptor* d) {
  TempList& temps = TempStringList;
  if (temps.count > temps.capacity) grow_temp_list();
  d->temp_index = static_cast<int32_t>(temps.count);
  temps.entries[temps.count++] = d;
  d->is_temporary = 1;
}

// Index 0 means unlisted. Slots run 0..capacity, hence the <= bound, and the slot must point back
// at d to count.
inline bool temp_listed_at(const StringDescriptor* d) {
  uint32_t index = static_cast<uint32_t>(d->temp_index);
  return index != 0 && index <= TempStringList.capacity && TempStringList.entries[index] == d;
}

// ---- Segment descriptors ----

inline uint32_t segment_offset(const uint8_t* p) {
  // Byte offset from the segment pool's start. Mirrors store it truncated to 16 bits.
  return static_cast<uint32_t>(p - SegmentStringPool.start);
}

// The mirror holds length and offset, each cut to 16 bits, and is copied byte-wise into the
// segment's memory. It must be rewritten whenever data or length changes, as assign_string and
// compact_segment_pool do.
inline void write_segment_descriptor(const StringDescriptor* d) {
  SegmentDescriptor mirror{static_cast<uint16_t>(d->length), static_cast<uint16_t>(segment_offset(d->data))};
  std::memcpy(d->segment_descriptor, &mirror, sizeof mirror);
}

// Takes the head of the free-slot chain when there is one; each free slot keeps the next slot's
// offset in its offset field, and 0 ends the chain. Otherwise it carves four bytes just below top
// and lowers top. Example: with top 1000 and used 990, 994 <= 1000, so top becomes 996 and the
// slot sits at 996.
void attach_segment_descriptor(StringDescriptor* d, int32_t no_room_code) {
  SegmentPool& seg = SegmentStringPool;
  uint32_t offset = seg.free_descriptor;
  if (offset != 0) {
    SegmentDescriptor slot;
    std::memcpy(&slot, seg.start + offset, sizeof slot);
    seg.free_descriptor = slot.offset;
  } else {
    // Written as top < used + size rather than top - size < used, so the unsigned subtraction
    // never wraps.
    if (seg.top < seg.used + sizeof(SegmentDescriptor)) critical_error(no_room_code);
    seg.top -= sizeof(SegmentDescriptor);
    offset = seg.top;
  }
  d->segment_descriptor = reinterpret_cast<SegmentDescriptor*>(seg.start + offset);
  d->segment_descriptor_offset = static_cast<uint16_t>(offset);
  write_segment_descriptor(d);
}

// A freed slot joins the chain of free slots; without this every freed non-temporary segment
// string would cost four bytes of segment for good and the segment would end in error 514.
void release_segment_descriptor(StringDescriptor* d) {
  // Does nothing without a mirror. Clearing the pointer at the end makes a second call harmless.
  if (d->segment_descriptor == nullptr) return;
  SegmentPool& seg = SegmentStringPool;
  // Length 0 plus the current chain head go into the slot, and the slot's own offset becomes the
  // new head.
  SegmentDescriptor slot{0, seg.free_descriptor};
  std::memcpy(d->segment_descriptor, &slot, sizeof slot);
  seg.free_descriptor = d->segment_descriptor_offset;
  d->segment_descriptor = nullptr;
}

// ---- Helpers of the operations ----

inline bool owning(const StringDescriptor* s) { return !s->is_fixed_length && !s->is_read_only; }

// Owning temporaries of the main pool may be changed in place by the part and case operations.
inline bool reusable_in_place(const StringDescriptor* s) {
  // Only temporaries whose bytes belong to the main pool qualify: fixed-length and read-only
  // strings point at storage the pools do not own, and segment strings are excluded too.
  return s->is_temporary && owning(s) && !s->in_segment;
}

// Operations take over temporary operands and free them; non-temporary operands are left as they
// are.
inline void consume(StringDescriptor* s) {
  if (s->is_temporary) free_string(s);
}

// A fresh zero-length main-pool temporary. Operations return it after raising an error, so callers
// always get a descriptor.
StringDescriptor* empty_temporary() { return new_string(0, true); }

// Releases everything a previous strings_init allocated. On the first call every pointer is still
// null, and free of nullptr does nothing. The segment pool lives in LowMemory and is not freed
// here.
void free_all() {
  while (Descriptors.block != nullptr) {
    DescriptorBlock* previous = Descriptors.block->previous;
    std::free(Descriptors.block->descriptors);
    std::free(Descriptors.block);
    Descriptors.block = previous;
  }
  std::free(Descriptors.recycled);
  std::free(MainStringPool.area);
  std::free(MainStringPool.list.entries);
  std::free(SegmentStringPool.list.entries);
  std::free(TempStringList.entries);
  while (VariableStorage.block != nullptr) {
    VariableBlock* previous = VariableStorage.block->previous;
    std::free(VariableStorage.block);
    VariableStorage.block = previous;
  }
}

// Zero-filled, and never returns nullptr: a failure ends in the critical error.
void* must_allocate(size_t bytes) {
  void* p = std::calloc(bytes, 1);
  if (p == nullptr) critical_error(ErrorAllocationFailed);
  return p;
}

// Returns false instead of ending the process, leaving that choice to the caller. The new block
// becomes current, and older blocks stay alive for the variables already handed out from them.
bool new_variable_block(size_t bytes) {
  auto* block = static_cast<VariableBlock*>(std::calloc(sizeof(VariableBlock) + bytes, 1));
  if (block == nullptr) return false;
  block->previous = VariableStorage.block;
  VariableStorage.block = block;
  VariableStorage.next_free = reinterpret_cast<uint8_t*>(block + 1);
  VariableStorage.end = VariableStorage.next_free + bytes;
  VariableStorage.block_size = bytes;
  return true;
}

}  // namespace

// ---- Start-up -----------------------------------------------------------------------------------

void strings_init(const StringsConfig& config) {
  // Freeing first lets strings_init run again without leaking the previous pools; every piece of
  // state is then reset to its default.
  free_all();
  MainStringPool = MainPool{};
  SegmentStringPool = SegmentPool{};
  TempStringList = TempList{};
  Descriptors = DescriptorSupply{};
  VariableStorage = VariableStore{};

  // Config values below 1 become 1, so no array is ever zero-sized; decltype keeps each value's
  // own type.
  auto at_least_one = [](auto value) { return value < 1 ? decltype(value){1} : value; };
  const uint32_t list_capacity = at_least_one(config.list_capacity);

  Descriptors.block_size = at_least_one(config.descriptor_block);
  // block_size has to be set before the first block is made, since new_descriptor_block allocates
  // that many descriptors.
  new_descriptor_block();
  Descriptors.recycled_capacity = at_least_one(config.recycle_capacity);
  Descriptors.recycled =
      static_cast<StringDescriptor**>(must_allocate(sizeof(StringDescriptor*) * Descriptors.recycled_capacity));

  MainStringPool.size = at_least_one(config.main_pool_size);
  MainStringPool.area = static_cast<uint8_t*>(must_allocate(MainStringPool.size));
  MainStringPool.list.capacity = list_capacity;
  // capacity + 1 slots, matching the count > capacity test in append_to_list.
  MainStringPool.list.entries =
      static_cast<StringDescriptor**>(must_allocate(sizeof(StringDescriptor*) * (size_t{list_capacity} + 1)));
  SegmentStringPool.list.capacity = list_capacity;
  SegmentStringPool.list.entries =
      static_cast<StringDescriptor**>(must_allocate(sizeof(StringDescriptor*) * (size_t{list_capacity} + 1)));

  TempStringList.capacity = at_least_one(config.temp_capacity);
  TempStringList.entries = static_cast<StringDescriptor**>(
      must_allocate(sizeof(StringDescriptor*) * (size_t{TempStringList.capacity} + 1)));
  // count starts at 1 so slot 0 stays null; the checker requires both.
  TempStringList.count = 1;

  if (!new_variable_block(config.variable_block_size)) critical_error(ErrorVariableStorageFull);

  // Segment strings live inside LowMemory at DataSegmentOffset. Strings grow upward from
  // SegmentFirstString, and mirrors grow downward from SegmentSize - SegmentReservedTop.
  clear_low_memory();
  SegmentStringPool.start = LowMemory + DataSegmentOffset;
  SegmentStringPool.used = SegmentFirstString;
  SegmentStringPool.top = SegmentSize - SegmentReservedTop;

  // These must come after the segment pool is set up, because as non-temporary strings they each
  // take a mirror.
  SharedEmptyString = new_segment_string(0, false);
  SharedSpaceString = new_segment_string(1, false);
  SharedSpaceString->data[0] = ' ';
}

// ---- Making strings -----------------------------------------------------------------------------

StringDescriptor* new_string(uint32_t length, bool temporary) {
  // Each string reserves StringSlack bytes beyond its length, e.g. length 10 reserves 10 +
  // StringSlack. When the pool lacks room, compaction runs first, and it may move or reallocate
  // every main-pool string.
  if (length > static_cast<uint32_t>(MaxStringLength)) critical_error(ErrorMainPoolFull);
  MainPool& pool = MainStringPool;
  const size_t reserve = size_t{length} + StringSlack;
  if (pool.used + reserve > pool.size) compact_main_pool(reserve);
  StringDescriptor* d = take_descriptor();
  d->length = static_cast<int32_t>(length);
  // data is taken only after any compaction, because compaction may have replaced the area.
  d->data = pool.area + pool.used;
  pool.used += reserve;
  // Bytes are always placed at pool.used, so list order follows address order; compaction,
  // assign_string and the checker all rely on this.
  append_to_list(pool.list, d, false);
  if (temporary) list_temporary(d);
  return d;
}

// Bytes come from used upward, and only non-temporary strings take a mirror below top.
StringDescriptor* new_segment_string(uint32_t length, bool temporary) {
  SegmentPool& seg = SegmentStringPool;
  if (length > SegmentSize) critical_error(ErrorSegmentFull);
  // A non-temporary string also needs its four-byte mirror below `top`; asking compaction for that
  // room too keeps a string that would fit after compaction from ending the process with 514.
  const uint32_t mirror = (temporary || seg.free_descriptor != 0) ? 0 : sizeof(SegmentDescriptor);
  if (seg.used + length + mirror > seg.top) compact_segment_pool(length);
  StringDescriptor* d = take_descriptor();
  d->length = static_cast<int32_t>(length);
  d->data = seg.start + seg.used;
  seg.used += length;
  d->in_segment = 1;
  append_to_list(seg.list, d, true);
  if (temporary) {
    list_temporary(d);
  } else {
    attach_segment_descriptor(d, ErrorSegmentDescriptorsFull);
  }
  return d;
}

// Wraps caller-owned storage without copying it, so the descriptor does not own its bytes and
// free_string only recycles it. Invalid arguments are reported and treated as an empty string.
StringDescriptor* new_fixed_string(uint8_t* storage, int32_t length, bool temporary) {
  if (length < 0 || (storage == nullptr && length > 0)) {
    raise_error(ErrorIllegalFunctionCall);
    length = 0;
  }
  // Points an empty string at NoBytes so data is never null.
  if (storage == nullptr) storage = NoBytes;
  StringDescriptor* d = take_descriptor();
  d->data = storage;
  d->length = length;
  d->is_fixed_length = 1;
  if (temporary) {
    list_temporary(d);
  } else {
    const uintptr_t address = reinterpret_cast<uintptr_t>(storage);
    const uintptr_t first = reinterpret_cast<uintptr_t>(SegmentStringPool.start);
    // A mirror is attached only when the storage lies after the segment's start and before start +
    // SegmentSize.
    if (address > first && address < first + SegmentSize) attach_segment_descriptor(d, ErrorFixedDescriptorsFull);
  }
  return d;
}

// Always temporary and read-only, so it is released with the statement's other temporaries.
StringDescriptor* new_text_string(const char* text, int32_t length) {
  if (length < 0 || (text == nullptr && length > 0)) {
    raise_error(ErrorIllegalFunctionCall);
    length = 0;
  }
  if (text == nullptr) text = reinterpret_cast<const char*>(NoBytes);
  StringDescriptor* d = take_descriptor();
  // Never written through: is_read_only keeps every writer away from these bytes.
  d->data = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
  d->length = length;
  d->is_read_only = 1;
  list_temporary(d);
  return d;
}

StringDescriptor* new_text_string(const char* text) {
  // A text longer than MaxStringLength ends the process instead of being cut down.
  size_t length = text == nullptr ? 0 : std::strlen(text);
  if (length > static_cast<size_t>(MaxStringLength)) critical_error(ErrorMainPoolFull);
  return new_text_string(text, static_cast<int32_t>(length));
}

StringDescriptor* make_temporary(StringDescriptor* s) {
  // A null argument is reported, and a fresh empty temporary is returned in its place.
  if (s == nullptr) {
    raise_error(ErrorIllegalFunctionCall);
    return empty_temporary();
  }
  // Listing a string twice would free it twice at the statement's end.
  if (!s->is_temporary) list_temporary(s);
  return s;
}

// ---- Releasing strings --------------------------------------------------------------------------

void free_string(StringDescriptor* s) {
  // A null argument is ignored.
  if (s == nullptr) return;
  if (s->file_binding != nullptr) {
    if (DetachFileBinding != nullptr) DetachFileBinding(s);
    s->file_binding = nullptr;
  }
  // A slot is marked a hole only if the descriptor really sits there, and trailing holes are
  // trimmed so count can shrink.
  if (s->temp_index != 0) {
    TempList& temps = TempStringList;
    if (temp_listed_at(s)) {
      temps.entries[s->temp_index] = hole_marker();
      // Slot 0 is never a hole, so this walk stops there at the latest.
      while (is_hole(temps.entries[temps.count - 1])) --temps.count;
    }
    s->temp_index = 0;
    s->is_temporary = 0;
  }
  // Non-owning strings hold no pool bytes: only a mirror (a fixed string inside the segment) and
  // the descriptor are given back.
  if (!owning(s)) {
    release_segment_descriptor(s);
    recycle_descriptor(s);
    return;
  }
  // A segment string's bytes just become a gap that compact_segment_pool reclaims later, so used
  // is not lowered here; count is trimmed only if this was the last entry.
  if (s->in_segment) {
    StringList& list = SegmentStringPool.list;
    if (listed_at(list, s)) {
      list.entries[s->list_index] = hole_marker();
      if (static_cast<uint32_t>(s->list_index) == list.count - 1) --list.count;
    }
    release_segment_descriptor(s);
  } else {
    // Trailing holes are trimmed, and used is recomputed as the end of the last live string plus
    // its slack, at most size. Example: last live string at offset 100 with length 5 gives used =
    // 105 + StringSlack; an emptied list gives used = 0.
    MainPool& pool = MainStringPool;
    StringList& list = pool.list;
    if (listed_at(list, s)) {
      list.entries[s->list_index] = hole_marker();
      while (list.count > 0 && is_hole(list.entries[list.count - 1])) --list.count;
      if (list.count == 0) {
        pool.used = 0;
      } else {
        const StringDescriptor* last = list.entries[list.count - 1];
        const size_t end = static_cast<size_t>(last->data - pool.area) + last->length + StringSlack;
        pool.used = end < pool.size ? end : pool.size;
      }
    }
  }
  recycle_descriptor(s);
}

// Frees the temporaries in slots mark and above, newest first, and passes value through unchanged
// so it can wrap an expression's result. Example: with count 7 and mark 4, slots 6, 5 and 4 are
// freed. Holes and zeroed slots are skipped.
int32_t release_temporaries(uint32_t mark, int32_t value) {
  TempList& temps = TempStringList;
  // Slot 0 is never a temporary; a mark below 1 would walk onto it and past the list's start.
  if (mark < 1) mark = 1;
  while (temps.count > mark) {
    --temps.count;
    StringDescriptor* entry = temps.entries[temps.count];
    if (!is_hole(entry) && entry != nullptr) free_string(entry);
  }
  return value;
}

// ---- Assignment ---------------------------------------------------------------------------------

StringDescriptor* assign_string(StringDescriptor* target, StringDescriptor* source) {
  // A read-only target, or a null operand, raises the error; a source other than the target is
  // still consumed.
  if (target == nullptr || source == nullptr || target->is_read_only) {
    // Literal text is never written; an absent operand has nothing to receive or give.
    raise_error(ErrorIllegalFunctionCall);
    if (source != nullptr && source != target) consume(source);
    return target;
  }
  // Taking over or freeing itself would recycle the very descriptor we return.
  if (target == source) return target;

  // Fixed-length targets keep their length: a longer source is cut and a shorter one padded with
  // spaces, e.g. "ab" into length 5 gives "ab   ".
  if (target->is_fixed_length) {
    const int32_t copied = source->length < target->length ? source->length : target->length;
    std::memmove(target->data, source->data, static_cast<size_t>(copied));
    if (copied < target->length) std::memset(target->data + copied, ' ', static_cast<size_t>(target->length - copied));
  } else if (source->is_temporary && owning(source) && source->in_segment == target->in_segment) {
    // Take-over: the target's old bytes become a gap for compaction or a later free_string.
    StringList& list = target->in_segment ? SegmentStringPool.list : MainStringPool.list;
    // The target's old slot becomes a hole only if it really sits there.
    if (listed_at(list, target)) list.entries[target->list_index] = hole_marker();
    list.entries[source->list_index] = target;
    target->list_index = source->list_index;
    TempList& temps = TempStringList;
    // The source leaves the temporaries, and count is trimmed only when it was the last entry.
    if (temp_listed_at(source)) {
      temps.entries[source->temp_index] = hole_marker();
      if (static_cast<uint32_t>(source->temp_index) == temps.count - 1) --temps.count;
    }
    target->data = source->data;
    target->length = source->length;
    // Recycled directly rather than through free_string, because its bytes now belong to the
    // target.
    recycle_descriptor(source);
    if (target->segment_descriptor != nullptr) write_segment_descriptor(target);
    return target;
  } else if (source->length <= target->length) {
    // Shrinking or equal-length copies stay in place; memmove handles overlapping bytes, and the
    // freed tail becomes a gap.
    std::memmove(target->data, source->data, static_cast<size_t>(source->length));
    target->length = source->length;
  } else {
    // Growing. A temporary owning source of the target's own pool was taken over above, so no
    // string of this list is about to be released: every later live entry is a real neighbour.
    const bool segment = target->in_segment != 0;
    StringList& list = segment ? SegmentStringPool.list : MainStringPool.list;
    const size_t new_length = static_cast<size_t>(source->length);
    uint8_t* base = segment ? SegmentStringPool.start : MainStringPool.area;
    const size_t limit = segment ? SegmentStringPool.top : MainStringPool.size;
    const size_t start = static_cast<size_t>(target->data - base);
    const uint32_t index = static_cast<uint32_t>(target->list_index);

    bool move = false;
    bool last = true;
    // Since list order follows address order, the next live entry's start bounds how far the
    // target can grow. Example: target at 100 and next string at 110; a new length of 8 ends at
    // 108 and fits, a new length of 12 ends at 112 and must move.
    for (uint32_t i = index + 1; i < list.count; ++i) {
      const StringDescriptor* next = list.entries[i];
      if (is_hole(next)) continue;
      last = false;
      move = start + new_length > static_cast<size_t>(next->data - base);
      break;
    }
    // With no live string behind it, the pool's limit applies instead: top for the segment, size
    // for the main pool.
    if (last) {
      list.count = index + 1;  // only holes lay behind the target
      move = start + new_length > limit;
    }
    if (!move) {
      std::memmove(target->data, source->data, new_length);
      target->length = source->length;
      // A last string sets used to its new end; in the main pool this drops the slack after it.
      if (last) {
        if (segment) {
          SegmentStringPool.used = static_cast<uint32_t>(start + new_length);
        } else {
          MainStringPool.used = start + new_length;
        }
      }
    } else {
      // The old slot becomes a hole, and the target is appended at the end with fresh bytes at
      // used; its old bytes become a gap.
      list.entries[index] = hole_marker();
      // Compaction may slide or reallocate the source's bytes too: read them only afterwards.
      if (segment) {
        SegmentPool& seg = SegmentStringPool;
        // compact_segment_pool ends the process when room is still short; the segment never grows.
        if (seg.used + new_length > seg.top) compact_segment_pool(static_cast<uint32_t>(new_length));
        append_to_list(list, target, true);
        target->data = seg.start + seg.used;
        seg.used += static_cast<uint32_t>(new_length);
      } else {
        MainPool& pool = MainStringPool;
        if (pool.used + new_length > pool.size) compact_main_pool(new_length);
        // Appending after compaction matters: appending may compact the list and renumber entries,
        // and list_index is set from the final count.
        append_to_list(list, target, false);
        target->data = pool.area + pool.used;
        pool.used += new_length;
      }
      target->length = source->length;
      std::memmove(target->data, source->data, new_length);
    }
  }

  // The take-over path returned early; every other path consumes the source here and refreshes the
  // target's mirror.
  consume(source);
  if (target->segment_descriptor != nullptr) write_segment_descriptor(target);
  return target;
}

// ---- Building strings ---------------------------------------------------------------------------

StringDescriptor* concat_strings(StringDescriptor* first, StringDescriptor* second) {
  // A null operand is reported; any non-null operand is still consumed, and a fresh empty
  // temporary is returned.
  if (first == nullptr || second == nullptr) {
    raise_error(ErrorIllegalFunctionCall);
    if (first != nullptr) consume(first);
    if (second != nullptr) consume(second);
    return empty_temporary();
  }
  // The other operand is returned unchanged, and the empty one is not consumed here.
  if (second->length == 0) return first;
  if (first->length == 0) return second;
  // The sum is taken in 64 bits so two large lengths cannot overflow.
  const int64_t total = int64_t{first->length} + second->length;
  if (total > MaxStringLength) critical_error(ErrorMainPoolFull);
  StringDescriptor* joined = new_string(static_cast<uint32_t>(total), true);
  // new_string may have moved both operands' bytes; read them now.
  std::memcpy(joined->data, first->data, static_cast<size_t>(first->length));
  std::memcpy(joined->data + first->length, second->data, static_cast<size_t>(second->length));
  consume(first);
  if (second != first) consume(second);  // joining a temporary to itself frees it once
  return joined;
}

StringDescriptor* char_to_string(int32_t code) {
  // The cast to uint32_t also rejects negative codes, e.g. -1 becomes 4294967295.
  if (static_cast<uint32_t>(code) > 255) {
    raise_error(ErrorIllegalFunctionCall);
    return empty_temporary();
  }
  StringDescriptor* d = new_string(1, true);
  d->data[0] = static_cast<uint8_t>(code);
  return d;
}

namespace {

// The reuse rule shared by the part operations: keeps `count` bytes starting `skip` bytes in.
StringDescriptor* keep_part(StringDescriptor* s, int32_t skip, int32_t count) {
  // Reuse moves data forward, e.g. "HELLO" with skip 3 and count 2 reads "LO". The list entry
  // stays put, so address order is kept; otherwise the part is copied into a new temporary and s
  // is consumed.
  if (reusable_in_place(s)) {
    s->data += skip;
    s->length = count;
    return s;
  }
  StringDescriptor* part = new_string(static_cast<uint32_t>(count), true);
  std::memcpy(part->data, s->data + skip, static_cast<size_t>(count));
  consume(s);
  return part;
}

// Works on ASCII by bit 0x20, touching only bytes in [first, last]: 'a' (0x61) & ~0x20 gives 'A'
// (0x41). s is copied first unless it may be changed in place.
StringDescriptor* change_case(StringDescriptor* s, uint8_t first, uint8_t last, bool upper) {
  if (s->length == 0) return s;
  StringDescriptor* out = s;
  if (!reusable_in_place(s)) {
    out = new_string(static_cast<uint32_t>(s->length), true);
    std::memcpy(out->data, s->data, static_cast<size_t>(s->length));
    consume(s);
  }
  for (int32_t i = 0; i < out->length; ++i) {
    uint8_t c = out->data[i];
    if (c >= first && c <= last) out->data[i] = upper ? static_cast<uint8_t>(c & ~0x20) : static_cast<uint8_t>(c | 0x20);
  }
  return out;
}

inline int32_t clamp_count(int32_t count, int32_t length) {
  // Negative counts become 0, and counts past the length become the length.
  return count < 0 ? 0 : (count > length ? length : count);
}

}  // namespace

StringDescriptor* left_part(StringDescriptor* s, int32_t count) {
  if (s == nullptr) {
    raise_error(ErrorIllegalFunctionCall);
    return empty_temporary();
  }
  count = clamp_count(count, s->length);
  // A full-length request returns s itself, neither copied nor consumed.
  if (count == s->length) return s;
  return keep_part(s, 0, count);
}

StringDescriptor* right_part(StringDescriptor* s, int32_t count) {
  if (s == nullptr) {
    raise_error(ErrorIllegalFunctionCall);
    return empty_temporary();
  }
  count = clamp_count(count, s->length);
  if (count == s->length) return s;
  // Keeps the last count bytes by skipping length - count, e.g. length 5 and count 2 skip 3.
  return keep_part(s, s->length - count, count);
}

StringDescriptor* to_upper_case(StringDescriptor* s) {
  if (s == nullptr) {
    raise_error(ErrorIllegalFunctionCall);
    return empty_temporary();
  }
  // Only 'a'..'z' change; other bytes stay as they are.
  return change_case(s, 'a', 'z', true);
}

StringDescriptor* to_lower_case(StringDescriptor* s) {
  if (s == nullptr) {
    raise_error(ErrorIllegalFunctionCall);
    return empty_temporary();
  }
  // Only 'A'..'Z' change.
  return change_case(s, 'A', 'Z', false);
}

// ---- Variable storage ---------------------------------------------------------------------------

void* allocate_variable_storage(int32_t size) {
  // A negative size is reported and returns nullptr.
  if (size < 0) {
    raise_error(ErrorIllegalFunctionCall);
    return nullptr;
  }
  // Rounds up to a multiple of 8, e.g. 13 becomes 16 and 0 stays 0; the bytes are zero because
  // blocks come from calloc.
  const size_t rounded = (static_cast<size_t>(size) + 7) & ~size_t{7};
  VariableStore& store = VariableStorage;
  // The test is strictly less than, so a request exactly equal to the remaining space takes a new
  // block.
  if (rounded < static_cast<size_t>(store.end - store.next_free)) {
    uint8_t* chunk = store.next_free;
    store.next_free += rounded;
    return chunk;
  }
  // The old block stays: variables already handed out from it live on.
  if (!new_variable_block(rounded + 2 * store.block_size)) critical_error(ErrorVariableStorageFull);
  uint8_t* chunk = store.next_free;
  store.next_free += rounded;
  return chunk;
}

// ---- Pool maintenance ---------------------------------------------------------------------------

void compact_main_pool(size_t need) {
  // Slides live strings down in list order, skipping gaps of at most StringSlack; write tracks the
  // previous string's end. If afterwards used * 2 + need + StringSlack is still not below size,
  // the area grows to size * 2 + need. Example: size 1000, used 300 and need 100 give 700 +
  // StringSlack, so no growth unless StringSlack is at least 300.
  MainPool& pool = MainStringPool;
  StringList& list = pool.list;
  size_t write = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    StringDescriptor* d = list.entries[i];
    if (is_hole(d)) continue;
    size_t start = static_cast<size_t>(d->data - pool.area);
    // A gap of up to one slack's worth is not worth a copy.
    if (start > write + StringSlack) {
      std::memmove(pool.area + write, d->data, static_cast<size_t>(d->length));
      d->data = pool.area + write;
      start = write;
    }
    write = start + static_cast<size_t>(d->length);
  }
  pool.used = write;
  if (pool.used * 2 + need + StringSlack < pool.size) return;

  // Grow into a fresh area and only then let go of the old one, so every descriptor is rebased
  // from a live address.
  const size_t size = pool.size * 2 + need;
  auto* area = static_cast<uint8_t*>(std::malloc(size));
  if (area == nullptr) critical_error(ErrorMainPoolFull);
  std::memcpy(area, pool.area, pool.used);
  // Each live descriptor keeps its offset, rebased onto the new area.
  for (uint32_t i = 0; i < list.count; ++i) {
    StringDescriptor* d = list.entries[i];
    if (!is_hole(d)) d->data = area + (d->data - pool.area);
  }
  std::free(pool.area);
  pool.area = area;
  pool.size = size;
}

void compact_segment_pool(uint32_t need) {
  // Packs segment strings down from SegmentFirstString with no slack threshold and rewrites each
  // moved string's mirror. The segment never grows, so a shortfall afterwards ends the process.
  SegmentPool& seg = SegmentStringPool;
  StringList& list = seg.list;
  uint32_t write = SegmentFirstString;
  for (uint32_t i = 0; i < list.count; ++i) {
    StringDescriptor* d = list.entries[i];
    if (is_hole(d)) continue;
    if (segment_offset(d->data) != write) {
      std::memmove(seg.start + write, d->data, static_cast<size_t>(d->length));
      d->data = seg.start + write;
      if (d->segment_descriptor != nullptr) write_segment_descriptor(d);
    }
    write += static_cast<uint32_t>(d->length);
  }
  seg.used = write;
  if (size_t{seg.used} + need > seg.top) critical_error(ErrorSegmentFull);
}

void compact_string_list(StringList& list, bool segment) {
  // Drops holes while keeping order and renumbers list_index. The slots double when at least half
  // remain live, e.g. 3 live of capacity 4 gives capacity 8 (9 slots).
  uint32_t live = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    StringDescriptor* d = list.entries[i];
    if (is_hole(d)) continue;
    if (i != live) {
      list.entries[live] = d;
      d->list_index = static_cast<int32_t>(live);
    }
    ++live;
  }
  list.count = live;
  if (size_t{live} * 2 < list.capacity) return;
  const int32_t code = segment ? ErrorSegmentListFull : ErrorMainListFull;
  // The guard keeps capacity * 2 + 1 within uint32_t.
  if (list.capacity > UINT32_MAX / 2 - 1) critical_error(code);
  const uint32_t capacity = list.capacity * 2;
  void* grown = std::realloc(list.entries, sizeof(StringDescriptor*) * (size_t{capacity} + 1));
  if (grown == nullptr) critical_error(code);
  list.entries = static_cast<StringDescriptor**>(grown);
  list.capacity = capacity;
}

// ---- Checker ------------------------------------------------------------------------------------

namespace {
// A single static buffer, so each broken call overwrites the previous message.
char CheckMessage[256];

// Formats the message with two numbers for context and returns the buffer.
const char* broken(const char* what, long long a = 0, long long b = 0) {
  std::snprintf(CheckMessage, sizeof CheckMessage, "%s (%lld, %lld)", what, a, b);
  return CheckMessage;
}

using DescriptorSet = std::vector<const StringDescriptor*>;

// Sorts the set; false when some descriptor appears twice.
bool sorted_unique(DescriptorSet& set) {
  // After sorting, any duplicate sits next to its twin.
  std::sort(set.begin(), set.end());
  return std::adjacent_find(set.begin(), set.end()) == set.end();
}

bool contains(const DescriptorSet& sorted, const StringDescriptor* d) {
  // Needs a set already sorted by sorted_unique.
  return std::binary_search(sorted.begin(), sorted.end(), d);
}

const char* check_list(const StringList& list, bool segment, DescriptorSet& live) {
  // count may reach capacity + 1, because entries holds that many slots.
  if (list.count > list.capacity + 1) return broken("list count above its slots", list.count, list.capacity);
  const uint8_t* base = segment ? SegmentStringPool.start : MainStringPool.area;
  const size_t floor = segment ? SegmentFirstString : 0;
  const size_t used = segment ? SegmentStringPool.used : MainStringPool.used;
  // previous_end enforces increasing, non-overlapping starts; slack between strings is allowed.
  size_t previous_end = floor;
  for (uint32_t i = 0; i < list.count; ++i) {
    const StringDescriptor* d = list.entries[i];
    if (is_hole(d)) continue;
    if (d == nullptr) return broken("null list entry", i);
    live.push_back(d);
    if (d->list_index != static_cast<int32_t>(i)) return broken("list_index disagrees with slot", d->list_index, i);
    if ((d->in_segment != 0) != segment) return broken("string in the wrong pool's list", i, segment);
    if (!owning(d)) return broken("non-owning string listed in a pool", i);
    if (d->length < 0) return broken("negative length", i, d->length);
    if (d->data < base) return broken("string starts below its pool", i);
    const size_t start = static_cast<size_t>(d->data - base);
    if (start < previous_end) return broken("strings overlap or are out of order", i, static_cast<long long>(start));
    previous_end = start + static_cast<size_t>(d->length);
    if (previous_end > used) return broken("string ends above used", i, static_cast<long long>(previous_end));
    if (d->is_temporary && !temp_listed_at(d)) return broken("temporary missing from the temporaries", i, d->temp_index);
    if (!d->is_temporary && d->temp_index != 0) return broken("non-temporary with a temp_index", i, d->temp_index);
  }
  return nullptr;
}
}  // namespace

// Returns nullptr when every pool, list, temporary, mirror and recycled descriptor agrees, and
// otherwise the first problem found, in the order checked.
const char* check_string_pools() {
  const MainPool& pool = MainStringPool;
  const SegmentPool& seg = SegmentStringPool;
  const TempList& temps = TempStringList;
  if (pool.used > pool.size) return broken("main used above size", static_cast<long long>(pool.used), static_cast<long long>(pool.size));
  if (seg.used < SegmentFirstString || seg.used > seg.top || seg.top > SegmentSize - SegmentReservedTop)
    return broken("segment used/top out of range", seg.used, seg.top);

  DescriptorSet live;
  if (const char* why = check_list(pool.list, false, live)) return why;
  if (const char* why = check_list(seg.list, true, live)) return why;
  if (!sorted_unique(live)) return broken("descriptor listed twice");

  // Slot 0 must stay null, and count lies in 1..capacity + 1.
  if (temps.count < 1 || temps.count > temps.capacity + 1) return broken("temporaries count out of range", temps.count, temps.capacity);
  if (temps.entries[0] != nullptr) return broken("temporaries slot 0 in use");
  DescriptorSet temporaries;
  for (uint32_t i = 1; i < temps.count; ++i) {
    const StringDescriptor* d = temps.entries[i];
    if (is_hole(d)) continue;
    if (d == nullptr) return broken("null temporary entry", i);
    temporaries.push_back(d);
    if (!d->is_temporary || d->temp_index != static_cast<int32_t>(i)) return broken("temporary's temp_index disagrees", i, d->temp_index);
    // Non-owning temporaries have no pool, so only owning ones must appear in a pool list.
    if (owning(d) && !contains(live, d)) return broken("owning temporary missing from its pool", i);
  }
  if (!sorted_unique(temporaries)) return broken("temporary listed twice");

  // Segment mirrors: every string that has one agrees with it, and no two share a slot.
  std::vector<bool> mirror_taken(SegmentSize / sizeof(SegmentDescriptor));
  // mirror_taken is indexed by offset / 4, one entry per four-byte slot.
  for (const StringDescriptor* d : live) {
    if (d->segment_descriptor == nullptr) continue;
    if (!d->in_segment) return broken("mirror on a main-pool string");
    const uint32_t offset = d->segment_descriptor_offset;
    if (reinterpret_cast<const uint8_t*>(d->segment_descriptor) != seg.start + offset)
      return broken("mirror pointer and offset disagree", offset);
    if (offset < seg.top || offset + sizeof(SegmentDescriptor) > SegmentSize - SegmentReservedTop || offset % 4 != 0)
      return broken("mirror outside the mirror area", offset, seg.top);
    if (mirror_taken[offset / 4]) return broken("two strings share a mirror", offset);
    mirror_taken[offset / 4] = true;
    SegmentDescriptor mirror;
    std::memcpy(&mirror, d->segment_descriptor, sizeof mirror);
    if (mirror.length != static_cast<uint16_t>(d->length) || mirror.offset != segment_offset(d->data))
      return broken("mirror out of date", mirror.length, mirror.offset);
  }
  // Each slot can be marked only once, so the walk ends; revisiting a slot means a cycle or a slot
  // still in use.
  for (uint32_t offset = seg.free_descriptor; offset != 0;) {
    if (offset < seg.top || offset + sizeof(SegmentDescriptor) > SegmentSize - SegmentReservedTop || offset % 4 != 0)
      return broken("free mirror chain broken", offset);
    if (mirror_taken[offset / 4]) return broken("free mirror slot still in use, or a cycle", offset);
    mirror_taken[offset / 4] = true;
    SegmentDescriptor slot;
    std::memcpy(&slot, seg.start + offset, sizeof slot);
    offset = slot.offset;
  }

  // A recycled descriptor must appear only once, and in no pool list or temporaries list.
  DescriptorSet recycled(Descriptors.recycled, Descriptors.recycled + Descriptors.recycled_count);
  if (!sorted_unique(recycled)) return broken("descriptor recycled twice");
  for (const StringDescriptor* d : recycled) {
    if (contains(live, d) || contains(temporaries, d)) return broken("recycled descriptor still in use");
  }
  return nullptr;
}
