// Record list: a growable list of fixed-size records addressed by 1-based indices.
//
// Layer 3 of 8 (runtime/services/): includes runtime/frame/ and platform/ only.
//
// Contract:
// - Records never move. Storage grows by adding blocks (each a little over twice the previous),
//   never by reallocating one, so a record pointer stays valid for the life of the list.
// - Index 0 is never issued and means "no record". Freed indices are reused, most recently freed
//   first; a reused record is zero-filled, like a new one.
// - Behind every record sits a 32-bit word holding the record's own index, 0 while it is free;
//   list_get and list_index_of read it.
// - Lists are never destroyed; the process simply ends.
// - A failed allocation shows the two "Alert" boxes and list_add yields 0; the list is unchanged.
//
// Threads: a list made with list_new belongs to one thread at a time. A list made with
// list_new_locked may be used from several: additions are serialised by add_mutex, the free-index
// stack by free_mutex (taken inside add_mutex when an addition reuses an index). list_get takes no
// lock: it reads highest_index and index_table with acquire loads that pair with the release stores
// of list_add, and the index word with an atomic load. A replaced index table is kept for the
// life of the list (linked through its unused entry 0), so a reader holding an old table pointer
// always reads valid memory; a replaced free stack is kept until the next growth of the stack.
//
// Layout: each record is padded so the index word is 4-byte aligned and every record starts on a
// 16-byte boundary (records may hold pointers and doubles); stride is the padded size.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// ---- Records --------------------------------------------------------------------------------------
constexpr int RecordListMaxBlocks = 40;  // block capacities double, so 40 blocks exceed any index

struct RecordList {
  int32_t record_size = 0;   // bytes of one record as the user sees it
  int32_t index_offset = 0;  // where the index word sits behind the record
  int32_t stride = 0;        // bytes from one record to the next

  uint8_t* block = nullptr;  // current storage block; position 0 of every block is never used
  int32_t block_used = 0;
  int32_t block_capacity = 0;
  uint8_t* blocks[RecordListMaxBlocks] = {};
  int32_t block_count = 0;

  std::atomic<uint8_t**> index_table{nullptr};  // index -> record; entries 1..index_capacity
  int32_t index_capacity = 0;
  std::atomic<int32_t> highest_index{0};
  uint8_t** previous_index_table = nullptr;  // the last replaced table; older ones chain from it

  int32_t* free_stack = nullptr;  // entries 1..free_top in use
  int32_t free_top = 0;
  int32_t free_capacity = 0;
  int32_t* previous_free_stack = nullptr;

  std::mutex* add_mutex = nullptr;  // both null for lists made with list_new
  std::mutex* free_mutex = nullptr;
};

// ---- Operations -----------------------------------------------------------------------------------
RecordList* list_new(int32_t record_size);
RecordList* list_new_locked(int32_t record_size);
int32_t list_add(RecordList* list);                    // index of a zero-filled record, 0 on failure
int32_t list_remove(RecordList* list, int32_t index);  // -1 freed, 0 out of range or not in use

// The index word behind a record; atomic because list_get reads it while another thread may free
// or reuse the record.
inline int32_t record_index_word(const RecordList* list, const void* record) {
  auto* word = reinterpret_cast<int32_t*>(const_cast<uint8_t*>(
      static_cast<const uint8_t*>(record) + list->index_offset));
  return std::atomic_ref<int32_t>(*word).load(std::memory_order_acquire);
}

// The record, or nullptr when the index is out of range or not in use. No lock.
inline void* list_get(const RecordList* list, int32_t index) {
  if (!list || index <= 0 || index > list->highest_index.load(std::memory_order_acquire))
    return nullptr;
  uint8_t* record = list->index_table.load(std::memory_order_acquire)[index];
  return record_index_word(list, record) != 0 ? record : nullptr;
}

// The index stored behind a record: its index while in use, 0 once removed.
inline int32_t list_index_of(const RecordList* list, const void* record) {
  return list && record ? record_index_word(list, record) : 0;
}
