/*
 * Turns key presses and releases from the X11 callbacks into the keyboard state the program reads:
 * the set of held keys, a key-hit queue of signed codes, a scan-code queue, and a key buffer of
 * character and scan pairs plus three status bytes in LowMemory. Keys enter through
 * character_key_callback or special_key_callback, which map them to key codes, and then through
 * key_pressed and key_released, which take KeyboardLock and update all of these together. Break,
 * Alt+F4, Pause and Alt+Enter are acted on there instead of being queued. A translation table
 * built once by a constexpr function picks each key's normal, Shift, Ctrl or Alt result for the
 * key buffer. Readers such as read_key_hit and take_key_buffer_entry take entries without the
 * lock, relying on atomic indices, and keyboard_init must run first to clear the state and install
 * the callbacks.
 */
#include "runtime/input/keyboard.h"

#include <algorithm>
#include <thread>

#include "platform/x11.h"
#include "runtime/frame/frame.h"
#include "runtime/services/clock.h"
#include "runtime/services/low_memory.h"
#include "runtime/services/strings.h"

// ================================================================================================
// Translation table
// ================================================================================================
namespace {

// An extended result: the scan code times 256, e.g. ext(120) = 30720; store_result_locked turns
// any result of 256 or more into a key-buffer entry with character 0 and scan result / 256.
constexpr int32_t ext(int32_t scan) { return scan * 256; }

// A character key whose normal and Shift results are the character itself.
struct CharacterRow {
  char character;
  uint8_t scan;
  // A value of 0 means the combination stores nothing in the key buffer (store_result_locked skips
  // it), as for Ctrl with '1'.
  int32_t ctrl, alt;
};
// Each shifted symbol has its own row with its base key's scan code, since the character arrives
// already shifted; both rows give the same Ctrl and Alt results.
constexpr CharacterRow CharacterRows[] = {
    {'1', 2, 0, ext(120)},   {'!', 2, 0, ext(120)},   {'2', 3, ext(3), ext(121)},
    {'@', 3, ext(3), ext(121)}, {'3', 4, 0, ext(122)}, {'#', 4, 0, ext(122)},
    {'4', 5, 0, ext(123)},   {'$', 5, 0, ext(123)},   {'5', 6, 0, ext(124)},
    {'%', 6, 0, ext(124)},   {'6', 7, 30, ext(125)},  {'^', 7, 30, ext(125)},
    {'7', 8, 0, ext(126)},   {'&', 8, 0, ext(126)},   {'8', 9, 0, ext(127)},
    {'*', 9, 0, ext(127)},   {'9', 10, 0, ext(128)},  {'(', 10, 0, ext(128)},
    {'0', 11, 0, ext(129)},  {')', 11, 0, ext(129)},
    {'-', 12, 31, ext(130)}, {'_', 12, 31, ext(130)}, {'=', 13, 0, ext(131)},
    {'+', 13, 0, ext(131)},  {'[', 26, 27, ext(26)},  {'{', 26, 27, ext(26)},
    {']', 27, 29, ext(27)},  {'}', 27, 29, ext(27)},  {'\\', 43, 28, ext(43)},
    {'|', 43, 28, ext(43)},  {';', 39, 0, ext(39)},   {':', 39, 0, ext(39)},
    {'\'', 40, 0, ext(40)},  {'"', 40, 0, ext(40)},   {'`', 41, 0, ext(41)},
    {'~', 41, 0, ext(41)},   {',', 51, 0, ext(51)},   {'<', 51, 0, ext(51)},
    {'.', 52, 0, ext(52)},   {'>', 52, 0, ext(52)},   {'/', 53, 0, ext(53)},
    {'?', 53, 0, ext(53)},
};

// Rows spelled out in full: control characters and extended keys (row 256 + scan code).
struct FullRow {
  // Index into the table: the character itself, or 256 + n for an extended key whose key code is n
  // * 256.
  int32_t row;
  uint8_t scan;
  int32_t normal, shift, ctrl, alt;
};
// Written after every other row by build_translation_table, so on a shared index these rows win. A
// 0 result, such as Alt with Tab, stores nothing.
constexpr FullRow FullRows[] = {
    {8, 14, 8, 8, 127, ext(14)},          // Backspace
    {9, 15, 9, ext(15), ext(148), 0},     // Tab
    {13, 28, 13, 13, 10, 0},              // Enter
    {27, 1, 27, 27, 27, 0},               // Escape
    {32, 57, 32, 32, 32, 0},              // Space
    // F11 and F12 are looked up by their key codes, 133 and 134 x 256, which are not their scan
    // codes: under their scan codes their Ctrl and Alt results and make codes were never found.
    {256 + 133, 87, ext(133), ext(133), ext(137), ext(139)},  // F11
    {256 + 134, 88, ext(134), ext(134), ext(138), ext(140)},  // F12
    {256 + 71, 71, ext(71), ext(71), ext(119), ext(151)},    // Home
    {256 + 72, 72, ext(72), ext(72), ext(141), ext(152)},    // Up
    {256 + 73, 73, ext(73), ext(73), ext(132), ext(153)},    // Page Up
    {256 + 75, 75, ext(75), ext(75), ext(115), ext(155)},    // Left
    {256 + 77, 77, ext(77), ext(77), ext(116), ext(157)},    // Right
    {256 + 79, 79, ext(79), ext(79), ext(117), ext(159)},    // End
    {256 + 80, 80, ext(80), ext(80), ext(145), ext(160)},    // Down
    {256 + 81, 81, ext(81), ext(81), ext(118), ext(161)},    // Page Down
    {256 + 82, 82, ext(82), ext(82), ext(146), ext(162)},    // Insert
    {256 + 83, 83, ext(83), ext(83), ext(147), ext(163)},    // Delete
};

// Letter scan codes, A to Z; both cases share the row content.
constexpr uint8_t LetterScans[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                     49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

// Row c serves characters 0..255 and row 256 + n extended keys; rows never written stay all zero.
// For letters Ctrl gives 1 to 26 ('A' or 'a' gives 1) and Alt the extended scan code, while both
// cases keep their own character for normal and Shift.
constexpr std::array<KeyTranslation, KeyTranslationRows> build_translation_table() {
  std::array<KeyTranslation, KeyTranslationRows> table{};
  for (int32_t i = 0; i < 26; ++i) {
    uint8_t scan = LetterScans[i];
    for (int32_t c : {'A' + i, 'a' + i}) table[c] = {scan, c, c, i + 1, ext(scan)};
  }
  for (const CharacterRow& r : CharacterRows) {
    int32_t c = static_cast<uint8_t>(r.character);
    table[c] = {r.scan, c, c, r.ctrl, r.alt};
  }
  // F1 to F10 derive every result from the scan code: F1 (59) gives extended 59 normally, 84 with
  // Shift, 94 with Ctrl and 104 with Alt.
  for (int32_t s = 59; s <= 68; ++s)  // F1..F10
    table[256 + s] = {static_cast<uint8_t>(s), ext(s), ext(s + 25), ext(s + 35), ext(s + 45)};
  for (const FullRow& r : FullRows) table[r.row] = {r.scan, r.normal, r.shift, r.ctrl, r.alt};
  return table;
}

}  // namespace

const std::array<KeyTranslation, KeyTranslationRows> KeyTranslationTable = build_translation_table();

// ================================================================================================
// Keyboard globals
// ================================================================================================
std::mutex KeyboardLock;
// Every key code now down, plus the lock states held as codes (KeyScrollLockOn, KeyInsertOn,
// KeyCapsLockOn, KeyNumLockOn); read and changed only under KeyboardLock, and never holding a code
// twice.
std::vector<KeyCode> HeldKeys;
// Signed codes, positive for presses and negative for releases; written under KeyboardLock by
// push_key_hit_locked and read without the lock by read_key_hit.
KeyHitRing KeyHitQueue;
// The newest scan bytes, a press as its scan code and a release as scan + 128; changed under
// KeyboardLock except where clear_key_queues and keyboard_init reset it, also under the lock.
ScanCodeRing ScanCodeQueue;
// The Scroll Lock indicator as last seen by take_startup_key_states or sync_lock_keys_from.
bool LastScrollIndicator = false;

namespace {

bool held_locked(KeyCode code) {
  return std::find(HeldKeys.begin(), HeldKeys.end(), code) != HeldKeys.end();
}
void add_held_locked(KeyCode code) {
  if (!held_locked(code)) HeldKeys.push_back(code);
}
void remove_held_locked(KeyCode code) {
  auto it = std::find(HeldKeys.begin(), HeldKeys.end(), code);
  if (it != HeldKeys.end()) {
    *it = HeldKeys.back();  // order does not matter
    HeldKeys.pop_back();
  }
}
bool ctrl_held_locked() { return held_locked(KeyLeftCtrl) || held_locked(KeyRightCtrl); }
bool alt_held_locked() { return held_locked(KeyLeftAlt) || held_locked(KeyRightAlt); }
bool shift_held_locked() { return held_locked(KeyLeftShift) || held_locked(KeyRightShift); }

// The default KeyModifierQuery: it takes KeyboardLock itself, so a caller must not hold it; either
// side of Shift, Ctrl or Alt sets that modifier's bit.
int32_t tracked_modifiers() {
  std::lock_guard<std::mutex> guard(KeyboardLock);
  return (shift_held_locked() ? ModifierShift : 0) | (ctrl_held_locked() ? ModifierCtrl : 0) |
         (alt_held_locked() ? ModifierAlt : 0);
}

// Modifier and lock codes (100300..100308) and their scan codes.
int32_t modifier_scan(KeyCode code) {
  // Left and right Ctrl share scan 29 and left and right Alt share 56; any other code gives 0,
  // which the press and release paths treat as a key with no scan code.
  switch (code) {
    case KeyNumLockOn: return 69;
    case KeyCapsLockOn: return 58;
    case KeyScrollLock: return 70;
    case KeyRightShift: return 54;
    case KeyLeftShift: return 42;
    case KeyRightCtrl:
    case KeyLeftCtrl: return 29;
    case KeyRightAlt:
    case KeyLeftAlt: return 56;
    default: return 0;
  }
}

// Keeps scan bytes in arrival order; when full, the oldest is shifted out so the newest always
// fits. Only a repeat of the very last byte is dropped, so press, release, press of one key still
// gives three bytes.
void add_scan_code_locked(uint8_t byte) {
  ScanCodeRing& q = ScanCodeQueue;
  if (q.count > 0 && q.bytes[q.count - 1] == byte) return;  // auto-repeat adds nothing
  if (q.count == ScanCodeQueueSize) {
    std::copy(q.bytes + 1, q.bytes + ScanCodeQueueSize, q.bytes);
    --q.count;
  }
  q.bytes[q.count++] = byte;
}

// Called only under KeyboardLock, so there is a single writer; read_key_hit is the lock-free
// reader. One slot always stays empty to tell full from empty, so the ring holds KeyHitQueueSize -
// 1 codes.
void push_key_hit_locked(int32_t code) {
  KeyHitRing& q = KeyHitQueue;
  uint32_t w = q.write_index.load(std::memory_order_relaxed);
  uint32_t next = (w + 1) % KeyHitQueueSize;
  uint32_t r = q.read_index.load(std::memory_order_acquire);
  // Full: drop the oldest. If the reader took it meanwhile, the CAS fails and there is room.
  if (next == r)
    q.read_index.compare_exchange_strong(r, (r + 1) % KeyHitQueueSize, std::memory_order_acq_rel);
  // The entry is written before the release store of write_index, so a reader that acquires the
  // new index also sees this code.
  q.entries[w].code.store(code, std::memory_order_relaxed);
  q.entries[w].keypad.store(0, std::memory_order_relaxed);
  q.write_index.store(next, std::memory_order_release);
}

// Key-buffer offsets step by 2, one character byte and one scan byte per entry, and wrap from
// KeyRingLast back to KeyRingFirst.
uint8_t next_ring_offset(uint8_t offset) { return offset >= KeyRingLast ? KeyRingFirst : offset + 2; }

// Single writer under KeyboardLock; take_key_buffer_entry reads without it. Both bytes are written
// before the tail moves with release, and a full ring keeps one pair unused so head == tail only
// ever means empty.
void store_key_entry_locked(uint8_t character, uint8_t scan) {
  uint8_t tail = key_ring_load(KeyBufferTailAddress);
  uint8_t next = next_ring_offset(tail);
  if (next == key_ring_load(KeyBufferHeadAddress)) return;  // full: the new key is lost
  LowMemory[KeyBufferBase + tail] = character;
  LowMemory[KeyBufferBase + tail + 1] = scan;
  key_ring_store(KeyBufferTailAddress, next);
}

// Goes through atomic_ref so this write does not race with atomic reads of the same byte on other
// threads.
void store_status_byte(size_t address, uint8_t value) {
  std::atomic_ref<uint8_t>(LowMemory[address]).store(value, std::memory_order_relaxed);
}

// Rebuilds the three status bytes from HeldKeys alone, so calling it again changes nothing;
// callers run it after any change to a modifier, lock or Insert state. The first byte folds both
// sides of Ctrl and Alt into one bit each, the second and third split left from right, and bit 4
// of the third is always set.
void update_keyboard_flags_locked() {
  auto bit = [](bool on, int n) { return static_cast<uint8_t>(on ? 1u << n : 0u); };
  uint8_t s1 = bit(held_locked(KeyRightShift), 0) | bit(held_locked(KeyLeftShift), 1) |
               bit(ctrl_held_locked(), 2) | bit(alt_held_locked(), 3) |
               bit(held_locked(KeyScrollLockOn), 4) | bit(held_locked(KeyNumLockOn), 5) |
               bit(held_locked(KeyCapsLockOn), 6) | bit(held_locked(KeyInsertOn), 7);
  uint8_t s2 = bit(held_locked(KeyLeftCtrl), 0) | bit(held_locked(KeyLeftAlt), 1) |
               bit(held_locked(KeyPause), 3) | bit(held_locked(KeyScrollLock), 4) |
               bit(held_locked(KeyInsert), 7);
  uint8_t s3 = bit(held_locked(KeyRightCtrl), 0) | bit(held_locked(KeyRightAlt), 1) | bit(true, 4);
  store_status_byte(KeyStatus1Address, s1);
  store_status_byte(KeyStatus2Address, s2);
  store_status_byte(KeyStatus3Address, s3);
}

// Used for lock states; push_back is enough here because held_locked has just shown the code is
// absent.
void toggle_held_locked(KeyCode code) {
  if (held_locked(code))
    remove_held_locked(code);
  else
    HeldKeys.push_back(code);
}

// The translated result for the modifiers held now: Alt over Ctrl over Shift over normal.
int32_t choose_result_locked(const KeyTranslation& row) {
  // Ctrl+Alt+2 yields the Alt result, ext(121), not the Ctrl result ext(3).
  if (alt_held_locked()) return row.alt;
  if (ctrl_held_locked()) return row.ctrl;
  if (shift_held_locked()) return row.shift;
  return row.normal;
}

// An extended result stores character 0 with the scan taken from the result, e.g. Alt+A (ext(30))
// becomes 0, 30; a plain character stores itself with the row's scan code.
void store_result_locked(const KeyTranslation& row, int32_t result) {
  if (result == 0) return;
  if (result >= 256)
    store_key_entry_locked(0, static_cast<uint8_t>(result / 256));
  else
    store_key_entry_locked(static_cast<uint8_t>(result), row.scan_code);
}

// code is a character 0..255 (KeyNul standing for 0), an extended key code up to 65535 looked up
// in row 256 + code / 256, or otherwise a code used only when modifier_scan knows it. A key
// without a translated row still reaches the key buffer, with scan 0 or character 0, but adds no
// scan code.
void fill_key_buffer_locked(KeyCode code, bool repeat) {
  int32_t character = code == KeyNul ? 0 : code;
  if (character >= 0 && character <= 255) {
    const KeyTranslation& row = KeyTranslationTable[character];
    if (!is_translated(row)) {
      store_key_entry_locked(static_cast<uint8_t>(character), 0);
      return;
    }
    add_scan_code_locked(row.scan_code);
    store_result_locked(row, choose_result_locked(row));
  } else if (character >= 256 && character <= 65535) {
    const KeyTranslation& row = KeyTranslationTable[256 + character / 256];
    if (!is_translated(row)) {
      store_key_entry_locked(0, static_cast<uint8_t>(character / 256));
      return;
    }
    add_scan_code_locked(row.scan_code);
    // Insert flips the insert state only on a fresh press with no Shift, Ctrl or Alt, before the
    // key's own entry is stored; a held-down repeat leaves it alone.
    if (code == KeyInsert && !repeat && !shift_held_locked() && !ctrl_held_locked() &&
        !alt_held_locked()) {
      toggle_held_locked(KeyInsertOn);
      update_keyboard_flags_locked();
    }
    store_result_locked(row, choose_result_locked(row));
  } else if (int32_t scan = modifier_scan(code); scan != 0) {
    if (code == KeyScrollLock && !repeat) toggle_held_locked(KeyScrollLockOn);
    add_scan_code_locked(static_cast<uint8_t>(scan));
    update_keyboard_flags_locked();
  }
}

// True when the press asks for the full-screen step. The caller makes it once KeyboardLock is let
// go: the step belongs to the window, and no hook is called while this lock is held.
bool key_pressed_locked(KeyCode code) {
  // Code 0 becomes KeyNul, so 0 never enters the key-hit queue, where read_key_hit uses 0 for
  // empty.
  if (code == 0) code = KeyNul;
  // Only Insert and Scroll Lock track auto-repeat: a press while the key is still held counts as a
  // repeat and does not toggle again.
  bool repeat = (code == KeyInsert || code == KeyScrollLock) && held_locked(code);
  // The key joins HeldKeys before the modifier checks, so a Ctrl or Alt press counts as held for
  // its own checks.
  add_held_locked(code);
  bool ctrl = ctrl_held_locked();
  bool alt = alt_held_locked();
  bool step_full_screen = false;
  // Checked in this order, and each special combination consumes the key so it reaches neither
  // queue. While paused, any other press, modifiers included, only ends the pause.
  if (code == KeyBreak || (code == KeyScrollLock && ctrl)) {
    ProgramEnded.store(1, std::memory_order_relaxed);
    wake_display_thread();
  } else if (code == KeyF4 && alt) {
    ProgramEnded.store(1, std::memory_order_relaxed);
    wake_display_thread();
  } else if (code == KeyPause || (code == KeyNumLockOn && ctrl)) {
    // EventFlag sends the program thread into handle_event, which waits there while PauseState is
    // non-zero.
    PauseState.fetch_or(1, std::memory_order_relaxed);
    EventFlag.store(1, std::memory_order_relaxed);
  } else if (PauseState.load(std::memory_order_relaxed) & 1) {
    PauseState.fetch_and(static_cast<uint8_t>(~1u), std::memory_order_relaxed);  // only ends the pause
  } else if (code == 13 && alt) {
    step_full_screen = true;
  } else {
    push_key_hit_locked(code);
    fill_key_buffer_locked(code, repeat);
  }
  // Every press, consumed or not, reaches this point and wakes the program and display threads.
  WakeFlag.store(1, std::memory_order_relaxed);
  wake_program_thread();
  wake_display_thread();  // the key's echo is drawn at once, not after the picture's idle sleep
  return step_full_screen;
}

// A release only records: a negative code in the key-hit queue and scan + 128 in the scan-code
// queue, never a key-buffer entry. Insert's release rewrites the status bytes because the second
// byte shows the Insert key down.
void key_released_locked(KeyCode code) {
  if (code == 0) code = KeyNul;
  remove_held_locked(code);
  push_key_hit_locked(-code);
  int32_t character = code == KeyNul ? 0 : code;
  if (character >= 0 && character <= 65535) {
    const KeyTranslation& row =
        KeyTranslationTable[character <= 255 ? character : 256 + character / 256];
    if (!is_translated(row)) return;
    add_scan_code_locked(static_cast<uint8_t>(row.scan_code + 128));
    if (code == KeyInsert) update_keyboard_flags_locked();
  } else if (int32_t scan = modifier_scan(code); scan != 0) {
    add_scan_code_locked(static_cast<uint8_t>(scan + 128));
    update_keyboard_flags_locked();
  }
}

void reset_key_buffer_locked() {
  key_ring_store(KeyBufferHeadAddress, KeyRingFirst);
  key_ring_store(KeyBufferHeadAddress + 1, 0);
  key_ring_store(KeyBufferTailAddress, KeyRingFirst);
  key_ring_store(KeyBufferTailAddress + 1, 0);
}

}  // namespace

// Replaceable queries; keyboard_init puts both back to these defaults.
int32_t (*KeyModifierQuery)() = tracked_modifiers;
bool (*KeyStateQuery)(KeyStates* states) = query_key_states;
// Called by key_pressed after KeyboardLock is released; with nullptr the call is skipped but
// ForceRefresh is still set.
void (*FullScreenStepHook)() = nullptr;
std::atomic<uint32_t> ForceRefresh{0};

// ================================================================================================
// Operations
// ================================================================================================
uint8_t key_ring_load(size_t address) {
  // Acquire pairs with the release in key_ring_store, so a reader that sees a moved head or tail
  // also sees the bytes written before it.
  return std::atomic_ref<uint8_t>(LowMemory[address]).load(std::memory_order_acquire);
}
void key_ring_store(size_t address, uint8_t value) {
  std::atomic_ref<uint8_t>(LowMemory[address]).store(value, std::memory_order_release);
}

// Offsets differ by 2 per entry; adding 32 and taking % 32 handles a tail that wrapped below head,
// e.g. tail - head = -28 gives 4 bytes, so 2 entries.
int32_t key_buffer_count() {
  int32_t head = key_ring_load(KeyBufferHeadAddress);
  int32_t tail = key_ring_load(KeyBufferTailAddress);
  return ((tail - head + 32) % 32) / 2;
}

// Clears the held set and every queue, restores the query hooks and the status bytes, and only
// then installs the X11 callbacks, so keys arriving later land on reset state.
void keyboard_init() {
  std::lock_guard<std::mutex> guard(KeyboardLock);
  HeldKeys.clear();
  HeldKeys.reserve(64);
  for (KeyHitEntry& e : KeyHitQueue.entries) {
    e.code.store(0, std::memory_order_relaxed);
    e.keypad.store(0, std::memory_order_relaxed);
  }
  KeyHitQueue.write_index.store(0, std::memory_order_relaxed);
  KeyHitQueue.read_index.store(0, std::memory_order_relaxed);
  ScanCodeQueue.count = 0;
  LastScrollIndicator = false;
  KeyModifierQuery = tracked_modifiers;
  KeyStateQuery = query_key_states;
  reset_key_buffer_locked();
  update_keyboard_flags_locked();
  // The lower layers' calls into the keyboard.
  X11EventCalls.character_key = character_key_callback;
  X11EventCalls.special_key = special_key_callback;
  X11EventCalls.key_pressed = key_pressed;
  X11EventCalls.key_released = key_released;
  X11EventCalls.focus_lost = release_modifier_keys;
  X11EventCalls.lock_indicators = sync_lock_keys_from;
  LockKeysFromEvents.store(0, std::memory_order_relaxed);
  SeedPrompt = input_integer16;
}

// KeyModifierQuery is asked before key_pressed takes KeyboardLock, since the default query locks
// it too. With Ctrl held, control characters become letters again: Ctrl+C arrives as 3 and becomes
// 99 ('c'), or 67 ('C') with Shift, and 10 becomes Enter's 13.
void character_key_callback(uint8_t character, bool press) {
  int32_t code = character;
  int32_t modifiers = KeyModifierQuery();
  if (modifiers & ModifierCtrl) {
    if (code == 10)
      code = 13;
    else if (code >= 1 && code <= 26)
      code += (modifiers & ModifierShift) ? 64 : 96;
  }
  // 127 is taken as the Delete key, not as a character.
  if (code == 127) code = KeyDelete;
  if (press)
    key_pressed(code);
  else
    key_released(code);
}

// Key numbers 1 to 10 map to F1..F10, whose codes lie 256 apart, so key 3 gives KeyF1 + 512; an
// unknown number returns before any press or release is recorded.
void special_key_callback(int32_t key, bool press) {
  KeyCode code = 0;
  if (key >= 1 && key <= 10) {
    code = KeyF1 + (key - 1) * 256;
  } else {
    switch (key) {
      case 11: code = KeyF11; break;
      case 12: code = KeyF12; break;
      case 100: code = KeyLeft; break;
      case 101: code = KeyUp; break;
      case 102: code = KeyRight; break;
      case 103: code = KeyDown; break;
      case 104: code = KeyPageUp; break;
      case 105: code = KeyPageDown; break;
      case 106: code = KeyHome; break;
      case 107: code = KeyEnd; break;
      case 108: code = KeyInsert; break;
      case 112: code = KeyLeftShift; break;
      case 113: code = KeyRightShift; break;
      case 114: code = KeyLeftCtrl; break;
      case 115: code = KeyRightCtrl; break;
      case 116: code = KeyLeftAlt; break;
      case 117: code = KeyRightAlt; break;
      default: return;  // keys outside the table are ignored
    }
  }
  if (press)
    key_pressed(code);
  else
    key_released(code);
}

// The full-screen hook runs only after KeyboardLock is released, and ForceRefresh is raised after
// it, even when no hook is set.
void key_pressed(KeyCode code) {
  bool step;
  {
    std::lock_guard<std::mutex> guard(KeyboardLock);
    step = key_pressed_locked(code);
  }
  if (step) {
    if (FullScreenStepHook) FullScreenStepHook();
    ForceRefresh.store(1, std::memory_order_relaxed);
  }
}

void key_released(KeyCode code) {
  std::lock_guard<std::mutex> guard(KeyboardLock);
  key_released_locked(code);
}

// Installed by keyboard_init as focus_lost, when the matching releases would never arrive. Walks
// the key codes from KeyRightShift up to KeyLeftAlt and releases each one still held; the lock is
// taken per check and per release, not across the loop.
void release_modifier_keys() {
  for (KeyCode code = KeyRightShift; code <= KeyLeftAlt; ++code)
    if (is_key_held(code)) key_released(code);
}

bool is_key_held(KeyCode code) {
  std::lock_guard<std::mutex> guard(KeyboardLock);
  return held_locked(code);
}

void update_keyboard_flags() {
  std::lock_guard<std::mutex> guard(KeyboardLock);
  update_keyboard_flags_locked();
}

// Returns -1 for a held key and 0 otherwise; with an error already pending it returns 0 at once,
// and a code of 0 or below raises ErrorIllegalFunctionCall.
int32_t key_state(KeyCode code) {
  if (error_pending()) return 0;
  if (code <= 0) {
    raise_error(ErrorIllegalFunctionCall);
    return 0;
  }
  return is_key_held(code) ? -1 : 0;
}

// Lock-free reader: head moves on with release only after both bytes are read, so
// store_key_entry_locked cannot reuse the slot too early.
bool take_key_buffer_entry(uint8_t* character, uint8_t* scan) {
  uint8_t head = key_ring_load(KeyBufferHeadAddress);
  if (head == key_ring_load(KeyBufferTailAddress)) return false;
  *character = LowMemory[KeyBufferBase + head];
  *scan = LowMemory[KeyBufferBase + head + 1];
  key_ring_store(KeyBufferHeadAddress, next_ring_offset(head));
  return true;
}

// An extended entry (character 0, scan non-zero) becomes a 2-byte string and any other entry 1
// byte; an empty buffer or a pending error gives new_text_string(nullptr).
StringDescriptor* read_key_text() {
  if (error_pending()) return new_text_string(nullptr);
  std::this_thread::yield();
  uint8_t character = 0, scan = 0;
  if (!take_key_buffer_entry(&character, &scan)) return new_text_string(nullptr);
  bool extended = character == 0 && scan != 0;
  StringDescriptor* text = new_string(extended ? 2 : 1, true);
  if (!text || error_pending()) return text;
  text->data[0] = character;
  if (extended) text->data[1] = scan;
  return text;
}

// 0 means empty: no real entry is 0, since a press of code 0 is stored as KeyNul. The CAS claims
// the entry only if read_index has not moved meanwhile; after a spurious failure of the weak form
// or a drop by the producer it retries from the current index.
int32_t read_key_hit() {
  KeyHitRing& q = KeyHitQueue;
  for (;;) {
    uint32_t r = q.read_index.load(std::memory_order_acquire);
    if (r == q.write_index.load(std::memory_order_acquire)) return 0;
    int32_t code = q.entries[r].code.load(std::memory_order_relaxed);
    // The producer may have dropped this entry (full ring) meanwhile: then take the next one.
    if (q.read_index.compare_exchange_weak(r, (r + 1) % KeyHitQueueSize, std::memory_order_acq_rel))
      return code;
  }
}

// which picks one queue, 1 the key buffer, 2 the key-hit queue, 3 the scan-code queue, and leaving
// it out clears all three; a given value outside 1..3 raises ErrorIllegalFunctionCall and clears
// nothing.
void clear_key_queues(int32_t which, bool given) {
  if (error_pending()) return;
  if (given && (which < 1 || which > 3)) {
    raise_error(ErrorIllegalFunctionCall);
    return;
  }
  std::lock_guard<std::mutex> guard(KeyboardLock);
  if (!given || which == 1) reset_key_buffer_locked();
  if (!given || which == 2) {
    KeyHitQueue.read_index.store(0, std::memory_order_relaxed);
    KeyHitQueue.write_index.store(0, std::memory_order_release);
  }
  if (!given || which == 3) ScanCodeQueue.count = 0;
}

// A failed or missing KeyStateQuery counts as no key down and no lock on. Keys found down go
// through key_pressed_locked, so they enter HeldKeys and the queues like real presses; the key
// buffer is reset last so nothing they stored is read as typing.
void take_startup_key_states() {
  KeyStates states{};
  if (!KeyStateQuery || !KeyStateQuery(&states)) states = KeyStates{};
  std::lock_guard<std::mutex> guard(KeyboardLock);
  if (states.scroll_lock_on) add_held_locked(KeyScrollLockOn);
  LastScrollIndicator = states.scroll_lock_on;
  const std::pair<bool, KeyCode> presses[] = {
      {states.scroll_lock_down, KeyScrollLock}, {states.left_shift_down, KeyLeftShift},
      {states.right_shift_down, KeyRightShift}, {states.left_ctrl_down, KeyLeftCtrl},
      {states.right_ctrl_down, KeyRightCtrl},   {states.left_alt_down, KeyLeftAlt},
      {states.right_alt_down, KeyRightAlt},     {states.caps_lock_on, KeyCapsLockOn},
      {states.num_lock_on, KeyNumLockOn},
  };
  for (const auto& [down, code] : presses)
    if (down) key_pressed_locked(code);
  update_keyboard_flags_locked();
  reset_key_buffer_locked();
}

// While non-zero, sync_lock_keys does not poll KeyStateQuery, and lock changes are left to
// sync_lock_keys_from, which keyboard_init installs as the lock_indicators call; keyboard_init
// sets it back to 0.
std::atomic<uint32_t> LockKeysFromEvents{0};

void sync_lock_keys() {
  if (LockKeysFromEvents.load(std::memory_order_relaxed) != 0) return;
  KeyStates states{};
  if (!KeyStateQuery || !KeyStateQuery(&states)) return;  // no answer: keep what we have
  sync_lock_keys_from(states);
}

void sync_lock_keys_from(const KeyStates& states) {
  std::lock_guard<std::mutex> guard(KeyboardLock);
  // X never lights Scroll Lock from the key, so the indicator would undo every toggle the key
  // made; follow the indicator only when it changes (someone set the LED).
  if (states.scroll_lock_on != LastScrollIndicator) {
    LastScrollIndicator = states.scroll_lock_on;
    if (states.scroll_lock_on != held_locked(KeyScrollLockOn)) {
      toggle_held_locked(KeyScrollLockOn);
      update_keyboard_flags_locked();
    }
  }
  // Caps Lock and Num Lock follow the reported state exactly: a mismatch becomes a press or
  // release through the usual paths, so the queues record it too, and the status bytes are rebuilt
  // after each one.
  const std::pair<bool, KeyCode> toggles[] = {{states.caps_lock_on, KeyCapsLockOn},
                                              {states.num_lock_on, KeyNumLockOn}};
  for (const auto& [on, code] : toggles) {
    if (on == held_locked(code)) continue;
    if (on)
      key_pressed_locked(code);
    else
      key_released_locked(code);
    update_keyboard_flags_locked();
  }
}
