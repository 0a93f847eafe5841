// Pages as text, so that screen tests assert whole rows instead of single cells.
//
// page_text gives one std::string per row (`height` rows of `width` bytes, the raw character
// codes); page_attributes gives one string per row with the attribute of every cell as two hex
// digits. The helpers below build the expected rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/screen/screen.h"
#include "runtime/services/strings.h"

std::vector<std::string> page_text(const ScreenImage* image);
std::vector<std::string> page_attributes(const ScreenImage* image);

// `text` padded with spaces (or cut) to `width` bytes.
std::string padded(std::string_view text, size_t width = 80);
// `width` cells of one attribute, as page_attributes writes them.
std::string attribute_row(uint8_t attribute, size_t width = 80);

// A descriptor over bytes the caller keeps alive: enough for the output operations, which only
// read `data` and `length`.
StringDescriptor text_view(std::string_view bytes);
// The bytes a descriptor points at, as a string.
std::string text_of(const StringDescriptor* descriptor);

// Resets the frame, the strings (which clears the emulated memory) and the screen, in that order.
void reset_runtime_for_screen_tests();

// The statements as the screen tests use them: print bytes (ending the line or not) into the
// DestImage, and place the cursor by row and column.
void print_bytes(std::string_view bytes, int end_of_line);
void place_cursor(int row, int column);
