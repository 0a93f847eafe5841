// Keyboard: turns the window's key events into the keyboard state the program sees, kept where the
// classic text-mode machine kept it.
//
// Layer 5 of 8 (runtime/input/): includes runtime/screen/ and the layers below.
//
// - Typed keys wait in KeyBuffer, the 16-slot character/scan-code ring of emulated low memory
//   (head byte at 0x41A, tail byte at 0x41C, slots 0x41E..0x43D; offsets 30..60 from 0x400, wrapping
//   from 62 back to 30; empty when head == tail; one slot always stays free, so 15 keys at most).
// - The shift and lock state sits in the status bytes 0x417, 0x418 and 0x496, always recomputed
//   from HeldKeys as a whole (update_keyboard_flags), never patched bit by bit.
// - HeldKeys is the set of codes held down; KeyHitQueue the long ring of raw presses (+code) and
//   releases (-code); ScanCodeQueue stands in for the keyboard port (make and break codes).
// - Every key press sets WakeFlag, whatever else it does; releases never do.
//
// Threads and ownership:
// - Presses and releases come from the main thread (the X key hook, through the key callbacks),
//   from MainLoopThread (sync_lock_keys) and from start-up. They all run under KeyboardLock, which
//   guards HeldKeys, ScanCodeQueue, the status bytes and the producer side of both rings.
// - The program thread reads KeyBuffer (read_key_text) and KeyHitQueue (read_key_hit) without the
//   lock. Both rings are single-producer/single-consumer: the producer stores an entry, then
//   publishes it by moving the tail/write index with a release store; the reader acquires the tail,
//   takes the entry, then moves the head/read index with a release store. The KeyBuffer indices
//   are bytes of LowMemory, so they are accessed through std::atomic_ref (key_ring_load/store);
//   this is the only place where LowMemory bytes are shared between threads under the keyboard's
//   control. A full KeyHitQueue advances the read index from the producer side, so that index is
//   moved by compare-and-swap on both sides.
// - clear_key_queues runs on the program thread but resets producer-owned indices, so it takes
//   KeyboardLock.
//
// Invariants:
// - KeyBuffer head and tail are always even offsets in 30..60, and their high bytes (0x41B, 0x41D)
//   stay 0.
// - HeldKeys never holds a code twice; 0 is never held (a key that produced character 0 is 200013).
// - ScanCodeQueue holds at most 256 bytes and never two equal neighbours at its end.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct StringDescriptor;
struct KeyStates;

using KeyCode = int32_t;

// ---- Key codes ----------------------------------------------------------------------------------
// 1..255: the character the key produced. Extended keys: scan code * 256.
constexpr KeyCode KeyF1 = 15104;           // F1..F10 step 256
constexpr KeyCode KeyF4 = 15872;
constexpr KeyCode KeyF11 = 34048;
constexpr KeyCode KeyF12 = 34304;
constexpr KeyCode KeyHome = 18176;
constexpr KeyCode KeyUp = 18432;
constexpr KeyCode KeyPageUp = 18688;
constexpr KeyCode KeyLeft = 19200;
constexpr KeyCode KeyRight = 19712;
constexpr KeyCode KeyEnd = 20224;
constexpr KeyCode KeyDown = 20480;
constexpr KeyCode KeyPageDown = 20736;
constexpr KeyCode KeyInsert = 20992;
constexpr KeyCode KeyDelete = 21248;
constexpr KeyCode KeyPause = 100019;
constexpr KeyCode KeyNumLockOn = 100300;   // pressed when Num Lock turns on, released when off
constexpr KeyCode KeyCapsLockOn = 100301;
constexpr KeyCode KeyScrollLock = 100302;  // the Scroll Lock key itself
constexpr KeyCode KeyRightShift = 100303;
constexpr KeyCode KeyLeftShift = 100304;
constexpr KeyCode KeyRightCtrl = 100305;
constexpr KeyCode KeyLeftCtrl = 100306;
constexpr KeyCode KeyRightAlt = 100307;
constexpr KeyCode KeyLeftAlt = 100308;
constexpr KeyCode KeyBreak = 100318;
constexpr KeyCode KeyScrollLockOn = 200011; // kept in HeldKeys only
constexpr KeyCode KeyInsertOn = 200012;     // kept in HeldKeys only
constexpr KeyCode KeyNul = 200013;          // a key that produced character 0

// ---- Emulated memory layout ---------------------------------------------------------------------
constexpr size_t KeyBufferBase = 0x400;        // ring offsets count from here
constexpr size_t KeyBufferHeadAddress = 0x41A;
constexpr size_t KeyBufferTailAddress = 0x41C;
constexpr uint8_t KeyRingFirst = 30;           // offset of the first slot (0x41E)
constexpr uint8_t KeyRingLast = 60;            // offset of the last slot (0x43C)
constexpr size_t KeyStatus1Address = 0x417;
constexpr size_t KeyStatus2Address = 0x418;
constexpr size_t KeyStatus3Address = 0x496;

// ---- Records ------------------------------------------------------------------------------------
// One row of the translation table: the key's scan code and its results in the four states. A
// result below 256 is a character; 256 and up is an extended result (character 0, scan result/256);
// 0 gives nothing. A row of all zeros is "not translated".
struct KeyTranslation {
  uint8_t scan_code;
  int32_t normal, shift, ctrl, alt;
};
constexpr size_t KeyTranslationRows = 512;     // characters 0..255, then 256 + scan code
extern const std::array<KeyTranslation, KeyTranslationRows> KeyTranslationTable;
inline bool is_translated(const KeyTranslation& row) {
  return row.scan_code != 0 || row.normal != 0 || row.shift != 0 || row.ctrl != 0 || row.alt != 0;
}

struct KeyHitEntry {
  std::atomic<int32_t> code;                   // +press, -release
  std::atomic<int32_t> keypad;                 // always 0 here
};
constexpr uint32_t KeyHitQueueSize = 8192;
struct KeyHitRing {
  KeyHitEntry entries[KeyHitQueueSize];
  std::atomic<uint32_t> write_index;
  std::atomic<uint32_t> read_index;
};

constexpr int32_t ScanCodeQueueSize = 256;
struct ScanCodeRing {
  uint8_t bytes[ScanCodeQueueSize];
  int32_t count;
};

// The modifier state character_key_callback applies its Ctrl correction with. The X notes show
// glutGetModifiers calling Caps Lock "Shift", so the default reads the modifier keys this file
// tracks itself; tests may replace it.
constexpr int32_t ModifierShift = 1;
constexpr int32_t ModifierCtrl = 2;
constexpr int32_t ModifierAlt = 4;

// ---- Keyboard globals ---------------------------------------------------------------------------
extern std::mutex KeyboardLock;
extern std::vector<KeyCode> HeldKeys;          // under KeyboardLock
extern KeyHitRing KeyHitQueue;
extern ScanCodeRing ScanCodeQueue;             // under KeyboardLock
extern int32_t (*KeyModifierQuery)();          // ModifierShift | ModifierCtrl | ModifierAlt
extern bool (*KeyStateQuery)(KeyStates* states);  // the X lock/modifier states; query_key_states by default
// Scroll Lock indicator as last seen by sync_lock_keys: X never lights it from the key, so the
// runtime's own toggle (200011) is only overridden when the indicator itself changes.
extern bool LastScrollIndicator;
// Alt+Enter: the window's full-screen step, which lives above this layer. window_init sets it
// (step_full_screen); null until then. Called after KeyboardLock is let go, never under it.
extern void (*FullScreenStepHook)();
// Raised by Alt+Enter after the step; the display refresh (above) redraws its next frame whole and
// clears it.
extern std::atomic<uint32_t> ForceRefresh;

// ---- Keyboard operations ------------------------------------------------------------------------
// Start-up state: empty HeldKeys and queues, KeyBuffer head = tail = 30, status bytes recomputed,
// hooks back to their defaults; sets the platform's key calls (X11EventCalls) and the clock's
// SeedPrompt to this layer's functions. Does not touch the rest of LowMemory.
void keyboard_init();

// Key callbacks (main thread), fed by the X key hook with the window library's values: a character
// byte, or a special key number (1..12 F1..F12, 100..108 arrows, paging, Home, End, Insert,
// 112..117 left/right Shift, Ctrl, Alt). press: true for the down form.
void character_key_callback(uint8_t character, bool press);
void special_key_callback(int32_t key, bool press);

void key_pressed(KeyCode code);
void key_released(KeyCode code);
// Focus loss: the window library never reports the releases of the modifiers still held.
void release_modifier_keys();
bool is_key_held(KeyCode code);
void update_keyboard_flags();
// The program's key-state query: -1 held, 0 not; error 5 for codes of 0 or less.
int32_t key_state(KeyCode code);

// Program thread.
StringDescriptor* read_key_text();
int32_t read_key_hit();
void clear_key_queues(int32_t which, bool given);

// Start-up step 10: takes over the lock and modifier keys already down (through KeyStateQuery),
// then recomputes the status bytes and empties the KeyBuffer.
void take_startup_key_states();
// MainLoopThread, on the passes that do not refresh: mirrors the Caps Lock and Num Lock toggles
// (as presses/releases of 100301/100300) and the Scroll Lock indicator into HeldKeys. It does
// nothing once LockKeysFromEvents is set: the window system's reports of the lights come to
// sync_lock_keys_from on the main thread instead (X11EventCalls.lock_indicators).
void sync_lock_keys();
extern std::atomic<uint32_t> LockKeysFromEvents;
// The same with states already read (tests, or a caller that has them).
void sync_lock_keys_from(const KeyStates& states);

// KeyBuffer ring index access (the shared LowMemory bytes).
uint8_t key_ring_load(size_t address);
void key_ring_store(size_t address, uint8_t value);
// Entries waiting in the KeyBuffer (0..15).
int32_t key_buffer_count();
// Program thread: takes the entry at the head, false when the ring is empty.
bool take_key_buffer_entry(uint8_t* character, uint8_t* scan);

// ---- Minimal line input (line_input.cpp, program thread) ----------------------------------------
// Prints prompt (may be null), then reads keys from the KeyBuffer until Enter, echoing them with
// print_string; Backspace removes the last character. The line must be an optional sign followed
// by decimal digits, surrounded by optional spaces, with a value in -32768..32767; anything else
// prints "?Redo from start" on a line of its own and asks again with the same prompt. Waits like
// pause_program (small sleeps, handle_event(0, 0, nullptr) between them). Returns true with *value
// set once a valid line was entered; false, leaving *value alone, when StopRequested is set or an
// error is pending.
bool input_integer16(const char* prompt, int16_t* value);
// The parsing rule alone: true and *value set when text[0..length) is a valid answer.
bool parse_integer16(const char* text, size_t length, int16_t* value);
constexpr size_t LineInputMaxLength = 255;     // further typed characters are ignored
