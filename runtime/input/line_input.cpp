// The minimal line input behind the seed prompt: one signed 16-bit integer typed on the keyboard.
//
// Keys come straight from the KeyBuffer (the same ring read_key_text reads), so a line typed
// before the prompt appears is taken as typed. A bad answer is never turned into some number the
// user did not type: the line is refused with "?Redo from start" and asked again, so the caller
// either gets a value the user really entered or learns that the program is stopping.
#include <chrono>
#include <cstring>
#include <thread>

#include "runtime/frame/frame.h"
#include "runtime/input/keyboard.h"
#include "runtime/screen/screen.h"
#include "runtime/services/clock.h"
#include "runtime/services/strings.h"

namespace {

constexpr uint8_t KeyEnter = 13;
constexpr uint8_t KeyBackspace = 8;
constexpr const char* RedoText = "?Redo from start";
// Cursor left, blank, cursor left: takes the last echoed character off the screen.
constexpr char EraseEcho[] = {29, ' ', 29};

void print_text(const char* text, int32_t length, int32_t end_of_line) {
  uint32_t mark = temp_mark();
  print_string(new_text_string(text, length), end_of_line);
  release_temporaries(mark, 0);
}

// Waits for the next typed character. Returns false when the program is stopping or an error is
// pending; extended keys (character 0) are skipped.
bool next_character(uint8_t* character) {
  for (;;) {
    if (StopRequested.load(std::memory_order_relaxed) || error_pending()) return false;
    uint8_t scan = 0;
    if (take_key_buffer_entry(character, &scan)) {
      if (*character != 0) return true;
      continue;
    }
    if (event_pending()) handle_event(0, 0, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(WaitStepMs));
  }
}

}  // namespace

bool parse_integer16(const char* text, size_t length, int16_t* value) {
  size_t i = 0;
  while (i < length && text[i] == ' ') ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t first_digit = i;
  int32_t magnitude = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    magnitude = magnitude * 10 + (text[i++] - '0');
    if (magnitude > 32768) return false;  // stops before any overflow
  }
  if (i == first_digit) return false;
  while (i < length && text[i] == ' ') ++i;
  if (i != length) return false;
  int32_t result = negative ? -magnitude : magnitude;
  if (result > 32767) return false;
  *value = static_cast<int16_t>(result);
  return true;
}

bool input_integer16(const char* prompt, int16_t* value) {
  char line[LineInputMaxLength];
  for (;;) {
    if (error_pending()) return false;
    if (prompt) print_text(prompt, static_cast<int32_t>(std::strlen(prompt)), 0);
    size_t length = 0;
    for (;;) {
      uint8_t c = 0;
      if (!next_character(&c)) return false;
      if (c == KeyEnter) break;
      if (c == KeyBackspace) {
        if (length > 0) {
          --length;
          print_text(EraseEcho, sizeof EraseEcho, 0);
        }
        continue;
      }
      if (c < 32 || c == 127 || length == sizeof line) continue;  // nothing a number needs
      line[length++] = static_cast<char>(c);
      print_text(line + length - 1, 1, 0);
    }
    print_string(SharedEmptyString, 1);
    if (parse_integer16(line, length, value)) return true;
    print_text(RedoText, static_cast<int32_t>(std::strlen(RedoText)), 1);
  }
}
