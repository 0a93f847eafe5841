/*
 * Reads a text-mode ScreenImage back as one string per row, either the raw character codes or each
 * cell's attribute as two uppercase hex digits, and builds the matching expected rows. It also
 * wraps byte views as read-only StringDescriptors, so tests can drive the runtime's print path,
 * and resets the frame, strings and screen before a screen test.
 */
#include "tests/support/page_dump.h"

#include <cstdio>

#include "runtime/frame/frame.h"

std::vector<std::string> page_text(const ScreenImage* image) {
  std::vector<std::string> rows;
  // A null or non-text image yields no rows, so a comparison fails on the row count instead of
  // reading cells.
  if (!image || !image->is_text) return rows;
  const TextCell* cells = text_cells(image);
  for (int32_t r = 0; r < image->height; ++r) {
    std::string row;
    // Cells are row-major: with width 80, row 2, column 5 is cell 165. Codes are truncated to
    // char.
    for (int32_t c = 0; c < image->width; ++c) row.push_back(static_cast<char>(cells[r * image->width + c].code));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> page_attributes(const ScreenImage* image) {
  std::vector<std::string> rows;
  if (!image || !image->is_text) return rows;
  const TextCell* cells = text_cells(image);
  for (int32_t r = 0; r < image->height; ++r) {
    // By table, not by snprintf: tests compare these at every step of thousands, under the
    // sanitizers too.
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string row;
    row.reserve(static_cast<size_t>(image->width) * 2);
    for (int32_t c = 0; c < image->width; ++c) {
      const uint8_t attribute = cells[r * image->width + c].attribute;
      // High nibble first: attribute 0x1F gives "1F".
      row += Hex[attribute >> 4];
      row += Hex[attribute & 15];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string padded(std::string_view text, size_t width) {
  // Longer text is cut first, shorter text is filled with spaces: "ab" at width 4 gives "ab  ".
  std::string row(text.substr(0, width));
  row.resize(width, ' ');
  return row;
}

std::string attribute_row(uint8_t attribute, size_t width) {
  char hex[3];
  // This is the same uppercase two-digit form page_attributes writes: attribute 7 gives "07",
  // repeated width times.
  std::snprintf(hex, sizeof hex, "%02X", attribute);
  std::string row;
  for (size_t i = 0; i < width; ++i) row += hex;
  return row;
}

StringDescriptor text_view(std::string_view bytes) {
  StringDescriptor s{};
  s.data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
  s.length = static_cast<int32_t>(bytes.size());
  s.is_read_only = 1;
  return s;
}

std::string text_of(const StringDescriptor* descriptor) {
  return std::string(reinterpret_cast<const char*>(descriptor->data), static_cast<size_t>(descriptor->length));
}

void reset_runtime_for_screen_tests() {
  frame_init();
  strings_init();
  screen_init();
}

void print_bytes(std::string_view bytes, int end_of_line) {
  StringDescriptor s = text_view(bytes);
  print_string(&s, end_of_line);
}

void place_cursor(int row, int column) { set_cursor_position(row, column, 0, 0, 0, 3); }
