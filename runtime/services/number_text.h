// Number to text: the text a printing statement shows for a number.
//
// Layer 3 of 8 (runtime/services/): includes runtime/frame/ and platform/ only.
//
// The text is a sign position (a space for zero and positive values, "-" for negative ones) and
// the shortest digit string that carries the value's significant digits: 7 for single precision,
// 16 for double and extended precision, all digits for integers. Only very large or very small
// magnitudes use an exponent form ("E" for single, "D" for double precision, exponent with at
// least two digits). No trailing zero and no trailing point ever appear; a magnitude below 1
// drops its leading zero (" .25").
//
// Invariants:
// - The floating-point members round through the C library's "% .6E" / "% .15E" conversions, so
//   the digits are exactly those of the correctly rounded decimal value.
// - Each call returns a new temporary string in the main pool (room for 16 bytes, 32 for double
//   and extended precision) whose length is the text's length; the text has no terminating zero.
// - Infinities and not-a-number values give the C library's own words with the sign position;
//   the benchmark never prints them.
//
// Threads: program thread only (the results are temporaries of the running statement).
#pragma once

#include <cstddef>
#include <cstdint>

struct StringDescriptor;

// ---- Constants ----------------------------------------------------------------------------------

constexpr uint32_t SingleTextRoom = 16;
constexpr uint32_t DoubleTextRoom = 32;
constexpr uint32_t IntegerTextRoom = 24;  // sign position and 20 digits, with room to spare

// ---- Operations ---------------------------------------------------------------------------------

StringDescriptor* number_to_text(float x);
StringDescriptor* number_to_text(double x);
StringDescriptor* number_to_text(long double x);
StringDescriptor* number_to_text(int64_t x);
StringDescriptor* number_to_text(int32_t x);
StringDescriptor* number_to_text(int16_t x);
StringDescriptor* number_to_text(int8_t x);
StringDescriptor* number_to_text(uint64_t x);
StringDescriptor* number_to_text(uint32_t x);
StringDescriptor* number_to_text(uint16_t x);
StringDescriptor* number_to_text(uint8_t x);

// The same texts written into a caller's buffer, without touching the string pools; each returns
// the text's length. The buffer must hold at least the member's room (16 or 32 bytes; 24 for the
// integers). number_to_text is these plus the temporary string.
size_t format_single(float x, char* out);
size_t format_double(double x, char* out);
size_t format_signed(int64_t x, char* out);
size_t format_unsigned(uint64_t x, char* out);

// The step after the C conversion: the text of a finite x from its "% .NE" form e_text (N = 6 for
// the single member, 15 or 14 for the double member), however many exponent digits the C library
// wrote there. Exposed so that a conversion with three exponent digits can be checked here.
size_t text_from_exponent_form(const char* e_text, int precision, double x, bool double_member, char* out);
