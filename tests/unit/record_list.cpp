// Record lists on one thread: index issue and reuse, refusals, records that never move, layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/frame/frame.h"
#include "runtime/services/record_list.h"

namespace {

// Pairs a trace label with a constructor, so each test body runs once against each list kind and a
// failure names the kind it hit.
struct ListKind {
  const char* name;
  RecordList* (*make)(int32_t record_size);
};

// Every behaviour holds for both kinds; the locked one only adds its mutexes.
const ListKind Kinds[] = {{"plain", list_new}, {"locked", list_new_locked}};

class RecordListTest : public ::testing::Test {
 protected:
  // Runs before every test so each one starts from fresh frame state; the bad-arguments test calls
  // it again between its refusals.
  void SetUp() override { frame_init(); }
};

TEST_F(RecordListTest, RemovedIndexIsReusedWithAZeroFilledRecord) {
  for (const ListKind& kind : Kinds) {
    SCOPED_TRACE(kind.name);
    RecordList* list = kind.make(24);
    ASSERT_NE(list, nullptr);
    // The first index issued is 1: index 0 is what refusals and lookups of removed records return.
    ASSERT_EQ(list_add(list), 1);
    // Dirtying every byte means the zero check after reuse shows that the list clears a reused
    // record rather than handing back its old bytes.
    std::memset(list_get(list, 1), 0xAB, 24);
    // A successful removal returns -1; a refused one returns 0.
    EXPECT_EQ(list_remove(list, 1), -1);
    EXPECT_EQ(list_get(list, 1), nullptr);
    ASSERT_EQ(list_add(list), 1);
    const auto* record = static_cast<const uint8_t*>(list_get(list, 1));
    ASSERT_NE(record, nullptr);
    for (int i = 0; i < 24; ++i) ASSERT_EQ(record[i], 0) << "byte " << i;
  }
}

TEST_F(RecordListTest, MostRecentlyFreedIndexComesBackFirst) {
  for (const ListKind& kind : Kinds) {
    SCOPED_TRACE(kind.name);
    RecordList* list = kind.make(8);
    // Freed indices come back last in, first out: 5 was freed after 3, so it is issued first. Once
    // both are reused, add moves on to the next new index, 7.
    for (int i = 1; i <= 6; ++i) ASSERT_EQ(list_add(list), i);
    EXPECT_EQ(list_remove(list, 3), -1);
    EXPECT_EQ(list_remove(list, 5), -1);
    EXPECT_EQ(list_add(list), 5);
    EXPECT_EQ(list_add(list), 3);
    EXPECT_EQ(list_add(list), 7);
  }
}

TEST_F(RecordListTest, RefusedRemovalsChangeNothing) {
  for (const ListKind& kind : Kinds) {
    SCOPED_TRACE(kind.name);
    RecordList* list = kind.make(4);
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(list_add(list), i);
    ASSERT_EQ(list_remove(list, 2), -1);
    struct Refused {
      const char* why;
      int32_t index;
    };
    // Covers zero, below range, past the highest issued index, the largest index and a double
    // removal; none may push an index onto the free list.
    const Refused refused[] = {
        {"zero", 0}, {"negative", -1}, {"never issued", 5}, {"far out", INT32_MAX},
        {"already removed", 2},
    };
    for (const Refused& r : refused) {
      SCOPED_TRACE(r.why);
      EXPECT_EQ(list_remove(list, r.index), 0);
    }
    for (int i : {1, 3, 4}) {
      EXPECT_NE(list_get(list, i), nullptr) << i;
      // Mapping each pointer back to its index shows the surviving records kept their index words.
      EXPECT_EQ(list_index_of(list, list_get(list, i)), i);
    }
    // Index 2 was pushed once only: it comes back once, then new indices follow.
    EXPECT_EQ(list_add(list), 2);
    EXPECT_EQ(list_add(list), 5);
    // Refused removals leave no pending error behind.
    EXPECT_EQ(PendingError.load(), 0u);
  }
}

TEST_F(RecordListTest, LookupsOutsideTheIssuedRangeOrOfFreedRecordsFindNothing) {
  RecordList* list = list_new(16);
  EXPECT_EQ(list_get(list, 1), nullptr) << "empty list";
  ASSERT_EQ(list_add(list), 1);
  ASSERT_EQ(list_add(list), 2);
  void* second = list_get(list, 2);
  ASSERT_EQ(list_remove(list, 2), -1);
  // 2 is freed, 3 and INT32_MAX were never issued, and 0 and -5 lie below the first index.
  for (int32_t index : {0, -5, 2, 3, INT32_MAX}) EXPECT_EQ(list_get(list, index), nullptr) << index;
  EXPECT_EQ(list_index_of(list, second), 0) << "a removed record carries index 0";
  EXPECT_EQ(list_index_of(list, list_get(list, 1)), 1);
}

TEST_F(RecordListTest, RecordPointerSurvivesAThousandAdditions) {
  for (const ListKind& kind : Kinds) {
    SCOPED_TRACE(kind.name);
    // Each record holds exactly one uint64_t.
    RecordList* list = kind.make(sizeof(uint64_t));
    const int32_t first = list_add(list);
    auto* kept = static_cast<uint64_t*>(list_get(list, first));
    *kept = 0x1122334455667788u;
    std::vector<int32_t> indices;
    for (int i = 0; i < 1000; ++i) {
      const int32_t index = list_add(list);
      ASSERT_EQ(index, first + 1 + i);
      *static_cast<uint64_t*>(list_get(list, index)) = static_cast<uint64_t>(index) * 977;
      indices.push_back(index);
    }
    // The pointer taken before 1000 additions still matches, so growing the list never relocates a
    // record.
    EXPECT_EQ(list_get(list, first), kept);
    EXPECT_EQ(*kept, 0x1122334455667788u);
    for (int32_t index : indices)
      ASSERT_EQ(*static_cast<uint64_t*>(list_get(list, index)), static_cast<uint64_t>(index) * 977)
          << index;
  }
}

// Odd record sizes: a record written in full must not touch its own or a neighbour's index word,
// and every record must be aligned for the pointers and doubles records hold.
TEST_F(RecordListTest, FullRecordWritesKeepEveryIndexAndRecordsStayAligned) {
  // Size 0 and sizes that are not multiples of the alignment check how records are spaced.
  for (int32_t size : {0, 1, 6, 13, 16, 17, 100}) {
    SCOPED_TRACE(size);
    RecordList* list = list_new(size);
    ASSERT_NE(list, nullptr);
    for (int i = 1; i <= 40; ++i) {
      ASSERT_EQ(list_add(list), i);
      void* record = list_get(list, i);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(record) % alignof(std::max_align_t), 0u);
      std::memset(record, 0xFF, static_cast<size_t>(size));
    }
    // Indices are checked only after all 40 records are filled, so an overflowing write into a
    // neighbour would show here.
    for (int i = 1; i <= 40; ++i) ASSERT_EQ(list_index_of(list, list_get(list, i)), i);
  }
}

TEST_F(RecordListTest, BadArgumentsAreRefusedWithoutACrash) {
  EXPECT_EQ(list_new(-1), nullptr);
  // A negative record size is refused with pending error 5.
  EXPECT_EQ(PendingError.load(), 5u);
  frame_init();
  EXPECT_EQ(list_add(nullptr), 0);
  // A null list leaves the pending error at 5 after the reset.
  EXPECT_EQ(PendingError.load(), 5u);
  EXPECT_EQ(list_remove(nullptr, 1), 0);
  EXPECT_EQ(list_get(nullptr, 1), nullptr);
  EXPECT_EQ(list_index_of(nullptr, nullptr), 0);
}

}  // namespace
