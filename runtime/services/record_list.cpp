// Record list (see record_list.h for the contract and the locking rules).
#include "runtime/services/record_list.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/frame/frame.h"

namespace {

constexpr int64_t RecordAlignment = 16;

int64_t round_up(int64_t value, int64_t step) { return (value + step - 1) / step * step; }

void store_index_word(RecordList* list, uint8_t* record, int32_t index) {
  auto* word = reinterpret_cast<int32_t*>(record + list->index_offset);
  std::atomic_ref<int32_t>(*word).store(index, std::memory_order_release);
}

void show_allocation_failure(const char* text, const RecordList* list) {
  show_alert(text);
  show_alert_number(list->stride);
}

RecordList* make_list(int32_t record_size, bool locked) {
  if (record_size < 0) {
    raise_error(ErrorIllegalFunctionCall);
    return nullptr;
  }
  const int64_t index_offset = round_up(record_size, 4);
  const int64_t stride = round_up(index_offset + 4, RecordAlignment);
  if (stride > INT32_MAX) {
    raise_error(ErrorIllegalFunctionCall);
    return nullptr;
  }
  auto* list = new (std::nothrow) RecordList;
  auto** table = static_cast<uint8_t**>(std::calloc(1, sizeof(uint8_t*)));
  auto* stack = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
  std::mutex* add_mutex = locked ? new (std::nothrow) std::mutex : nullptr;
  std::mutex* free_mutex = locked ? new (std::nothrow) std::mutex : nullptr;
  if (!list || !table || !stack || (locked && (!add_mutex || !free_mutex))) {
    raise_error(ErrorAllocationFailed);  // fatal: ends the process
    return nullptr;
  }
  list->record_size = record_size;
  list->index_offset = static_cast<int32_t>(index_offset);
  list->stride = static_cast<int32_t>(stride);
  list->index_table.store(table, std::memory_order_release);
  list->free_stack = stack;
  list->add_mutex = add_mutex;
  list->free_mutex = free_mutex;
  return list;
}

// Locks a mutex that may be absent (lists made with list_new).
struct OptionalLock {
  std::mutex* mutex;
  explicit OptionalLock(std::mutex* m) : mutex(m) {
    if (mutex) mutex->lock();
  }
  ~OptionalLock() {
    if (mutex) mutex->unlock();
  }
  OptionalLock(const OptionalLock&) = delete;
  OptionalLock& operator=(const OptionalLock&) = delete;
};

int32_t pop_free_index(RecordList* list) {
  OptionalLock lock(list->free_mutex);
  return list->free_top > 0 ? list->free_stack[list->free_top--] : 0;
}

}  // namespace

RecordList* list_new(int32_t record_size) { return make_list(record_size, false); }
RecordList* list_new_locked(int32_t record_size) { return make_list(record_size, true); }

int32_t list_add(RecordList* list) {
  if (!list) {
    raise_error(ErrorIllegalFunctionCall);
    return 0;
  }
  OptionalLock lock(list->add_mutex);

  if (int32_t index = pop_free_index(list)) {
    uint8_t* record = list->index_table.load(std::memory_order_relaxed)[index];
    std::memset(record, 0, static_cast<size_t>(list->index_offset));
    store_index_word(list, record, index);
    return index;
  }

  // Everything that can fail is allocated before anything changes, so a failure leaves the list
  // exactly as it was and later additions may still succeed.
  const int32_t highest = list->highest_index.load(std::memory_order_relaxed);
  uint8_t* new_block = nullptr;
  int64_t new_block_capacity = 0;
  if (list->block_used == list->block_capacity) {
    new_block_capacity = int64_t{list->block_capacity} * 2 + 1;
    if (list->block_count < RecordListMaxBlocks && new_block_capacity <= INT32_MAX)
      new_block = static_cast<uint8_t*>(
          std::calloc(static_cast<size_t>(new_block_capacity + 1), static_cast<size_t>(list->stride)));
    if (!new_block) {
      show_allocation_failure("list_add: failed to allocate new buffer, structure size:", list);
      return 0;
    }
  }
  uint8_t** new_table = nullptr;
  int64_t new_table_capacity = 0;
  if (highest == INT32_MAX || highest + 1 > list->index_capacity) {
    new_table_capacity = int64_t{list->index_capacity} * 2 + 1;
    if (highest < INT32_MAX)
      new_table = static_cast<uint8_t**>(
          std::calloc(static_cast<size_t>(new_table_capacity + 1), sizeof(uint8_t*)));
    if (!new_table) {
      std::free(new_block);
      show_allocation_failure("list_add: failed to allocate new buffer, structure size:", list);
      return 0;
    }
  }

  if (new_block) {
    list->blocks[list->block_count++] = new_block;
    list->block = new_block;
    list->block_capacity = static_cast<int32_t>(new_block_capacity);
    list->block_used = 0;
  }
  const int32_t index = highest + 1;
  uint8_t* record = list->block + static_cast<size_t>(list->block_used + 1) * list->stride;
  ++list->block_used;

  uint8_t** table = list->index_table.load(std::memory_order_relaxed);
  if (new_table) {
    std::memcpy(new_table, table, (static_cast<size_t>(list->index_capacity) + 1) * sizeof(uint8_t*));
    // A replaced table is never freed: a reader that loaded its pointer may be preempted for any
    // number of growths before it reads the entry, and freeing even a table two growths old was
    // seen to race with such a reader. Together the retired tables are smaller than the current
    // one. Entry 0, never an index, links each table to the one it replaced, so all stay reachable.
    new_table[0] = reinterpret_cast<uint8_t*>(table);
    list->previous_index_table = table;
    list->index_capacity = static_cast<int32_t>(new_table_capacity);
    table = new_table;
    list->index_table.store(table, std::memory_order_release);
  }
  // Readers reach this entry and the index word only after seeing the new highest index.
  table[index] = record;
  store_index_word(list, record, index);
  list->highest_index.store(index, std::memory_order_release);
  return index;
}

int32_t list_remove(RecordList* list, int32_t index) {
  if (!list) return 0;
  OptionalLock lock(list->free_mutex);
  if (index < 1 || index > list->highest_index.load(std::memory_order_acquire)) return 0;
  uint8_t* record = list->index_table.load(std::memory_order_acquire)[index];
  if (record_index_word(list, record) == 0) return 0;

  if (list->free_top == list->free_capacity) {
    const int64_t capacity = int64_t{list->free_capacity} * 2 + 1;
    auto* stack = capacity <= INT32_MAX ? static_cast<int32_t*>(std::calloc(
                                              static_cast<size_t>(capacity + 1), sizeof(int32_t)))
                                        : nullptr;
    if (!stack) {
      // The record is freed all the same; its index just cannot be reused.
      show_allocation_failure("list_remove: failed to allocate new buffer, structure size:", list);
      store_index_word(list, record, 0);
      return -1;
    }
    std::memcpy(stack, list->free_stack, (static_cast<size_t>(list->free_capacity) + 1) * sizeof(int32_t));
    std::free(list->previous_free_stack);
    list->previous_free_stack = list->free_stack;
    list->free_stack = stack;
    list->free_capacity = static_cast<int32_t>(capacity);
  }
  list->free_stack[++list->free_top] = index;
  store_index_word(list, record, 0);
  return -1;
}
