// Keyboard: translation, the KeyBuffer ring in emulated memory, status bytes, the queues and the
// special keys, all driven through the callbacks and key_pressed/key_released as the window does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/x11.h"
#include "runtime/frame/frame.h"
#include "runtime/input/keyboard.h"
#include "runtime/services/clock.h"
#include "runtime/services/low_memory.h"
#include "runtime/services/strings.h"

namespace {

// Counts calls of FullScreenStepHook. SetUp zeroes it and installs the counting hook, so
// SpecialKeyEffects can compare it with each case's expected number of steps.
int FullScreenSteps = 0;
// The answer the fake lock-and-modifier query gives. SetUp resets it to all off, and tests set
// single fields before calling take_startup_key_states or sync_lock_keys.
KeyStates FakeStates{};
// Copies FakeStates out and always reports an answer. StartupWithoutAnAnswerHoldsNothing swaps in
// a query that returns false to cover the other path.
bool fake_key_states(KeyStates* states) {
  *states = FakeStates;
  return true;
}

// Each test starts from a fresh keyboard, and the window system query is replaced by
// fake_key_states. Table-driven tests call SetUp again at the top of every case, so no case sees
// another's held keys, queues or flags.
class Keyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before keyboard_init because it clears LowMemory. After SetUp the ring's head and tail
    // offsets read 30 and the third status byte reads 0x10, which a later clear would wipe.
    strings_init();  // also clears LowMemory
    frame_init();
    keyboard_init();
    // Tests such as ReleasesDoNotWake expect WakeFlag to stay 0 until a press, so both flags start
    // cleared.
    WakeFlag.store(0);
    ForceRefresh.store(0);
    FullScreenSteps = 0;
    // A captureless lambda, so it converts to the plain function pointer the hook holds.
    FullScreenStepHook = [] { ++FullScreenSteps; };
    FakeStates = KeyStates{};
    KeyStateQuery = fake_key_states;
  }

  // Everything the KeyBuffer holds, as read_key_text returns it, one string per key.
  static std::vector<std::string> drain_text() {
    // Reads until read_key_text returns an empty string, so a key whose text were empty would end
    // the drain early. Each read is released back to its mark so temporaries do not pile up across
    // the loop.
    std::vector<std::string> keys;
    for (;;) {
      uint32_t mark = temp_mark();
      StringDescriptor* s = read_key_text();
      std::string text(reinterpret_cast<const char*>(s->data), s->length);
      release_temporaries(mark, 0);
      if (text.empty()) return keys;
      keys.push_back(text);
    }
  }
  // read_key_hit returns 0 when the queue is empty, which ends the loop. This works because
  // character 0 is queued as KeyNul, never as 0.
  static std::vector<int32_t> drain_hits() {
    std::vector<int32_t> hits;
    while (int32_t code = read_key_hit()) hits.push_back(code);
    return hits;
  }
  // Copies only the first count bytes; bytes past count are stale.
  static std::vector<uint8_t> scan_codes() {
    return {ScanCodeQueue.bytes, ScanCodeQueue.bytes + ScanCodeQueue.count};
  }
  // Presses the modifiers without releasing them, then throws away their hit entries and scan
  // codes. The case that follows then sees only the key under test, with the modifiers still held.
  static void hold(const std::vector<KeyCode>& codes) {
    for (KeyCode c : codes) key_pressed(c);
    drain_hits();
    ScanCodeQueue.count = 0;
  }
};

// Builds byte strings that can hold 0 and values above 127, e.g. bytes({0, 59}) is the two-byte
// text of F1.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// ---- Translation table ---------------------------------------------------------------------------

TEST(KeyTranslationTable, RowsAtTheBoundaries) {
  // index is the table row. The other fields are the expected scan code and the results in the
  // normal, Shift, Ctrl and Alt states.
  struct Row { int index; int scan, normal, shift, ctrl, alt; };
  const Row rows[] = {
      {'A', 30, 'A', 'A', 1, 30 * 256},      {'a', 30, 'a', 'a', 1, 30 * 256},
      {'Z', 44, 'Z', 'Z', 26, 44 * 256},     {'z', 44, 'z', 'z', 26, 44 * 256},
      {'M', 50, 'M', 'M', 13, 50 * 256},     {'1', 2, '1', '1', 0, 120 * 256},
      {'!', 2, '!', '!', 0, 120 * 256},      {'@', 3, '@', '@', 3 * 256, 121 * 256},
      {'^', 7, '^', '^', 30, 125 * 256},     {'0', 11, '0', '0', 0, 129 * 256},
      {'_', 12, '_', '_', 31, 130 * 256},    {'+', 13, '+', '+', 0, 131 * 256},
      {'{', 26, '{', '{', 27, 26 * 256},     {'}', 27, '}', '}', 29, 27 * 256},
      {'|', 43, '|', '|', 28, 43 * 256},     {':', 39, ':', ':', 0, 39 * 256},
      {'"', 40, '"', '"', 0, 40 * 256},      {'~', 41, '~', '~', 0, 41 * 256},
      {'<', 51, '<', '<', 0, 51 * 256},      {'?', 53, '?', '?', 0, 53 * 256},
      {8, 14, 8, 8, 127, 14 * 256},          {9, 15, 9, 15 * 256, 148 * 256, 0},
      {13, 28, 13, 13, 10, 0},               {27, 1, 27, 27, 27, 0},
      {32, 57, 32, 32, 32, 0},
      {256 + 59, 59, 59 * 256, 84 * 256, 94 * 256, 104 * 256},   // F1
      {256 + 68, 68, 68 * 256, 93 * 256, 103 * 256, 113 * 256},  // F10
      // F11 and F12 under their key codes (133 and 134 x 256), with their scan codes 87 and 88.
      {256 + 133, 87, 133 * 256, 133 * 256, 137 * 256, 139 * 256},
      {256 + 134, 88, 134 * 256, 134 * 256, 138 * 256, 140 * 256},
      {256 + 71, 71, 71 * 256, 71 * 256, 119 * 256, 151 * 256},  // Home
      {256 + 83, 83, 83 * 256, 83 * 256, 147 * 256, 163 * 256},  // Delete
      // Not translated.
      {0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {7, 0, 0, 0, 0, 0}, {10, 0, 0, 0, 0, 0},
      {31, 0, 0, 0, 0, 0}, {127, 0, 0, 0, 0, 0}, {128, 0, 0, 0, 0, 0}, {255, 0, 0, 0, 0, 0},
      {256 + 1, 0, 0, 0, 0, 0}, {256 + 58, 0, 0, 0, 0, 0}, {256 + 70, 0, 0, 0, 0, 0},
      {256 + 84, 0, 0, 0, 0, 0}, {256 + 87, 0, 0, 0, 0, 0}, {511, 0, 0, 0, 0, 0},
  };
  // Each row is checked field by field, and is_translated must agree with a nonzero scan code, so
  // the untranslated rows at the end must read all zero.
  for (const Row& r : rows) {
    const KeyTranslation& t = KeyTranslationTable[r.index];
    SCOPED_TRACE("row " + std::to_string(r.index));
    EXPECT_EQ(t.scan_code, r.scan);
    EXPECT_EQ(t.normal, r.normal);
    EXPECT_EQ(t.shift, r.shift);
    EXPECT_EQ(t.ctrl, r.ctrl);
    EXPECT_EQ(t.alt, r.alt);
    EXPECT_EQ(is_translated(t), r.scan != 0);
  }
  // Counts over the whole table, so an extra translated row anywhere fails the total even if no
  // boundary row above changed.
  int translated = 0;
  for (const KeyTranslation& t : KeyTranslationTable) translated += is_translated(t);
  // 52 letters, 20 digit rows, 22 symbol rows, 5 control keys, 12 function and 10 navigation keys.
  EXPECT_EQ(translated, 52 + 20 + 22 + 5 + 12 + 10);
}

// ---- What a press puts in the KeyBuffer and the KeyHitQueue ------------------------------------

TEST_F(Keyboard, PressesReadBackAsText) {
  // held keys are pressed first with hold, then code is pressed once and never released.
  struct Case {
    const char* name;
    std::vector<KeyCode> held;
    KeyCode code;
    std::vector<std::string> text;  // what read_key_text gives
    int32_t hit;                    // what read_key_hit gives (0: nothing)
  };
  // For example Alt+x gives 0 and x's scan code 45. Ctrl+c gives character 3. An untranslated
  // extended key 70 x 256 still reads as 0 and 70.
  const Case cases[] = {
      {"letter", {}, 'a', {"a"}, 'a'},
      {"untranslated character", {}, 200, {bytes({200})}, 200},
      {"F1", {}, KeyF1, {bytes({0, 59})}, KeyF1},
      {"Shift+F1", {KeyLeftShift}, KeyF1, {bytes({0, 84})}, KeyF1},
      {"Ctrl+F11", {KeyLeftCtrl}, KeyF11, {bytes({0, 137})}, KeyF11},
      {"Alt+F12", {KeyRightAlt}, KeyF12, {bytes({0, 140})}, KeyF12},
      {"Alt+x", {KeyRightAlt}, 'x', {bytes({0, 45})}, 'x'},
      {"Ctrl+letter row", {KeyLeftCtrl}, 'c', {bytes({3})}, 'c'},
      {"Alt over Ctrl", {KeyLeftCtrl, KeyLeftAlt}, 'c', {bytes({0, 46})}, 'c'},
      {"Alt+Tab gives nothing", {KeyLeftAlt}, 9, {}, 9},
      {"Ctrl+1 gives nothing", {KeyRightCtrl}, '1', {}, '1'},
      {"Shift+Tab", {KeyRightShift}, 9, {bytes({0, 15})}, 9},
      {"untranslated extended key", {}, 70 * 256, {bytes({0, 70})}, 70 * 256},
      {"character 0", {}, 0, {bytes({0})}, KeyNul},
      {"Shift alone", {}, KeyLeftShift, {}, KeyLeftShift},
      {"Delete", {}, KeyDelete, {bytes({0, 83})}, KeyDelete},
  };
  // Exactly one hit is expected because hold drained the modifiers' entries and no release
  // follows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    hold(c.held);
    key_pressed(c.code);
    EXPECT_EQ(drain_text(), c.text);
    EXPECT_EQ(drain_hits(), std::vector<int32_t>{c.hit});
    // Every press wakes here, including Shift alone, even when nothing reaches the KeyBuffer.
    EXPECT_EQ(WakeFlag.load(), 1);
  }
}

// The callback receives the character as already changed by Ctrl (1 for Ctrl+A). The hit is still
// the key's row code: 'a', or 'A' with Shift too. Ctrl with 10 becomes Enter, code 13, scan 28;
// without Ctrl, 10 is stored with scan 0. 127 becomes Delete, 0 and 83.
TEST_F(Keyboard, CharacterCallbackAppliesCtrlAndDelete) {
  struct Case {
    std::vector<KeyCode> held;
    uint8_t character;
    int32_t hit;
    std::string text;
  };
  const Case cases[] = {
      {{KeyLeftCtrl}, 1, 'a', bytes({1, 30})},                 // Ctrl+A: character 1, scan 30
      {{KeyLeftCtrl, KeyLeftShift}, 1, 'A', bytes({1, 30})},
      {{KeyRightCtrl}, 26, 'z', bytes({26, 44})},
      {{KeyLeftCtrl}, 10, 13, bytes({10, 28})},                // Ctrl+Enter
      {{}, 10, 10, bytes({10, 0})},                            // no Ctrl: untranslated 10
      {{}, 127, KeyDelete, bytes({0, 83})},
      {{}, 'q', 'q', bytes({'q', 16})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hit);
    SetUp();
    hold(c.held);
    character_key_callback(c.character, true);
    ASSERT_EQ(key_buffer_count(), 1);
    uint8_t ch = 0, scan = 0;
    ASSERT_TRUE(take_key_buffer_entry(&ch, &scan));
    EXPECT_EQ(bytes({ch, scan}), c.text);
    // The release queues the negated code, so each case expects its hit and then minus its hit.
    character_key_callback(c.character, false);
    EXPECT_EQ(drain_hits(), (std::vector<int32_t>{c.hit, -c.hit}));
  }
}

TEST_F(Keyboard, SpecialKeyNumbersMapToCodes) {
  // Number 10 maps to 17408, which is 68 x 256, F10's scan code in the extended form.
  const std::pair<int, KeyCode> table[] = {
      {1, KeyF1},        {4, KeyF4},        {10, 17408},       {11, KeyF11},      {12, KeyF12},
      {100, KeyLeft},    {101, KeyUp},      {102, KeyRight},   {103, KeyDown},    {104, KeyPageUp},
      {105, KeyPageDown}, {106, KeyHome},   {107, KeyEnd},     {108, KeyInsert},
      {112, KeyLeftShift}, {113, KeyRightShift}, {114, KeyLeftCtrl}, {115, KeyRightCtrl},
      {116, KeyLeftAlt}, {117, KeyRightAlt},
  };
  for (const auto& [number, code] : table) {
    special_key_callback(number, true);
    special_key_callback(number, false);
    EXPECT_EQ(drain_hits(), (std::vector<int32_t>{code, -code})) << number;
  }
  // Ignored numbers queue nothing. No SetUp runs inside this test, so state from the pairs above
  // carries over.
  for (int ignored : {0, 13, 99, 109, 111, 118, -1, 1000}) {
    special_key_callback(ignored, true);
    EXPECT_EQ(read_key_hit(), 0) << ignored;
  }
  // Every pair above was pressed and released and the ignored numbers held nothing, so only the
  // insert-mode key from number 108 remains held.
  EXPECT_EQ(HeldKeys, std::vector<KeyCode>{KeyInsertOn});  // Insert toggled insert mode
}

// ---- KeyBuffer ring ------------------------------------------------------------------------------

TEST_F(Keyboard, FullRingKeepsTheFirstFifteen) {
  // The ring has 16 two-byte slots (offsets 30 to 60). It keeps one free, so it holds 15, and the
  // 16th press is not stored.
  for (int i = 0; i < 16; ++i) key_pressed('a' + i);
  EXPECT_EQ(key_buffer_count(), 15);
  std::vector<std::string> expected;
  for (int i = 0; i < 15; ++i) expected.push_back(std::string(1, static_cast<char>('a' + i)));
  EXPECT_EQ(drain_text(), expected);
  EXPECT_EQ(drain_hits().size(), 16u);  // the hit queue is not the ring: nothing lost there
}

// The head and tail offsets must stay even and between 30 and 60. The two bytes after the last
// slot are filled with 0xEE and must come through untouched.
TEST_F(Keyboard, RingWrapsAndStaysInItsSlots) {
  EXPECT_EQ(LowMemory[KeyBufferHeadAddress], 30);
  EXPECT_EQ(LowMemory[KeyBufferTailAddress], 30);
  LowMemory[0x43E] = 0xEE;  // the bytes after the last slot
  LowMemory[0x43F] = 0xEE;
  for (int round = 0; round < 40; ++round) {
    // Batches of 1 to 7 keys shift the wrap point to a different slot over the 40 rounds.
    int batch = 1 + round % 7;
    for (int i = 0; i < batch; ++i) key_pressed('A' + (round + i) % 26);
    for (int i = 0; i < batch; ++i) {
      uint8_t ch = 0, scan = 0;
      ASSERT_TRUE(take_key_buffer_entry(&ch, &scan));
      EXPECT_EQ(ch, 'A' + (round + i) % 26);
      EXPECT_EQ(scan, KeyTranslationTable[ch].scan_code);
    }
    // Each offset sits in two bytes, and the upper one must stay 0.
    for (size_t a : {KeyBufferHeadAddress, KeyBufferTailAddress}) {
      uint8_t offset = LowMemory[a];
      EXPECT_TRUE(offset >= 30 && offset <= 60 && offset % 2 == 0) << int(offset);
      EXPECT_EQ(LowMemory[a + 1], 0);
    }
  }
  EXPECT_EQ(LowMemory[0x43E], 0xEE);
  EXPECT_EQ(LowMemory[0x43F], 0xEE);
}

// ---- Status bytes ----------------------------------------------------------------------------------

TEST_F(Keyboard, StatusBytesFollowHeldKeys) {
  struct Case {
    const char* name;
    std::vector<KeyCode> pressed;
    uint8_t s417, s418, s496;
  };
  // For example left Ctrl sets 0x04 in the first byte and 0x01 in the second. Right Ctrl sets 0x04
  // in the first byte and 0x01 in the third, giving 0x11 on top of its resting 0x10.
  const Case cases[] = {
      {"nothing", {}, 0x00, 0x00, 0x10},
      {"right Shift", {KeyRightShift}, 0x01, 0x00, 0x10},
      {"left Shift", {KeyLeftShift}, 0x02, 0x00, 0x10},
      {"left Ctrl", {KeyLeftCtrl}, 0x04, 0x01, 0x10},
      {"right Ctrl", {KeyRightCtrl}, 0x04, 0x00, 0x11},
      {"left Alt", {KeyLeftAlt}, 0x08, 0x02, 0x10},
      {"right Alt", {KeyRightAlt}, 0x08, 0x00, 0x12},
      {"Num Lock on", {KeyNumLockOn}, 0x20, 0x00, 0x10},
      {"Caps Lock on", {KeyCapsLockOn}, 0x40, 0x00, 0x10},
      {"Scroll Lock key toggles", {KeyScrollLock}, 0x10, 0x10, 0x10},
      {"Insert toggles insert mode", {KeyInsert}, 0x80, 0x80, 0x10},
      // The pause path recomputes nothing; the next modifier press shows Pause still held.
      {"Pause held", {KeyPause, 'a', KeyLeftShift}, 0x02, 0x08, 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Keys are pressed in order and never released, so their bits add up.
    for (KeyCode k : c.pressed) key_pressed(k);
    EXPECT_EQ(LowMemory[KeyStatus1Address], c.s417);
    EXPECT_EQ(LowMemory[KeyStatus2Address], c.s418);
    EXPECT_EQ(LowMemory[KeyStatus3Address], c.s496);
  }
}

TEST_F(Keyboard, LockToggleKeysAndTheirRepeats) {
  key_pressed(KeyScrollLock);
  // Since the key was never released, a second press counts as a repeat. The third press, after
  // the release, turns the toggle off.
  key_pressed(KeyScrollLock);  // auto-repeat: no second toggle
  EXPECT_TRUE(is_key_held(KeyScrollLockOn));
  key_released(KeyScrollLock);
  EXPECT_EQ(LowMemory[KeyStatus1Address], 0x10);
  EXPECT_EQ(LowMemory[KeyStatus2Address], 0x00);
  key_pressed(KeyScrollLock);
  EXPECT_FALSE(is_key_held(KeyScrollLockOn));

  key_pressed(KeyInsert);
  key_pressed(KeyInsert);
  key_released(KeyInsert);
  EXPECT_EQ(LowMemory[KeyStatus1Address] & 0x80, 0x80);
  EXPECT_EQ(LowMemory[KeyStatus2Address] & 0x80, 0x00);
  hold({KeyLeftShift});
  // With Shift held, Insert does not toggle, so insert mode stays on from the presses above.
  key_pressed(KeyInsert);  // with Shift: no toggle
  EXPECT_TRUE(is_key_held(KeyInsertOn));
}

// ---- Queues ------------------------------------------------------------------------------------------

TEST_F(Keyboard, FullHitQueueDropsTheOldest) {
  // With releases only, N + 9 entries go in and N - 1 come out, the newest ones. For example, with
  // a size N of 16: 25 entries, 15 kept, -11 first and -25 last.
  const int total = KeyHitQueueSize + 9;
  for (int i = 1; i <= total; ++i) key_released(i);  // releases only: nothing reaches the ring
  std::vector<int32_t> hits = drain_hits();
  ASSERT_EQ(hits.size(), KeyHitQueueSize - 1);
  EXPECT_EQ(hits.front(), -(total - static_cast<int>(KeyHitQueueSize) + 2));
  EXPECT_EQ(hits.back(), -total);
  // The kept entries must be consecutive, so none is dropped from the middle.
  for (size_t i = 1; i < hits.size(); ++i) ASSERT_EQ(hits[i], hits[i - 1] - 1);
}

TEST_F(Keyboard, ScanCodeQueueMakeBreakRepeatAndOverflow) {
  // The three presses of 'a' leave one make code 30. A break adds 128 even for a key not held, as
  // with left Ctrl's 29. 200 has no scan code and so no make code, but it still reaches the
  // KeyBuffer.
  key_pressed('a');
  key_pressed('a');
  key_pressed('a');
  key_released('a');
  key_pressed(KeyUp);
  key_pressed(KeyF11);  // key code 133 x 256, scan code 87
  key_released(KeyLeftCtrl);
  key_pressed(200);  // untranslated: no make code
  EXPECT_EQ(scan_codes(), (std::vector<uint8_t>{30, 30 + 128, 72, 87, 29 + 128}));
  EXPECT_EQ(key_buffer_count(), 6);  // the held key repeated three times

  // Clears only the scan code queue. Then 300 alternating presses fill it to ScanCodeQueueSize;
  // press 299 is an 'a', and it must be the last byte.
  clear_key_queues(3, true);
  for (int i = 0; i < 300; ++i) key_pressed(i % 2 ? 'a' : 'b');
  ASSERT_EQ(ScanCodeQueue.count, ScanCodeQueueSize);
  EXPECT_EQ(ScanCodeQueue.bytes[ScanCodeQueueSize - 1], 30);  // the newest ('a') is last
}

TEST_F(Keyboard, ClearKeyQueuesByWhich) {
  // One press and release of 'x' puts one entry in the KeyBuffer, two in the hit queue and two
  // scan codes, so each queue has something to clear.
  auto fill = [] {
    key_pressed('x');
    key_released('x');
  };
  // which 1 clears the KeyBuffer, 2 the hit queue and 3 the scan codes. Without a given value all
  // three are cleared.
  struct Case { int32_t which; bool given; bool buffer_kept, hits_kept, scans_kept; };
  const Case cases[] = {
      {1, true, false, true, true},
      {2, true, true, false, true},
      {3, true, true, true, false},
      {0, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    SetUp();
    fill();
    clear_key_queues(c.which, c.given);
    EXPECT_EQ(key_buffer_count() != 0, c.buffer_kept);
    EXPECT_EQ(ScanCodeQueue.count != 0, c.scans_kept);
    EXPECT_EQ(read_key_hit() != 0, c.hits_kept);
    EXPECT_EQ(PendingError.load(), 0u);
  }
  // An out-of-range value with given set raises error 5 and leaves the KeyBuffer as it was.
  for (int32_t bad : {0, 4, -1}) {
    SetUp();
    fill();
    clear_key_queues(bad, true);
    EXPECT_EQ(PendingError.load(), 5u) << bad;
    EXPECT_EQ(key_buffer_count(), 1);
  }
}

TEST_F(Keyboard, PendingErrorStopsReadsAndClears) {
  // While an error is pending, clearing does nothing and a text read returns empty without taking
  // the entry. key_state answers 0 even for a held key.
  key_pressed('k');
  PendingError.store(5);
  clear_key_queues(0, false);
  EXPECT_EQ(key_buffer_count(), 1);
  uint32_t mark = temp_mark();
  EXPECT_EQ(read_key_text()->length, 0);
  release_temporaries(mark, 0);
  EXPECT_EQ(key_buffer_count(), 1);
  EXPECT_EQ(key_state('k'), 0);
}

TEST_F(Keyboard, KeyStateQuery) {
  // A held key reads -1 and a released or never-pressed key reads 0. Asking about key 0 reads 0
  // and raises error 5.
  key_pressed('k');
  EXPECT_EQ(key_state('k'), -1);
  EXPECT_EQ(key_state('j'), 0);
  key_released('k');
  EXPECT_EQ(key_state('k'), 0);
  EXPECT_EQ(key_state(0), 0);
  EXPECT_EQ(PendingError.load(), 5u);
}

TEST_F(Keyboard, CharacterZeroIsHeldAs200013) {
  // Character 0 is held and queued as KeyNul, so 0 stays free to mean an empty hit queue.
  key_pressed(0);
  EXPECT_TRUE(is_key_held(KeyNul));
  EXPECT_FALSE(is_key_held(0));
  key_released(0);
  EXPECT_TRUE(HeldKeys.empty());
  EXPECT_EQ(drain_hits(), (std::vector<int32_t>{KeyNul, -KeyNul}));
}

// ---- Break, Alt+F4, pause, Alt+Enter -----------------------------------------------------------

TEST_F(Keyboard, SpecialKeyEffects) {
  struct Case {
    const char* name;
    std::vector<KeyCode> held;
    KeyCode code;
    bool ended, paused;
    int full_screen_steps;
    int queued;  // entries reaching the KeyHitQueue
  };
  // Break, Ctrl+Scroll Lock and Alt+F4 end the program and queue nothing. Pause and Ctrl+Num Lock
  // set the pause bit and EventFlag. Alt+Enter takes one full-screen step and forces a refresh.
  // The same keys without these modifiers queue one hit.
  const Case cases[] = {
      {"Break", {}, KeyBreak, true, false, 0, 0},
      {"Ctrl+Scroll Lock", {KeyLeftCtrl}, KeyScrollLock, true, false, 0, 0},
      {"Alt+F4", {KeyRightAlt}, KeyF4, true, false, 0, 0},
      {"F4 alone", {}, KeyF4, false, false, 0, 1},
      {"Ctrl+F4", {KeyLeftCtrl}, KeyF4, false, false, 0, 1},
      {"Pause", {}, KeyPause, false, true, 0, 0},
      {"Ctrl+Num Lock", {KeyRightCtrl}, KeyNumLockOn, false, true, 0, 0},
      {"Alt+Enter", {KeyLeftAlt}, 13, false, false, 1, 0},
      {"Enter", {}, 13, false, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    hold(c.held);
    key_pressed(c.code);
    EXPECT_EQ(ProgramEnded.load() != 0, c.ended);
    EXPECT_EQ(PauseState.load() & 1, c.paused ? 1 : 0);
    EXPECT_EQ(EventFlag.load() != 0, c.paused);
    EXPECT_EQ(FullScreenSteps, c.full_screen_steps);
    EXPECT_EQ(ForceRefresh.load() != 0, c.full_screen_steps != 0);
    // Only the press is made, so a key that is queued gives one entry.
    EXPECT_EQ(static_cast<int>(drain_hits().size()), c.queued);
    EXPECT_EQ(WakeFlag.load(), 1);
  }
}

TEST_F(Keyboard, KeyAfterPauseOnlyEndsThePause) {
  // After Pause, the next key only ends the pause: it reaches neither the KeyBuffer nor the hit
  // queue. The key after that reads normally.
  key_pressed(KeyPause);
  key_released(KeyPause);
  drain_hits();
  key_pressed('a');
  EXPECT_EQ(PauseState.load(), 0);
  EXPECT_EQ(key_buffer_count(), 0);
  EXPECT_EQ(read_key_hit(), 0);
  key_pressed('b');
  EXPECT_EQ(drain_text(), std::vector<std::string>{"b"});
}

TEST_F(Keyboard, ReleasesDoNotWake) {
  // Releases leave WakeFlag at 0. A Shift press sets it but stores nothing in the KeyBuffer.
  key_released('a');
  key_released(KeyLeftShift);
  EXPECT_EQ(WakeFlag.load(), 0);
  key_pressed(KeyLeftShift);  // Shift alone wakes a pause but satisfies no key read
  EXPECT_EQ(WakeFlag.load(), 1);
  EXPECT_EQ(key_buffer_count(), 0);
}

// ---- Start-up states and lock-key mirroring ---------------------------------------------------------

TEST_F(Keyboard, StartupTakesOverLockAndModifierKeys) {
  // The answer's keys become held. The first status byte gets 0x10 for Scroll Lock, 0x02 for left
  // Shift, 0x08 for Alt and 0x40 for Caps Lock. The third byte becomes 0x12, its resting 0x10 plus
  // right Alt's 0x02. Nothing is typed into the ring.
  FakeStates.scroll_lock_on = true;
  FakeStates.left_shift_down = true;
  FakeStates.right_alt_down = true;
  FakeStates.caps_lock_on = true;
  take_startup_key_states();
  for (KeyCode k : {KeyScrollLockOn, KeyLeftShift, KeyRightAlt, KeyCapsLockOn})
    EXPECT_TRUE(is_key_held(k)) << k;
  EXPECT_FALSE(is_key_held(KeyNumLockOn));
  EXPECT_EQ(LowMemory[KeyStatus1Address], 0x10 | 0x02 | 0x08 | 0x40);
  EXPECT_EQ(LowMemory[KeyStatus3Address], 0x12);
  EXPECT_EQ(key_buffer_count(), 0);
  EXPECT_EQ(LowMemory[KeyBufferHeadAddress], 30);
}

TEST_F(Keyboard, StartupWithoutAnAnswerHoldsNothing) {
  // With no answer, nothing is held and the third status byte keeps its resting 0x10.
  KeyStateQuery = [](KeyStates*) { return false; };
  take_startup_key_states();
  EXPECT_TRUE(HeldKeys.empty());
  EXPECT_EQ(LowMemory[KeyStatus3Address], 0x10);
}

TEST_F(Keyboard, LockSyncFollowsTheToggles) {
  // A lock that turns on becomes a held key and queues its code once. A repeated sync with no
  // change queues nothing. Turning a lock off queues the negated code.
  FakeStates.caps_lock_on = true;
  sync_lock_keys();
  EXPECT_TRUE(is_key_held(KeyCapsLockOn));
  EXPECT_EQ(LowMemory[KeyStatus1Address] & 0x40, 0x40);
  sync_lock_keys();  // no change, no event
  EXPECT_EQ(drain_hits(), std::vector<int32_t>{KeyCapsLockOn});

  FakeStates.caps_lock_on = false;
  FakeStates.num_lock_on = true;
  sync_lock_keys();
  EXPECT_EQ(drain_hits(), (std::vector<int32_t>{-KeyCapsLockOn, KeyNumLockOn}));
  // 0x20 alone: Caps Lock's 0x40 is gone and only Num Lock is set.
  EXPECT_EQ(LowMemory[KeyStatus1Address], 0x20);
}

// Where the window system reports the lights, the reports are the only source: the display
// thread's pass asks nothing, and a report changes the keys as a poll's answer did.
TEST_F(Keyboard, LightReportsReplaceThePolling) {
  // While LockKeysFromEvents is 1, sync_lock_keys ignores the query even though FakeStates says
  // Caps Lock is on. Only the report's Num Lock becomes held, and since Caps Lock was never held,
  // its absence in the report queues nothing.
  LockKeysFromEvents.store(1);
  FakeStates.caps_lock_on = true;
  sync_lock_keys();
  EXPECT_FALSE(is_key_held(KeyCapsLockOn)) << "the pass asked after all";
  ASSERT_NE(X11EventCalls.lock_indicators, nullptr);
  KeyStates report{};
  report.num_lock_on = true;
  X11EventCalls.lock_indicators(report);
  EXPECT_TRUE(is_key_held(KeyNumLockOn));
  EXPECT_FALSE(is_key_held(KeyCapsLockOn));
  EXPECT_EQ(drain_hits(), std::vector<int32_t>{KeyNumLockOn});
  // Without reports (a server without the keyboard extension) the pass asks again.
  LockKeysFromEvents.store(0);
  // With the flag back at 0 the pass polls again, and the still-set caps_lock_on takes effect.
  sync_lock_keys();
  EXPECT_TRUE(is_key_held(KeyCapsLockOn));
}

TEST_F(Keyboard, ScrollLockToggleSurvivesAnUnlitIndicator) {
  // The key's toggle survives a sync whose answer shows Scroll Lock off. Once the answer shows it
  // on and then off, the off is followed. Only the key's press and release queue hits; changes in
  // the answer do not.
  key_pressed(KeyScrollLock);
  key_released(KeyScrollLock);
  sync_lock_keys();  // the indicator stays dark, as X leaves it
  EXPECT_TRUE(is_key_held(KeyScrollLockOn));
  FakeStates.scroll_lock_on = true;  // someone lit the indicator: follow it
  sync_lock_keys();
  EXPECT_TRUE(is_key_held(KeyScrollLockOn));
  FakeStates.scroll_lock_on = false;
  sync_lock_keys();
  EXPECT_FALSE(is_key_held(KeyScrollLockOn));
  EXPECT_EQ(LowMemory[KeyStatus1Address] & 0x10, 0);
  EXPECT_EQ(read_key_hit(), KeyScrollLock);  // the indicator itself makes no key event
  EXPECT_EQ(read_key_hit(), -KeyScrollLock);
  EXPECT_EQ(read_key_hit(), 0);
}

}  // namespace
