// The minimal line input: keys typed into the KeyBuffer, echoed on the text page, parsed as a
// signed 16-bit integer; bad lines are refused and asked again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/frame/frame.h"
#include "runtime/input/keyboard.h"
#include "runtime/screen/screen.h"
#include "runtime/services/strings.h"

namespace {

// Fixture that brings up the string, frame, screen and keyboard services so each test starts on a
// fresh page with an empty key buffer.
class LineInput : public ::testing::Test {
 protected:
  void SetUp() override {
    strings_init();
    frame_init();
    screen_init();
    keyboard_init();
  }
  // Queues every character as one key press, so all the keys are waiting before input_integer16
  // reads them, unless another thread types them.
  static void type(const std::string& keys) {
    for (char c : keys) key_pressed(static_cast<uint8_t>(c));
  }
  // Row r of the display page as text, trailing blanks removed.
  static std::string row_text(int32_t r) {
    const ScreenImage* page = display_image();
    const auto* cells = static_cast<const TextCell*>(page->buffer);
    std::string text;
    // Rows are numbered from 1, so row r starts at cell (r - 1) * width; only each cell's
    // character code is kept.
    for (int32_t c = 0; c < page->width; ++c) text.push_back(static_cast<char>(cells[(r - 1) * page->width + c].code));
    // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole row
    // is erased and the result is "".
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  }
};

TEST(ParseInteger16, Rule) {
  struct Case { const char* text; bool ok; int16_t value; };
  const Case cases[] = {
      {"0", true, 0},           {"42", true, 42},          {" 42  ", true, 42},
      {"+7", true, 7},          {"-0", true, 0},           {"007", true, 7},
      {"32767", true, 32767},   {"-32768", true, -32768},  {"32768", false, 0},
      {"-32769", false, 0},     {"+32768", false, 0},      {"99999999999999", false, 0},
      {"", false, 0},           {"   ", false, 0},         {"-", false, 0},
      {"+-1", false, 0},        {"1 2", false, 0},         {"12a", false, 0},
      {"0x10", false, 0},       {"1.5", false, 0},         {"- 1", false, 0},
  };
  for (const Case& c : cases) {
    // The value starts at 1234 so a refused text can be shown to leave it unchanged.
    int16_t value = 1234;
    EXPECT_EQ(parse_integer16(c.text, std::strlen(c.text), &value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 1234) << '"' << c.text << '"';
  }
}

TEST_F(LineInput, TypedLines) {
  struct Case {
    const char* name;
    std::string keys;
    int16_t value;
    std::vector<std::string> rows;  // the first rows of the page afterwards
  };
  const Case cases[] = {
      {"plain", "123\r", 123, {"N? 123", ""}},
      {"lowest", "-32768\r", -32768, {"N? -32768"}},
      {"backspace edits", "12\b5\r", 15, {"N? 15", ""}},
      {"backspace on an empty line", "\b\b7\r", 7, {"N? 7"}},
      {"keys a number does not need", "\t4\x1b" "2\r", 42, {"N? 42"}},
      {"out of range, asked again", "40000\r9\r", 9, {"N? 40000", "?Redo from start", "N? 9", ""}},
      {"not a number, asked again", "ab\r-1\r", -1, {"N? ab", "?Redo from start", "N? -1"}},
      {"empty line, asked again", "\r5\r", 5, {"N?", "?Redo from start", "N? 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again for each case so no keys, rows or state carry over from the previous case.
    SetUp();
    type(c.keys);
    int16_t value = 0;
    ASSERT_TRUE(input_integer16("N? ", &value));
    EXPECT_EQ(value, c.value);
    // For example, in the out-of-range case row 1 echoes the refused line, row 2 holds the redo
    // message and row 3 the prompt asked again.
    for (size_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(row_text(static_cast<int32_t>(r + 1)), c.rows[r]);
    // The Enter key that ends the accepted line is taken from the buffer too.
    EXPECT_EQ(key_buffer_count(), 0);
  }
}

TEST_F(LineInput, ExtendedKeysAreSkipped) {
  key_pressed(KeyF1);
  key_pressed(KeyLeft);
  type("8\r");
  int16_t value = 0;
  // With a null prompt nothing is printed first, so row 1 holds only the echoed digit.
  ASSERT_TRUE(input_integer16(nullptr, &value));
  EXPECT_EQ(value, 8);
  EXPECT_EQ(row_text(1), "8");
}

TEST_F(LineInput, WaitsForKeysTypedLater) {
  // The keys arrive from another thread while input_integer16 waits for them.
  std::thread typist([&] { type("-77\r"); });
  int16_t value = 0;
  bool ok = input_integer16("? ", &value);
  typist.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(value, -77);
}

TEST_F(LineInput, StopOrPendingErrorGivesUp) {
  int16_t value = 99;
  // A nonzero PendingError makes the input give up before it prints the prompt.
  PendingError.store(5);
  EXPECT_FALSE(input_integer16("? ", &value));
  EXPECT_EQ(row_text(1), "");  // nothing printed while an error is pending
  PendingError.store(0);

  type("12");  // an unfinished line
  // The stop is requested while the input waits for the end of the line "12", so no value is
  // stored and 99 remains.
  std::thread stopper([] { StopRequested.store(1); });
  EXPECT_FALSE(input_integer16("? ", &value));
  stopper.join();
  EXPECT_EQ(value, 99);
}

}  // namespace
