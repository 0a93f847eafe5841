// Randomised statements over the runtime strings, checked step by step against std::string values
// and the pool checker, in the start-up configuration and in a tiny one where compaction, list
// compaction, growth and new descriptor blocks happen all the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include "runtime/frame/frame.h"
#include "runtime/services/strings.h"
#include "tests/support/page_dump.h"

namespace {

const char Texts[] = "The quick brown fox jumps over the lazy dog. 0123456789 THE QUICK BROWN FOX! ~{}";

// Fixes how create makes a variable and how assign treats it. A Fixed variable keeps the length it
// was made with, while the other two take the source's text as it is.
enum class Kind { Main, Segment, Fixed };

// A slot with a null descriptor is a variable that does not exist yet. The value field mirrors the
// text the runtime must hold for that slot.
struct Variable {
  StringDescriptor* d = nullptr;
  std::string value;
  Kind kind = Kind::Main;
  // Backing bytes for a Fixed variable, which may use from 0 up to all 12 of them.
  std::array<uint8_t, 12> storage{};
};

// A string built during a statement and what it must hold.
struct Value {
  StringDescriptor* d;
  std::string expected;
};

class StringModel {
 public:
  explicit StringModel(uint32_t seed) : rng_(seed) {}

  // Statements run until the count is reached or a fatal assertion fails. After each one, every
  // temporary above the mark recorded at the start is released, and the mark must be back where it
  // was. PendingError is cleared so that an error raised by char_to_string in one statement is not
  // seen by the next.
  void run(int statements) {
    mark_ = temp_mark();
    for (int i = 0; i < statements && !::testing::Test::HasFatalFailure(); ++i) {
      statement();
      release_temporaries(mark_, 0);
      ASSERT_EQ(temp_mark(), mark_) << "statement " << i;
      check("after statement");
      PendingError.store(0);
    }
  }

  // Frees every live variable and releases what is left above the mark, so that the test can
  // compare the pools with their state after initialisation.
  void free_everything() {
    for (Variable& v : vars_) {
      if (v.d != nullptr) free_string(v.d);
      v.d = nullptr;
    }
    release_temporaries(mark_, 0);
  }

 private:
  // Uniform over 0 to below-1, so below must be at least 1; between is inclusive at both ends.
  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(rng_); }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  // The pool checker returns null when the pools are consistent and text otherwise. Then every
  // live variable's runtime text must equal its mirror.
  void check(const char* where) {
    ASSERT_STREQ(check_string_pools(), nullptr) << where;
    for (const Variable& v : vars_) {
      if (v.d != nullptr) {
        ASSERT_EQ(text_of(v.d), v.value) << where;
      }
    }
  }

  // A random slot among all ten. It returns null for an empty slot, and each caller has its own
  // fallback.
  Variable* some_variable() {
    Variable& v = vars_[static_cast<size_t>(pick(static_cast<int>(vars_.size())))];
    return v.d != nullptr ? &v : nullptr;
  }

  std::string random_bytes(int length) {
    std::string bytes(static_cast<size_t>(length), '\0');
    for (char& c : bytes) c = static_cast<char>(pick(256));
    return bytes;
  }

  // Writes bytes from the whole 0..255 range, so zero and high bytes pass through every operation.
  // The copy is skipped for length zero.
  Value filled(StringDescriptor* d) {
    std::string bytes = random_bytes(d->length);
    if (!bytes.empty()) std::memcpy(d->data, bytes.data(), bytes.size());
    return {d, bytes};
  }

  Value leaf() {
    switch (pick(8)) {
      case 0: {
        // Offset ranges over the text without its terminating zero, and length stays within the
        // rest of it. At the last character, for example, length is 0 or 1.
        const int offset = pick(static_cast<int>(sizeof Texts) - 1);
        const int length = pick(static_cast<int>(sizeof Texts) - offset);
        return {new_text_string(Texts + offset, length), std::string(Texts + offset, static_cast<size_t>(length))};
      }
      case 1: {
        // One draw in 40 gives an out-of-range code, 256 or -1 with equal odds. Such a code must
        // raise error 5 and yield an empty string.
        const int code = pick(40) == 0 ? (pick(2) != 0 ? 256 : -1) : pick(256);
        StringDescriptor* d = char_to_string(code);
        const bool valid = code >= 0 && code <= 255;
        if (!valid) {
          EXPECT_EQ(PendingError.load(), 5u);
        }
        return {d, valid ? std::string(1, static_cast<char>(code)) : std::string()};
      }
      case 2:
        // Uses the variable's own descriptor rather than a copy, so later operators work directly
        // on a live variable. An empty slot gives a new empty string instead.
        if (Variable* v = some_variable()) return {v->d, v->value};
        return {new_string(0, true), {}};
      case 3:
        return filled(new_string(static_cast<uint32_t>(between(0, 48)), true));
      case 4:
        return filled(new_segment_string(static_cast<uint32_t>(between(0, 24)), true));
      case 5:
        // The shared strings enter expressions as operands too. The test's end checks that the
        // space string still reads " ".
        return pick(2) != 0 ? Value{SharedEmptyString, ""} : Value{SharedSpaceString, " "};
      case 6: {
        Value v = filled(new_string(static_cast<uint32_t>(between(0, 16)), false));
        // make_temporary must return the same descriptor. The string then goes at the end of the
        // statement with the other temporaries.
        EXPECT_EQ(make_temporary(v.d), v.d);
        return v;
      }
      default: {
        // Scratch bytes keep whatever earlier fixed strings left there, so the expected text is
        // read back instead of predicted.
        uint8_t* storage = scratch_[static_cast<size_t>(pick(static_cast<int>(scratch_.size())))].data();
        Value v{new_fixed_string(storage, between(0, 8), true), {}};
        v.expected = text_of(v.d);
        return v;
      }
    }
  }

  Value expression(int depth) {
    // At depth 3 an expression nests at most three operators. Each level stops early one time in
    // three.
    if (depth == 0 || pick(3) == 0) return leaf();
    Value a = expression(depth - 1);
    Value result{};
    switch (pick(6)) {
      case 0: {
        Value b = expression(depth - 1);
        result = {concat_strings(a.d, b.d), a.expected + b.expected};
        if (b.expected.empty()) {
          EXPECT_EQ(result.d, a.d) << "an empty second operand gives the first";
        }
        break;
      }
      case 1: {
        // Counts run from -2 to size+2 so that negative and over-long counts are used too. For a
        // 5-byte operand, n = 7 keeps 5 bytes and n = -1 keeps none.
        const int n = between(-2, static_cast<int>(a.expected.size()) + 2);
        const size_t kept = static_cast<size_t>(std::clamp(n, 0, static_cast<int>(a.expected.size())));
        result = {left_part(a.d, n), a.expected.substr(0, kept)};
        break;
      }
      case 2: {
        const int n = between(-2, static_cast<int>(a.expected.size()) + 2);
        const size_t kept = static_cast<size_t>(std::clamp(n, 0, static_cast<int>(a.expected.size())));
        result = {right_part(a.d, n), a.expected.substr(a.expected.size() - kept)};
        break;
      }
      case 3:
        result = {to_upper_case(a.d), a.expected};
        // Only the 26 ASCII letters change; bytes above 127 are left as they are.
        for (char& c : result.expected)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        break;
      case 4:
        result = {to_lower_case(a.d), a.expected};
        for (char& c : result.expected)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        break;
      default: {
        // A variable on the left, so the result may be the variable itself or a copy of it.
        if (Variable* v = some_variable()) {
          result = {concat_strings(v->d, a.d), v->value + a.expected};
        } else {
          result = a;
        }
        break;
      }
    }
    // Checks pools and variables between operators, since an operator can move strings while one
    // is still in use.
    check("inside an expression");
    EXPECT_EQ(text_of(result.d), result.expected);
    return result;
  }

  void create(Variable& v) {
    v.kind = static_cast<Kind>(pick(3));
    switch (v.kind) {
      case Kind::Main:
        v.d = new_string(0, false);
        v.value.clear();
        break;
      case Kind::Segment:
        v.d = new_segment_string(0, false);
        v.value.clear();
        break;
      case Kind::Fixed:
        for (uint8_t& b : v.storage) b = static_cast<uint8_t>(pick(256));
        // Random bytes plus a random length up to 12 give the variable its starting text, which
        // the mirror then copies.
        v.d = new_fixed_string(v.storage.data(), between(0, static_cast<int>(v.storage.size())), false);
        v.value = text_of(v.d);
        break;
    }
  }

  void assign(Variable& v, const Value& source) {
    EXPECT_EQ(assign_string(v.d, source.d), v.d);
    if (v.kind == Kind::Fixed) {
      // A fixed variable keeps its length. Its new text is the source cut to that length and
      // padded with spaces, so with length 4, "ab" becomes "ab  " and "abcdef" becomes "abcd".
      std::string value = source.expected.substr(0, v.value.size());
      value.resize(v.value.size(), ' ');
      v.value = value;
    } else {
      v.value = source.expected;
    }
  }

  void statement() {
    Variable& v = vars_[static_cast<size_t>(pick(static_cast<int>(vars_.size())))];
    // Four cases in ten are assignments, so variables are more often built than freed.
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
      case 3:  // assignment, the common statement
        if (v.d == nullptr) create(v);
        assign(v, expression(3));
        break;
      case 4:
        if (v.d != nullptr) free_string(v.d);
        v.d = nullptr;
        break;
      case 5: {  // the benchmark's print statement
        StringDescriptor* work = new_string(0, false);
        const int code = pick(256);
        assign_string(work, char_to_string(code));
        EXPECT_EQ(text_of(work), std::string(1, static_cast<char>(code)));
        free_string(work);
        break;
      }
      case 6:  // a value built and left for the release
        expression(3);
        break;
      case 7: {  // a temporary freed by hand in the middle of the statement
        Value r = expression(2);
        // Only a temporary is freed here, since r may be a variable's or a shared descriptor.
        // Building another expression afterwards gives the release a list with a freed entry
        // inside it.
        if (r.d->is_temporary) free_string(r.d);
        expression(1);
        break;
      }
      case 8:  // a variable handed to the statement's temporaries ends with it
        if (v.d != nullptr) {
          // The temporaries now own the descriptor, so the slot is emptied and the descriptor goes
          // at the end of the statement.
          make_temporary(v.d);
          v.d = nullptr;
        }
        break;
      default:  // grow a variable from itself
        // The concatenation reads the variable while its result is assigned back to that same
        // variable. Fixed variables are left out because their length cannot grow.
        if (v.d != nullptr && v.kind != Kind::Fixed) {
          Value tail = expression(2);
          assign(v, Value{concat_strings(v.d, tail.d), v.value + tail.expected});
        }
        break;
    }
    check("in a statement");
  }

  std::mt19937 rng_;
  std::array<Variable, 10> vars_{};
  std::array<std::array<uint8_t, 8>, 3> scratch_{};
  uint32_t mark_ = 1;
};

// A critical error would end the process with exit code 0, which would pass for success.
int32_t unexpected_box(const char* text, const char* caption, uint32_t, unsigned long) {
  // stderr is unbuffered by default, so the message is written before _Exit ends the process with
  // status 1.
  std::fprintf(stderr, "unexpected box \"%s\": %s\n", caption, text);
  std::_Exit(1);
}

class StringsModel : public ::testing::TestWithParam<std::tuple<bool, uint32_t>> {
 protected:
  void SetUp() override {
    // frame_init runs before and after each test, so no test sees state left by another.
    frame_init();
    MessageBoxHook = unexpected_box;
  }
  void TearDown() override { frame_init(); }
};

TEST_P(StringsModel, RandomStatementsMatchPlainStringsAndFreeBackToTheStart) {
  const auto [torture, seed] = GetParam();
  strings_init(torture ? TortureStringsConfig : DefaultStringsConfig);
  // Taken after initialisation and before the ballast, as the baseline the segment pool must
  // return to.
  const uint32_t segment_used = SegmentStringPool.used;
  const uint32_t segment_count = SegmentStringPool.list.count;
  // In the tiny configuration a ballast string leaves the segment about 2 KB, so segment strings
  // are compacted (and their mirrors rewritten) again and again.
  StringDescriptor* ballast = torture ? new_segment_string(SegmentStringPool.top - SegmentStringPool.used - 2048, false) : nullptr;
  StringModel model(seed);
  model.run(5000);
  // A run cut short by a fatal failure leaves the mirrors incomplete, so freeing stops here.
  ASSERT_FALSE(HasFatalFailure());
  model.free_everything();
  free_string(ballast);

  EXPECT_STREQ(check_string_pools(), nullptr);
  EXPECT_EQ(MainStringPool.used, 0u);
  EXPECT_EQ(MainStringPool.list.count, 0u);
  // Exactly one entry is expected to remain on the temporary list.
  EXPECT_EQ(TempStringList.count, 1u);
  // Segment bytes come back at the next compaction, segment list slots when the list is compacted.
  compact_segment_pool(0);
  compact_string_list(SegmentStringPool.list, true);
  EXPECT_EQ(SegmentStringPool.used, segment_used);
  EXPECT_EQ(SegmentStringPool.list.count, segment_count) << "only the shared strings are left";
  EXPECT_EQ(text_of(SharedSpaceString), " ");
  if (torture) {
    // Each limit must end above its tiny starting value, which shows that the growth paths ran.
    EXPECT_GT(MainStringPool.size, TortureStringsConfig.main_pool_size) << "the tiny pool had to grow";
    EXPECT_GT(MainStringPool.list.capacity, TortureStringsConfig.list_capacity);
    EXPECT_GT(TempStringList.capacity, TortureStringsConfig.temp_capacity);
    EXPECT_GT(Descriptors.recycled_capacity, TortureStringsConfig.recycle_capacity);
  }
}

// Both configurations times four seeds give eight tests, named like TinySeed1 or StartUpSeed3.
INSTANTIATE_TEST_SUITE_P(Seeds, StringsModel,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1u, 2u, 3u, 20261213u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Tiny" : "StartUp") + "Seed" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
