// Edge cases of the runtime strings: take-over, fixed-length padding, read-only text, segment
// strings and their mirrors, operand-returning concatenation, out-of-range codes, releasing to a
// mark, descriptor recycling, pool bookkeeping, growth, variable storage and the critical ends.
#include <gtest/gtest.h>

#include <iterator>
#include <span>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/frame/frame.h"
#include "runtime/services/strings.h"
#include "tests/support/page_dump.h"
#include "tests/support/sanitizer.h"

namespace {

// An owning string holding `value`.
StringDescriptor* owning(const std::string& value, bool temporary) {
  StringDescriptor* d = new_string(static_cast<uint32_t>(value.size()), temporary);
  if (!value.empty()) std::memcpy(d->data, value.data(), value.size());
  return d;
}

StringDescriptor* segment_owning(const std::string& value, bool temporary) {
  StringDescriptor* d = new_segment_string(static_cast<uint32_t>(value.size()), temporary);
  if (!value.empty()) std::memcpy(d->data, value.data(), value.size());
  return d;
}

SegmentDescriptor mirror_of(const StringDescriptor* d) {
  SegmentDescriptor m;
  std::memcpy(&m, d->segment_descriptor, sizeof m);
  return m;
}

bool recycled_on_top(const StringDescriptor* d) {
  return Descriptors.recycled_count != 0 && Descriptors.recycled[Descriptors.recycled_count - 1] == d;
}

// Literal text lives in read-only memory: a write through a read-only descriptor would fault.
const char Literal[] = "Hello, World";

// A critical error ends the process with exit code 0, which would pass for success: any box a
// test does not expect ends the test program with a failure instead.
int32_t unexpected_box(const char* text, const char* caption, uint32_t, unsigned long) {
  // Prints the caption and the text, then ends through _Exit, which skips exit handlers and static
  // destructors. The whole test program therefore stops at once with a nonzero code rather than
  // the 0 a critical box would give.
  std::fprintf(stderr, "unexpected box \"%s\": %s\n", caption, text);
  std::_Exit(1);
}

class Strings : public ::testing::Test {
 protected:
  // The hook is installed before strings_init, so a box raised while the pools are being set up
  // also ends the run with a failure.
  void SetUp() override {
    frame_init();
    MessageBoxHook = unexpected_box;
    strings_init();
  }
  void TearDown() override {
    // check_string_pools gives null when the pools are consistent; any other result is shown as
    // the failure text. frame_init then resets the runtime for the next test.
    EXPECT_STREQ(check_string_pools(), nullptr);
    frame_init();
  }
};

// ---- The benchmark's print statement ------------------------------------------------------------

TEST_F(Strings, PrintStatementTakesOverAndLeavesEveryPoolAsItFoundIt) {
  // Created before the mark is taken, so the statement's release must leave it alone; its text is
  // checked after all the iterations.
  StringDescriptor* variable = owning("kept", false);  // a live string below the statement's
  // temp_mark is the count of the temporaries list, so releasing back to it frees only what the
  // statement itself created.
  const uint32_t mark = temp_mark();
  // Mirrors one print statement: an empty working variable, a one-character temporary, the
  // assignment that takes over its bytes, then freeing the variable and releasing the statement's
  // temporaries.
  auto statement = [&](int32_t code) {
    StringDescriptor* work = new_string(0, false);
    StringDescriptor* one = char_to_string(code);
    uint8_t* bytes = one->data;
    EXPECT_EQ(assign_string(work, one), work);
    EXPECT_EQ(work->data, bytes) << "a temporary's bytes are taken over, not copied";
    // The temporary's emptied descriptor is the last one pushed onto the recycling stack, so the
    // next request gets it back.
    EXPECT_TRUE(recycled_on_top(one));
    EXPECT_EQ(text_of(work), std::string(1, static_cast<char>(code)));
    EXPECT_EQ(temp_mark(), mark) << "the consumed temporary's slot is gone again";
    free_string(work);
    // release_temporaries hands back its second argument unchanged, here 0.
    EXPECT_EQ(release_temporaries(mark, 0), 0);
  };
  // The baseline is read only after this first run, because that run may move `used` once. After
  // it, every later statement must leave each counter exactly as it was.
  statement('x');  // the first statement may settle `used` from the exact end to end + slack
  const size_t used = MainStringPool.used;
  const uint32_t main_count = MainStringPool.list.count;
  const uint32_t handed_out = Descriptors.handed_out;
  const uint32_t recycled = Descriptors.recycled_count;
  for (int32_t i = 0; i < 5000; ++i) {
    // Codes run over 33 to 255 (33 plus 0..222), all inside the byte range, so no error is raised.
    statement(33 + i % 223);
    ASSERT_EQ(MainStringPool.used, used);
    ASSERT_EQ(MainStringPool.list.count, main_count);
    ASSERT_EQ(TempStringList.count, mark);
    ASSERT_EQ(Descriptors.handed_out, handed_out) << "no fresh descriptors, only recycled ones";
    ASSERT_EQ(Descriptors.recycled_count, recycled);
  }
  EXPECT_EQ(text_of(variable), "kept");
  // Zero shows that none of the 5000 statements recorded an error.
  EXPECT_EQ(PendingError.load(), 0u);
}

// ---- Assignment ---------------------------------------------------------------------------------

TEST_F(Strings, AssigningLiteralTextCopiesAndNeverWritesIt) {
  StringDescriptor* work = new_string(0, false);
  StringDescriptor* literal = new_text_string(Literal);
  // new_text_string points at the caller's text rather than copying it, so the later checks can
  // show whether anything wrote through it.
  ASSERT_EQ(literal->data, reinterpret_cast<const uint8_t*>(Literal)) << "literal text is not copied";
  EXPECT_TRUE(literal->is_temporary && literal->is_read_only);
  assign_string(work, literal);
  EXPECT_NE(work->data, literal->data);
  EXPECT_EQ(text_of(work), Literal);
  EXPECT_TRUE(recycled_on_top(literal)) << "the consumed literal's descriptor goes back";
  // A mark of 1 means the list holds nothing but its unused slot 0, so the consumed literal is no
  // longer listed.
  EXPECT_EQ(temp_mark(), 1u);

  // Changing a literal's case or taking part of it works on copies.
  StringDescriptor* upper = to_upper_case(new_text_string(Literal));
  // Each result must be a fresh copy, because writing the changed text back into Literal would hit
  // read-only memory.
  StringDescriptor* left = left_part(new_text_string(Literal), 5);
  StringDescriptor* right = right_part(new_text_string(Literal), 5);
  EXPECT_EQ(text_of(upper), "HELLO, WORLD");
  EXPECT_EQ(text_of(left), "Hello");
  EXPECT_EQ(text_of(right), "World");
  EXPECT_STREQ(Literal, "Hello, World");
  // Frees the three results, which are temporaries on the list.
  release_temporaries(1, 0);
  free_string(work);
}

TEST_F(Strings, AssigningIntoReadOnlyTextIsRefused) {
  // The length 5 makes a view of only the first five bytes, "Hello".
  StringDescriptor* literal = new_text_string(Literal, 5);
  StringDescriptor* source = owning("XXXXX", true);
  EXPECT_EQ(assign_string(literal, source), literal);
  // The refused assignment records error 5 and leaves the target's pointer and text untouched.
  EXPECT_EQ(PendingError.load(), 5u);
  EXPECT_EQ(literal->data, reinterpret_cast<const uint8_t*>(Literal));
  EXPECT_EQ(text_of(literal), "Hello");
  // The main list is empty even though the owning source was a main-pool string, which shows the
  // source was consumed although the assignment was refused.
  EXPECT_EQ(MainStringPool.list.count, 0u) << "the temporary source is still consumed";
  release_temporaries(1, 0);
}

TEST_F(Strings, FixedLengthTargetsArePaddedOrCutAndKeepTheirLength) {
  struct Case {
    const char* source;
    const char* expected;
  };
  // Shorter text is padded with spaces to the field's 5 bytes, longer text is cut, empty text
  // becomes all spaces, and text of exactly five bytes is copied as is.
  const Case cases[] = {{"abc", "abc  "}, {"abcdefg", "abcde"}, {"", "     "}, {"vwxyz", "vwxyz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    uint8_t storage[8];
    // The field is 5 bytes but the buffer is 8 and filled with '#', so a write past the field
    // shows up in the last three bytes.
    std::memset(storage, '#', sizeof storage);
    StringDescriptor* fixed = new_fixed_string(storage, 5, false);
    StringDescriptor* source = new_text_string(c.source);
    EXPECT_EQ(assign_string(fixed, source), fixed);
    EXPECT_EQ(fixed->length, 5);
    EXPECT_EQ(fixed->data, storage);
    EXPECT_EQ(text_of(fixed), c.expected);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(storage) + 5, 3), "###") << "nothing past the field";
    EXPECT_TRUE(recycled_on_top(source));
    free_string(fixed);
    // free_string drops only the descriptor; the caller's storage keeps the text it was given.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(storage), 5), c.expected) << "the storage outlives the descriptor";
  }
  // An owning temporary source is copied too, never taken over, and still consumed.
  uint8_t storage[4];
  StringDescriptor* fixed = new_fixed_string(storage, 4, false);
  // "wxyz!" is cut to the 4-byte field. The bytes are copied into `storage`, because a fixed field
  // never takes another string's buffer.
  assign_string(fixed, owning("wxyz!", true));
  EXPECT_EQ(fixed->data, storage);
  EXPECT_EQ(text_of(fixed), "wxyz");
  EXPECT_EQ(MainStringPool.list.count, 0u);
  free_string(fixed);
}

TEST_F(Strings, GrowingTheLastStringStaysInPlaceWithinItsSlack) {
  // The first string is only there so that `last` does not sit at the start of the area.
  owning("first", false);
  StringDescriptor* last = owning("ab", false);
  uint8_t* place = last->data;
  // An owning string reserves its length plus 32 bytes of slack, so "ab" has 34 bytes in place; 16
  // fits.
  assign_string(last, new_text_string("abcdefghijklmnop"));  // 16 bytes: within 2 + 32
  EXPECT_EQ(last->data, place);
  EXPECT_EQ(text_of(last), "abcdefghijklmnop");
  // Once the string grows in place, `used` ends exactly at its new end with no slack added, so its
  // slack is used up.
  EXPECT_EQ(MainStringPool.used, static_cast<size_t>(last->data - MainStringPool.area) + 16) << "no slack left";

  // The last string may grow past its slack up to the end of the area, still in place.
  const std::string longer(100, 'q');
  // 100 bytes are more than the 34 reserved, yet the string stays put because no string lies above
  // it.
  assign_string(last, new_text_string(longer.c_str()));
  EXPECT_EQ(last->data, place);
  EXPECT_EQ(text_of(last), longer);
  EXPECT_EQ(MainStringPool.used, static_cast<size_t>(last->data - MainStringPool.area) + 100);
}

TEST_F(Strings, GrowingBeforeANeighbourMovesOnlyWhenItWouldOverlap) {
  StringDescriptor* a = owning("a", false);
  StringDescriptor* b = owning("b", false);
  uint8_t* place = a->data;
  // a's room is its 1 byte plus 32 of slack, 33 bytes before b starts; 10 fit there.
  assign_string(a, new_text_string("0123456789"));  // fits in front of b
  EXPECT_EQ(a->data, place);
  // 40 bytes would run past the 33 in front of b, so a is copied to free space above b.
  assign_string(a, new_text_string("0123456789012345678901234567890123456789"));  // would run into b
  EXPECT_NE(a->data, place);
  EXPECT_GT(a->data, b->data) << "moved above its neighbour";
  EXPECT_EQ(text_of(a), "0123456789012345678901234567890123456789");
  EXPECT_EQ(text_of(b), "b");
}

TEST_F(Strings, AssigningAStringToItselfKeepsIt) {
  StringDescriptor* temporary = owning("same", true);
  // A temporary assigned to itself is neither consumed nor freed, otherwise its bytes would be
  // lost.
  EXPECT_EQ(assign_string(temporary, temporary), temporary);
  EXPECT_EQ(text_of(temporary), "same");
  EXPECT_TRUE(temporary->is_temporary) << "still listed, so the statement's release frees it once";
  StringDescriptor* variable = owning("var", false);
  EXPECT_EQ(assign_string(variable, variable), variable);
  EXPECT_EQ(text_of(variable), "var");
  // The self-assignment of a variable must not free its own buffer, which the pool check would
  // catch.
  EXPECT_STREQ(check_string_pools(), nullptr);
  release_temporaries(1, 0);
  free_string(variable);
  EXPECT_EQ(MainStringPool.used, 0u);
}

// ---- Segment strings ----------------------------------------------------------------------------

TEST_F(Strings, SharedStringsAndTheSegmentAtStartUp) {
  // strings_init creates these two shared strings, and the pools hold them from start-up on.
  ASSERT_NE(SharedEmptyString, nullptr);
  ASSERT_NE(SharedSpaceString, nullptr);
  EXPECT_EQ(text_of(SharedEmptyString), "");
  EXPECT_EQ(text_of(SharedSpaceString), " ");
  for (const StringDescriptor* shared : {SharedEmptyString, SharedSpaceString}) {
    EXPECT_TRUE(shared->in_segment);
    EXPECT_FALSE(shared->is_temporary);
    ASSERT_NE(shared->segment_descriptor, nullptr);
    EXPECT_EQ(mirror_of(shared).length, shared->length);
    // A mirror's offset is counted from the segment's first byte at LowMemory + DataSegmentOffset.
    EXPECT_EQ(mirror_of(shared).offset, shared->data - (LowMemory + DataSegmentOffset));
  }
  EXPECT_EQ(SharedEmptyString->data, LowMemory + DataSegmentOffset + 256);
  // 257 is the 256 bytes before the empty string's data plus the one byte of the space string; the
  // empty string takes no bytes.
  EXPECT_EQ(SegmentStringPool.used, 257u);
  // Mirrors take 4 bytes each and are handed out downward from 65536 - 8. With two shared strings
  // the top is 65536 - 16, and the empty string's mirror got the first slot, at 65536 - 12.
  EXPECT_EQ(SegmentStringPool.top, 65536u - 8 - 2 * 4);
  EXPECT_EQ(SharedEmptyString->segment_descriptor_offset, 65536 - 8 - 4);
  // A count of 1 is just the unused slot 0, so no temporary is listed at start-up.
  EXPECT_EQ(TempStringList.count, 1u);
  // Both shared strings live in the segment, so the main pool is untouched.
  EXPECT_EQ(MainStringPool.used, 0u);
}

TEST_F(Strings, SegmentMirrorsFollowAssignmentTakeOverAndCompaction) {
  StringDescriptor* a = segment_owning("aa", false);
  // The 1000-byte string keeps `a` from growing in place, and once freed it leaves the hole that
  // compaction closes.
  StringDescriptor* gap = segment_owning(std::string(1000, 'g'), false);
  StringDescriptor* b = segment_owning("bbb", false);
  EXPECT_EQ(mirror_of(b).length, 3);

  // The longer text does not fit in front of `gap`, so `a` moves and its mirror must get the new
  // offset and length.
  assign_string(a, new_text_string("a longer text than before"));  // copied, moved to the top
  EXPECT_EQ(text_of(a), "a longer text than before");
  EXPECT_EQ(mirror_of(a).offset, a->data - SegmentStringPool.start);
  EXPECT_EQ(mirror_of(a).length, a->length);

  StringDescriptor* temporary = segment_owning("taken", true);
  uint8_t* bytes = temporary->data;
  // The temporary is in the same pool as `b`, so its bytes are taken over rather than copied, and
  // b's mirror must point at them.
  assign_string(b, temporary);
  EXPECT_EQ(b->data, bytes) << "same-pool temporaries are taken over";
  EXPECT_EQ(mirror_of(b).offset, bytes - SegmentStringPool.start);
  EXPECT_EQ(mirror_of(b).length, 5);

  free_string(gap);
  const uint32_t used = SegmentStringPool.used;
  // Compaction moves the strings down over the freed gap; the checks after it show each mirror was
  // rewritten to follow its string.
  compact_segment_pool(0);
  EXPECT_LT(SegmentStringPool.used, used);
  EXPECT_EQ(text_of(a), "a longer text than before");
  EXPECT_EQ(text_of(b), "taken");
  EXPECT_EQ(mirror_of(a).offset, a->data - SegmentStringPool.start);
  EXPECT_EQ(mirror_of(b).offset, b->data - SegmentStringPool.start);
  EXPECT_STREQ(check_string_pools(), nullptr);
  free_string(a);
  free_string(b);
}

TEST_F(Strings, FixedStringsGetAMirrorOnlyInsideTheSegmentAndWhenKept) {
  uint8_t outside[4];
  uint8_t* start = LowMemory + DataSegmentOffset;
  struct Case {
    uint8_t* storage;
    bool temporary;
    bool mirrored;
  };
  // Mirrors cover storage from the segment's second byte up to its last, and only for
  // non-temporary fields. Storage outside the buffer, at the segment's first byte, or one past its
  // end gets none.
  const Case cases[] = {
      {outside, false, false},
      {start, false, false},  // strictly after the segment's first byte
      {start + 16, false, true},
      {start + 16, true, false},
      {start + SegmentSize - 1, false, true},
      {start + SegmentSize, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage - start);
    StringDescriptor* fixed = new_fixed_string(c.storage, 1, c.temporary);
    EXPECT_EQ(fixed->segment_descriptor != nullptr, c.mirrored);
    if (c.mirrored) {
      // The offset is the storage's distance from the segment start, cut to 16 bits as the mirror
      // stores it.
      EXPECT_EQ(mirror_of(fixed).offset, static_cast<uint16_t>(c.storage - start));
      EXPECT_EQ(mirror_of(fixed).length, 1);
    }
    free_string(fixed);
  }
  // Frees the temporary field of the fourth case, which is still on the list.
  release_temporaries(1, 0);
}

TEST_F(Strings, FreedMirrorsAreReusedSoTheSegmentNeverRunsOut) {
  const uint32_t top = SegmentStringPool.top;
  // Every segment string takes a 4-byte mirror; without reuse, 40000 of them would need 160,000
  // bytes, far more than the 65536-byte segment.
  for (int i = 0; i < 40000; ++i) {  // 160,000 bytes of mirrors if none were reused
    StringDescriptor* s = segment_owning("x", false);
    free_string(s);
  }
  // The top drops by just one mirror, because each freed mirror's slot is handed out again to the
  // next string.
  EXPECT_EQ(SegmentStringPool.top, top - 4);
}

// ---- Concatenation, characters, parts and case ---------------------------------------------------

TEST_F(Strings, ConcatenationReturnsTheOtherOperandWhenOneIsEmpty) {
  StringDescriptor* variable = owning("abc", false);
  StringDescriptor* empty_temporary = new_string(0, true);
  // With an empty operand the other one comes back as is: no copy, and the variable is not made a
  // temporary.
  EXPECT_EQ(concat_strings(variable, empty_temporary), variable);
  EXPECT_EQ(concat_strings(new_text_string(""), variable), variable);
  // Two shared strings joined give the shared space string itself, so no new string is made.
  EXPECT_EQ(concat_strings(SharedEmptyString, SharedSpaceString), SharedSpaceString);
  EXPECT_FALSE(variable->is_temporary);
  EXPECT_EQ(text_of(variable), "abc");

  StringDescriptor* left = owning("left-", true);
  // A real join makes a new temporary and consumes the temporary operand.
  StringDescriptor* joined = concat_strings(left, variable);
  EXPECT_EQ(text_of(joined), "left-abc");
  EXPECT_TRUE(joined->is_temporary);
  EXPECT_TRUE(recycled_on_top(left)) << "temporary operands are consumed";
  EXPECT_EQ(text_of(variable), "abc") << "non-temporary operands are not";

  StringDescriptor* twice = owning("ab", true);
  // The same temporary on both sides must be consumed once only; freeing it twice would corrupt
  // the pools.
  EXPECT_EQ(text_of(concat_strings(twice, twice)), "abab");
  EXPECT_STREQ(check_string_pools(), nullptr) << "a temporary joined to itself is freed once";
  release_temporaries(1, 0);
  EXPECT_EQ(temp_mark(), 1u);
  free_string(variable);
  EXPECT_EQ(MainStringPool.used, 0u);
}

TEST_F(Strings, CharacterCodesOutsideTheByteRangeGiveAnEmptyTemporaryAndError5) {
  struct Case {
    int32_t code;
    const char* expected;
    size_t expected_length;
    uint32_t error;
  };
  // Codes 0..255 give one byte; 256, -1 and INT32_MIN give an empty temporary and error 5. The 0
  // case passes its length explicitly, because "\0" read as a C string would be empty.
  const Case cases[] = {{0, "\0", 1, 0},    {65, "A", 1, 0},        {255, "\xff", 1, 0},
                        {256, "", 0, 5},    {-1, "", 0, 5},         {INT32_MIN, "", 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    PendingError.store(0);
    StringDescriptor* d = char_to_string(c.code);
    EXPECT_EQ(text_of(d), std::string(c.expected, c.expected_length));
    EXPECT_TRUE(d->is_temporary);
    EXPECT_EQ(PendingError.load(), c.error);
  }
  // The first error of a statement is the one kept.
  PendingError.store(0);
  // An error already pending is kept: the out-of-range code after it does not replace the 9.
  raise_error(9);
  char_to_string(300);
  EXPECT_EQ(PendingError.load(), 9u);
  release_temporaries(1, 0);
  EXPECT_EQ(MainStringPool.used, 0u);
}

TEST_F(Strings, PartsClampTheirCountAndChangeOnlyOwningTemporariesInPlace) {
  struct Case {
    bool left;
    int32_t count;
    const char* expected;
  };
  // Negative counts act as 0 and counts above the length act as 5, so 1000 gives the whole
  // "Hello"; "lo" is the right two.
  const Case cases[] = {{true, -3, ""},     {true, 0, ""},      {true, 2, "He"},     {true, 5, "Hello"},
                        {true, 1000, "Hello"}, {false, -3, ""}, {false, 2, "lo"},    {false, 1000, "Hello"}};
  auto part = [](bool left, StringDescriptor* s, int32_t n) { return left ? left_part(s, n) : right_part(s, n); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left ? "left " : "right ") + std::to_string(c.count));
    // Owning temporary of the main pool: the same descriptor comes back.
    StringDescriptor* temporary = owning("Hello", true);
    // An owning main-pool temporary is cut in place and the same descriptor is returned.
    EXPECT_EQ(part(c.left, temporary, c.count), temporary);
    EXPECT_EQ(text_of(temporary), c.expected);

    // A variable is copied (or returned itself when nothing is cut) and never changed.
    StringDescriptor* variable = owning("Hello", false);
    StringDescriptor* result = part(c.left, variable, c.count);
    EXPECT_EQ(text_of(result), c.expected);
    // The variable itself comes back exactly when nothing is cut, which for "Hello" means all five
    // bytes kept.
    EXPECT_EQ(result == variable, std::strlen(c.expected) == 5);
    EXPECT_EQ(text_of(variable), "Hello");

    // A segment temporary is copied into the main pool and consumed.
    StringDescriptor* segment = segment_owning("Hello", true);
    result = part(c.left, segment, c.count);
    EXPECT_EQ(text_of(result), c.expected);
    // When a new result was made, it lives in the main pool and the segment temporary was
    // consumed, so it is no longer a temporary.
    if (result != segment) {
      EXPECT_FALSE(result->in_segment);
      EXPECT_FALSE(segment->is_temporary) << "consumed";
    }
    release_temporaries(1, 0);
    free_string(variable);
    // The check runs per case, so a leak or double free points to the case that caused it.
    EXPECT_STREQ(check_string_pools(), nullptr);
  }
}

TEST_F(Strings, CaseChangesTouchOnlyAsciiLetters) {
  // Holds every byte value 0..255. The expected strings differ from it only in 'a'..'z' and
  // 'A'..'Z', shifted by 32.
  std::string every(256, '\0');
  for (int i = 0; i < 256; ++i) every[static_cast<size_t>(i)] = static_cast<char>(i);
  std::string upper = every, lower = every;
  for (int i = 'a'; i <= 'z'; ++i) upper[static_cast<size_t>(i)] = static_cast<char>(i - 32);
  for (int i = 'A'; i <= 'Z'; ++i) lower[static_cast<size_t>(i)] = static_cast<char>(i + 32);

  StringDescriptor* in_place = owning(every, true);
  // An owning temporary is changed in place and returned.
  EXPECT_EQ(to_upper_case(in_place), in_place);
  EXPECT_EQ(text_of(in_place), upper);
  StringDescriptor* variable = owning(every, false);
  // A variable is copied before the change, so its own text stays as it was.
  StringDescriptor* copy = to_lower_case(variable);
  EXPECT_NE(copy, variable);
  EXPECT_EQ(text_of(copy), lower);
  EXPECT_EQ(text_of(variable), every);
  // The shared empty string has nothing to change and is returned itself.
  EXPECT_EQ(to_upper_case(SharedEmptyString), SharedEmptyString);
  release_temporaries(1, 0);
  free_string(variable);
}

// ---- Temporaries and descriptors ----------------------------------------------------------------

TEST_F(Strings, ReleasingToAMarkFreesEverythingAboveItHolesIncluded) {
  StringDescriptor* below = owning("below", true);
  const uint32_t mark = temp_mark();
  // Nothing is listed above the mark, so nothing is freed and the second argument comes back.
  EXPECT_EQ(release_temporaries(mark, 1234), 1234) << "nothing above the mark: nothing to do";
  EXPECT_EQ(temp_mark(), mark);

  StringDescriptor* a = owning("a", true);
  StringDescriptor* b = owning("b", true);
  StringDescriptor* c = owning("c", true);
  owning("d", true);
  // Freeing b leaves a hole in the list below c and d.
  free_string(b);                                // a hole in the middle
  StringDescriptor* work = new_string(0, false);
  // Taking over c leaves a second hole, yet the count still covers all four slots above the mark
  // until the release.
  assign_string(work, c);                        // a taken-over temporary: another hole
  EXPECT_EQ(temp_mark(), mark + 4);
  // The release steps over both holes, frees a and d, and returns -7 unchanged.
  EXPECT_EQ(release_temporaries(mark, -7), -7);
  EXPECT_EQ(temp_mark(), mark);
  EXPECT_TRUE(below->is_temporary) << "below the mark stays";
  EXPECT_FALSE(a->is_temporary);
  EXPECT_EQ(text_of(work), "c");
  free_string(work);

  // Mark 0 would step onto the unused slot 0; it releases everything instead.
  release_temporaries(0, 0);
  // Releasing to 0 frees every temporary, `below` included, and leaves the count at 1 with slot 0
  // still empty.
  EXPECT_EQ(temp_mark(), 1u);
  EXPECT_EQ(TempStringList.entries[0], nullptr);
  EXPECT_EQ(MainStringPool.used, 0u);
}

TEST_F(Strings, MakingATemporaryListsItOnce) {
  StringDescriptor* s = owning("abc", false);
  // A string already listed is not listed again, so a mark of 2 means slot 0 plus a single entry.
  EXPECT_EQ(make_temporary(s), s);
  EXPECT_EQ(make_temporary(s), s);
  EXPECT_EQ(temp_mark(), 2u);
  EXPECT_STREQ(check_string_pools(), nullptr);
  release_temporaries(1, 0);
  EXPECT_EQ(MainStringPool.list.count, 0u);
  // The release freed s once, so exactly one descriptor went onto the recycling stack.
  EXPECT_EQ(Descriptors.recycled_count, 1u);
}

TEST_F(Strings, RecycledDescriptorsComeBackZeroFilled) {
  uint8_t storage[4];
  // One descriptor of each flavour: read-only, fixed and mirrored, an owning segment string, and a
  // fixed temporary. Each sets flags that a reused descriptor must not keep.
  StringDescriptor* previous[] = {
      new_text_string(Literal),                       // read-only, temporary
      new_fixed_string(LowMemory + DataSegmentOffset + 16, 4, false),  // fixed, mirrored
      segment_owning("seg", false),                   // in the segment, mirrored
      new_fixed_string(storage, 4, true),
  };
  for (StringDescriptor* old : previous) {
    free_string(old);
    StringDescriptor* fresh = new_string(3, false);
    // The freed descriptor is the top of the recycling stack, so the next request gets it back
    // before any new one is handed out.
    EXPECT_EQ(fresh, old) << "the recycling stack is used first";
    EXPECT_EQ(fresh->in_segment, 0);
    EXPECT_EQ(fresh->segment_descriptor, nullptr);
    EXPECT_EQ(fresh->segment_descriptor_offset, 0);
    EXPECT_EQ(fresh->is_temporary, 0);
    EXPECT_EQ(fresh->temp_index, 0);
    EXPECT_EQ(fresh->is_fixed_length, 0);
    EXPECT_EQ(fresh->is_read_only, 0);
    EXPECT_EQ(fresh->file_binding, nullptr);
    free_string(fresh);
  }
}

TEST_F(Strings, FreeingABoundStringDetachesItFirst) {
  // Static, so the captureless lambda below can convert to the plain function pointer the hook
  // takes.
  static StringDescriptor* detached = nullptr;
  DetachFileBinding = [](StringDescriptor* s) { detached = s; };
  StringDescriptor* s = owning("record", false);
  // The hook only records the string, so the binding is never followed; it just has to be
  // non-null.
  s->file_binding = reinterpret_cast<FileBinding*>(&detached);  // any non-null binding
  free_string(s);
  // Cleared again so that later tests run without the hook.
  DetachFileBinding = nullptr;
  EXPECT_EQ(detached, s);
}

// ---- Main pool bookkeeping, compaction and growth -----------------------------------------------

TEST_F(Strings, FreeingLowersUsedToTheLastLiveStringPlusSlack) {
  StringDescriptor* a = owning("aaaa", false);
  StringDescriptor* b = owning("bbbbbbbb", false);
  StringDescriptor* c = owning("cc", false);
  // Each string reserves its length plus 32 bytes of slack: 36 + 40 + 34 = 110.
  EXPECT_EQ(MainStringPool.used, (4u + 32) + (8 + 32) + (2 + 32));
  free_string(c);
  // With c gone, `used` drops to b's end plus b's slack.
  EXPECT_EQ(MainStringPool.used, static_cast<size_t>(b->data - MainStringPool.area) + 8 + 32);
  free_string(a);  // not the last: the top stays
  // Freeing a string that is not the last leaves `used` where it was.
  EXPECT_EQ(MainStringPool.used, static_cast<size_t>(b->data - MainStringPool.area) + 8 + 32);
  free_string(b);
  EXPECT_EQ(MainStringPool.used, 0u);
  EXPECT_EQ(MainStringPool.list.count, 0u);
}

TEST_F(Strings, CompactionClosesOnlyGapsWiderThanTheSlack) {
  StringDescriptor* a = owning("A", false);
  // After compaction B stays at 33: the gap behind A is exactly A's 32 bytes of slack, and only
  // wider gaps are closed.
  StringDescriptor* b = owning("B", false);  // 32 bytes (A's slack) behind A's end: stays
  StringDescriptor* wide = owning(std::string(100, 'w'), false);
  StringDescriptor* c = owning("C", false);  // 165 bytes behind B's end once `wide` is gone
  free_string(wide);
  compact_main_pool(0);
  EXPECT_EQ(a->data, MainStringPool.area);
  // C is moved to the byte right after B's one byte, so B keeps no slack once C moves down.
  EXPECT_EQ(b->data, MainStringPool.area + 33);
  EXPECT_EQ(c->data, MainStringPool.area + 34);
  EXPECT_EQ(text_of(a) + text_of(b) + text_of(c), "ABC");
  // 35 is C's position 34 plus its one byte.
  EXPECT_EQ(MainStringPool.used, 35u) << "the last string keeps no slack";
  EXPECT_EQ(MainStringPool.size, DefaultStringsConfig.main_pool_size) << "plenty of room: no growth";
}

TEST_F(Strings, ARequestThatStillDoesNotFitGrowsThePoolAndKeepsEveryString) {
  StringsConfig config = DefaultStringsConfig;
  config.main_pool_size = 256;
  strings_init(config);
  std::vector<StringDescriptor*> kept;
  // Four 20-byte strings take 4 × 52 = 208 bytes of the 256, with no gaps, so compaction cannot
  // make room for 200 more.
  for (int i = 0; i < 4; ++i) kept.push_back(owning(std::string(20, static_cast<char>('a' + i)), false));
  const size_t size = MainStringPool.size;
  StringDescriptor* big = new_string(200, false);
  // The pool grows to twice its size plus the request plus 32: with the configured 256 that is
  // 744.
  EXPECT_EQ(MainStringPool.size, size * 2 + 200 + 32);
  EXPECT_GE(big->data, MainStringPool.area);
  EXPECT_LE(big->data + 200, MainStringPool.area + MainStringPool.used);
  // Every string kept before the growth still reads the same afterwards.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(text_of(kept[static_cast<size_t>(i)]), std::string(20, static_cast<char>('a' + i)));
}

TEST_F(Strings, AMovingAssignmentCopiesFromWhereCompactionPutTheSource) {
  StringsConfig config = DefaultStringsConfig;
  config.main_pool_size = 256;
  strings_init(config);
  // The gap takes 52 bytes, the target 33 after it and the source 132 after that, 217 of the 256;
  // freeing the gap leaves a hole that compaction closes.
  StringDescriptor* gap = owning(std::string(20, 'g'), false);
  StringDescriptor* target = owning("t", false);
  const std::string text(100, 's');
  StringDescriptor* source = owning(text, false);  // a variable: listed, so compaction moves it
  free_string(gap);
  uint8_t* old_area = MainStringPool.area;
  // 100 bytes do not fit in the target's 33, so it must move; even after compaction there is no
  // room, so the area is grown. The copy then has to read the source where the move left it.
  assign_string(target, source);  // must move, does not fit, compacts and then grows the area
  EXPECT_NE(MainStringPool.area, old_area);
  EXPECT_EQ(MainStringPool.size, 256u * 2 + 100);
  EXPECT_EQ(source->data, MainStringPool.area);
  EXPECT_EQ(text_of(source), text);
  EXPECT_EQ(text_of(target), text);
  // The source now starts the new area and the target follows right after its 100 bytes; the size
  // is 2 × 256 + 100.
  EXPECT_EQ(target->data, MainStringPool.area + 100);
}

// ---- Variable storage ---------------------------------------------------------------------------

TEST_F(Strings, VariableStorageRoundsToEightAndStartsNewBlocksWhenFull) {
  StringsConfig config = DefaultStringsConfig;
  config.variable_block_size = 64;
  strings_init(config);
  // Requests are rounded up to multiples of 8: 4 and 1 take 8 bytes each and 9 takes 16, 32 of the
  // block's 64 in all.
  auto* first = static_cast<uint8_t*>(allocate_variable_storage(4));
  auto* second = static_cast<uint8_t*>(allocate_variable_storage(1));
  auto* third = static_cast<uint8_t*>(allocate_variable_storage(9));
  EXPECT_EQ(second - first, 8);
  EXPECT_EQ(third - second, 8);
  std::memset(first, 0x5A, 4);
  // 32 used, 32 left: a 32-byte chunk does not stay strictly below the end.
  auto* fourth = static_cast<uint8_t*>(allocate_variable_storage(32));
  EXPECT_EQ(VariableStorage.block_size, 32u + 2 * 64);
  EXPECT_EQ(VariableStorage.next_free, fourth + 32);
  // The earlier block is kept, so the bytes written into `first` are still there.
  EXPECT_EQ(first[3], 0x5A) << "the old block stays";
  // The fresh block comes back zero-filled.
  EXPECT_EQ(fourth[0], 0);

  PendingError.store(0);
  // A negative size gives null and error 5 rather than a block.
  EXPECT_EQ(allocate_variable_storage(-1), nullptr);
  EXPECT_EQ(PendingError.load(), 5u);
}

// ---- Bad arguments -------------------------------------------------------------------------------

TEST_F(Strings, BadArgumentsRaiseError5AndLeaveThePoolsSound) {
  struct Case {
    const char* name;
    StringDescriptor* (*run)();
  };
  // Each case passes one bad argument. The call must record error 5, return null or an empty
  // string, and leave the pools sound.
  const Case cases[] = {
      {"negative text length", [] { return new_text_string(Literal, -1); }},
      {"absent text with a length", [] { return new_text_string(nullptr, 4); }},
      {"negative fixed length", [] { return new_fixed_string(nullptr, -2, true); }},
      {"assign into nothing", [] { return assign_string(nullptr, owning("x", true)); }},
      {"concat with nothing", [] { return concat_strings(owning("x", true), nullptr); }},
      {"part of nothing", [] { return left_part(nullptr, 1); }},
      {"case of nothing", [] { return to_lower_case(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingError.store(0);
    StringDescriptor* result = c.run();
    EXPECT_EQ(PendingError.load(), 5u);
    // Some calls return a string even on error; when they do, it must be empty.
    if (result != nullptr) {
      EXPECT_EQ(result->length, 0);
    }
    // Frees whatever temporaries the case made, such as the owning "x" operands, so the checks
    // below see empty lists.
    release_temporaries(1, 0);
    EXPECT_STREQ(check_string_pools(), nullptr);
    EXPECT_EQ(MainStringPool.list.count, 0u);
  }
  // Null text with no length is taken as an empty string rather than an error.
  EXPECT_EQ(text_of(new_text_string(nullptr)), "");
  release_temporaries(1, 0);
}

// ---- Critical errors: a box, then exit code 0 ----------------------------------------------------

int32_t answer_ok(const char*, const char*, uint32_t, unsigned long) { return BoxAnswerOk; }

// One dying-child case: the call that must raise the box, and the pattern its standard-error
// output must match.
struct CriticalCase {
  const char* name;
  void (*run)();
  const char* log;  // what the box writes to standard error
};

// Each case in a dying child: the runtime made by `prepare`, then the case, which must end the
// process with exit code 0 after its box.
void expect_critical_exits(const CriticalCase* cases, size_t count, void (*prepare)()) {
  for (const CriticalCase& c : std::span(cases, count)) {
    SCOPED_TRACE(c.name);
    // Runs in a child process. frame_init and the answer_ok hook replace the failing hook, so the
    // box returns and the runtime then ends the child with code 0, which the parent expects along
    // with matching output.
    EXPECT_EXIT(
        {
          frame_init();
          MessageBoxHook = answer_ok;
          prepare();
          c.run();
        },
        ::testing::ExitedWithCode(0), c.log);
  }
}

TEST(StringsDeathTest, OutOfRoomEndsWithTheCriticalBox) {
  // The threadsafe style starts a fresh run of the test program for each child, rather than only
  // forking the current state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CriticalCase cases[] = {
      {"string above the largest length", [] { new_string(0x80000000u, false); },
       "Critical Error #12 ==.Out of memory"},
      {"segment full after compaction",
       [] {
         // 60000 and 6000 bytes together exceed the 65536-byte segment, so even compaction leaves
         // no room for the second.
         new_segment_string(60000, false);
         new_segment_string(6000, false);
       },
       "Critical Error #13 ==.Out of memory"},
      {"no room for a string's mirror",
       [] {
         // The live temporary takes every byte between `used` and the top, and compaction cannot
         // reclaim it. The second string needs no bytes of its own, but still needs a 4-byte
         // mirror.
         new_segment_string(SegmentStringPool.top - SegmentStringPool.used, true);
         new_segment_string(0, false);
       },
       "Critical Error #14 ==.Out of memory"},
      {"no room for a fixed string's mirror",
       [] {
         new_segment_string(SegmentStringPool.top - SegmentStringPool.used, true);
         // Same situation, but the kept fixed field inside the segment is what asks for the
         // mirror.
         new_fixed_string(LowMemory + DataSegmentOffset + 16, 2, false);
       },
       "Critical Error #15 ==.Out of memory"},
  };
  // Each child starts from a default strings_init.
  expect_critical_exits(cases, std::size(cases), [] { strings_init(); });
}

TEST_F(Strings, ASegmentStringThatFitsOnlyAfterCompactionDoesNotEndTheProcess) {
  // A released temporary's bytes stay counted in `used` until a compaction. The new string's bytes
  // would fit exactly, its four-byte mirror would not: compaction must run first.
  free_string(new_segment_string(SegmentStringPool.top - SegmentStringPool.used - 2, true));
  StringDescriptor* s = segment_owning("ok", false);
  EXPECT_EQ(text_of(s), "ok");
  // 259 is the start-up 257 plus the two bytes of "ok".
  EXPECT_EQ(SegmentStringPool.used, 259u);
  free_string(s);
}

// Allocation failures, forced by capping the address space in the dying child. The sanitizers'
// allocators abort instead of returning null, so these run in the plain build only.
#ifndef QV_UNDER_SANITIZER
void cap_address_space() {
  // Caps both the soft and hard limit at 1 GiB of address space.
  const rlimit limit{size_t{1} << 30, size_t{1} << 30};
  setrlimit(RLIMIT_AS, &limit);
}

TEST(StringsDeathTest, AllocationFailuresEndWithTheirCriticalBox) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CriticalCase cases[] = {
      {"variable storage block", [] { allocate_variable_storage(0x7FFFFFF0); }, "Critical Error #4 ==.Out of memory"},
      {"main pool area", [] { new_string(0x7FFF0000u, false); }, "Critical Error #12 ==.Out of memory"},
      {"descriptor block",
       [] {
         StringsConfig config = DefaultStringsConfig;
         config.descriptor_block = 1u << 26;  // 3.5 GB of descriptors
         strings_init(config);
       },
       "Critical Error #1 ==.Out of memory"},
  };
  // strings_init runs before the cap is set, so the default start-up allocations still succeed.
  expect_critical_exits(cases, std::size(cases), [] {
    strings_init();
    cap_address_space();
  });
}

// Takes every byte the capped address space has left, so the next allocation of any size fails.
// The sink keeps the compiler from dropping allocations whose result is otherwise unused.
void* volatile MemorySink;
void exhaust_memory() {
  cap_address_space();
  // Takes memory in 1 MiB chunks, then 64 KiB, then 4096 bytes, each size until malloc returns
  // null.
  for (size_t size : {size_t{1} << 20, size_t{1} << 16, size_t{4096}}) {
    for (void* p = std::malloc(size); p != nullptr; p = std::malloc(size)) MemorySink = p;
  }
  // Free chunks of every small size may still sit in the allocator's bins.
  for (size_t size = 1024; size >= 8; size -= 8) {
    for (void* p = std::malloc(size); p != nullptr; p = std::malloc(size)) MemorySink = p;
  }
}

TEST(StringsDeathTest, ListsAndTheRecyclingStackThatCannotGrowEndWithTheirCriticalBox) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Capacities of two make the first doublings come after a handful of strings.
  const CriticalCase cases[] = {
      {"recycling stack",
       [] {
         // The first doubling stays inside the allocator's smallest chunk; the second cannot.
         StringDescriptor* kept[4];
         // Four descriptors are handed out while memory remains; freeing them afterwards pushes
         // them onto the recycling stack, which must grow past its capacity.
         for (StringDescriptor*& s : kept) s = new_string(0, false);
         exhaust_memory();
         for (StringDescriptor* s : kept) free_string(s);
       },
       "Critical Error #8 ==.Out of memory"},
      {"segment list",
       [] {
         exhaust_memory();
         // Each new segment temporary is listed, so the segment list must grow with no memory
         // left.
         for (int i = 0; i < 3; ++i) new_segment_string(1, true);
       },
       "Critical Error #9 ==.Out of memory"},
      {"main list",
       [] {
         exhaust_memory();
         // Four kept strings overfill the main list's small capacity.
         for (int i = 0; i < 4; ++i) new_string(0, false);
       },
       "Critical Error #10 ==.Out of memory"},
      {"temporaries",
       [] {
         exhaust_memory();
         // Each text string is a temporary on the list, so adding them forces the temporaries list
         // to grow.
         for (int i = 0; i < 3; ++i) new_text_string("t");
       },
       "Critical Error #11 ==.Out of memory"},
  };
  // A small configuration, so the lists and the stack reach their capacities after a handful of
  // strings.
  expect_critical_exits(cases, std::size(cases), [] { strings_init(StringsConfig{4096, 2, 2, 1, 64, 64}); });
}
#endif

}  // namespace
