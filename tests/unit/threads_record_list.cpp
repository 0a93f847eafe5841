// A locked record list used from several threads at once: two owners add, sign, check and remove
// their records while a third thread looks indices up without a lock. Every owner must find each
// of its records where it left it, untouched by the other.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "runtime/frame/frame.h"
#include "runtime/services/record_list.h"

namespace {

struct Signed {
  uint32_t owner;
  uint32_t serial;
  uint64_t check;  // owner and serial mixed, so a torn or foreign record shows
};

uint64_t check_of(uint32_t owner, uint32_t serial) {
  return (uint64_t{owner} << 32 | serial) * 0x9E3779B97F4A7C15u;
}

struct OwnedRecord {
  int32_t index;
  Signed* record;
  uint32_t serial;
};

// Returns the number of mismatches seen; the records it still owns at the end are left in place.
int run_owner(RecordList* list, uint32_t owner, int steps, std::vector<OwnedRecord>* owned) {
  std::mt19937 random(owner);
  int mismatches = 0;
  uint32_t serial = 0;
  auto verify = [&](const OwnedRecord& r) {
    auto* found = static_cast<Signed*>(list_get(list, r.index));
    if (found != r.record || found->owner != owner || found->serial != r.serial ||
        found->check != check_of(owner, r.serial) || list_index_of(list, found) != r.index)
      ++mismatches;
  };
  for (int step = 0; step < steps; ++step) {
    if (owned->empty() || random() % 3 != 0) {
      const int32_t index = list_add(list);
      auto* record = static_cast<Signed*>(list_get(list, index));
      if (index <= 0 || !record || record->owner != 0 || record->check != 0) {
        ++mismatches;  // a new record is always zero-filled
        continue;
      }
      *record = {owner, ++serial, check_of(owner, serial)};
      owned->push_back({index, record, serial});
    } else {
      const size_t pick = random() % owned->size();
      verify((*owned)[pick]);
      if (list_remove(list, (*owned)[pick].index) != -1) ++mismatches;
      (*owned)[pick] = owned->back();
      owned->pop_back();
    }
    if (step % 64 == 0)
      for (const OwnedRecord& r : *owned) verify(r);
  }
  for (const OwnedRecord& r : *owned) verify(r);
  return mismatches;
}

TEST(ThreadsRecordList, TwoThreadsAddAndRemoveAndFindEveryRecordWhereItWas) {
  frame_init();
  RecordList* list = list_new_locked(sizeof(Signed));
  ASSERT_NE(list, nullptr);
  constexpr int Steps = 20000;

  std::atomic<bool> owners_done{false};
  std::atomic<int> reader_mismatches{0};
  std::thread reader([&] {
    std::mt19937 random(7);
    while (!owners_done.load(std::memory_order_relaxed)) {
      const int32_t highest = list->highest_index.load(std::memory_order_relaxed);
      const int32_t index = static_cast<int32_t>(random() % (static_cast<uint32_t>(highest) + 2));
      // The lookup itself races with additions and removals; it must stay memory-safe and any
      // record it yields carried that index at the moment it was looked at.
      if (void* record = list_get(list, index)) {
        const int32_t seen = list_index_of(list, record);
        if (seen != 0 && seen != index) reader_mismatches.fetch_add(1);
      }
    }
  });

  std::vector<OwnedRecord> owned_a, owned_b;
  int mismatches_a = 0, mismatches_b = 0;
  std::thread a([&] { mismatches_a = run_owner(list, 1, Steps, &owned_a); });
  std::thread b([&] { mismatches_b = run_owner(list, 2, Steps, &owned_b); });
  a.join();
  b.join();
  owners_done.store(true);
  reader.join();

  EXPECT_EQ(mismatches_a, 0);
  EXPECT_EQ(mismatches_b, 0);
  EXPECT_EQ(reader_mismatches.load(), 0);
  EXPECT_EQ(PendingError.load(), 0u);

  // Exactly the records the owners still hold are in use, and no index went to both.
  int32_t in_use = 0;
  const int32_t highest = list->highest_index.load();
  for (int32_t i = 1; i <= highest; ++i)
    if (list_get(list, i)) ++in_use;
  EXPECT_EQ(static_cast<size_t>(in_use), owned_a.size() + owned_b.size());
  std::vector<bool> seen(static_cast<size_t>(highest) + 1, false);
  for (const auto* owned : {&owned_a, &owned_b})
    for (const OwnedRecord& r : *owned) {
      EXPECT_FALSE(seen[static_cast<size_t>(r.index)]) << "index " << r.index << " issued twice";
      seen[static_cast<size_t>(r.index)] = true;
    }
}

}  // namespace
