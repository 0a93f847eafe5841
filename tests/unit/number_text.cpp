/*
 * Checks how numbers become text. Single-precision values are written with seven significant
 * digits and an E exponent, doubles with sixteen and a D exponent. Every text starts with a space
 * or a minus sign, and a zero in front of the point is dropped. format_single and format_double
 * write into a caller's buffer of SingleTextRoom or DoubleTextRoom characters and return the
 * length. number_to_text returns the same text as a temporary StringDescriptor that
 * release_temporaries frees. Fixed tables pin exact texts, and random draws are read back with
 * strtod and compared with the C library's own rounding to seven or sixteen digits.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "runtime/frame/frame.h"
#include "runtime/services/number_text.h"
#include "runtime/services/strings.h"
#include "tests/support/page_dump.h"

namespace {

// The string is built from the returned length alone, so the buffer need not be terminated.
std::string single_text(float x) {
  char out[SingleTextRoom];
  return std::string(out, format_single(x, out));
}

std::string double_text(double x) {
  char out[DoubleTextRoom];
  return std::string(out, format_double(x, out));
}

class NumberText : public ::testing::Test {
 protected:
  // Clears any error a previous test left pending, so that it cannot show up here.
  void SetUp() override {
    strings_init();
    PendingError.store(0);
    EventFlag.store(0);
  }
};

struct SingleCase {
  float value;
  const char* text;
};

// One row per boundary of the single-precision member: sign position, dropped leading zero,
// whole numbers, both exponent-form triggers and the extremes of the type.
const SingleCase SingleCases[] = {
    {0.0f, " 0"},
    {-0.0f, " 0"},
    {1.0f, " 1"},
    {-2.5f, "-2.5"},
    {0.1f, " .1"},
    {-0.25f, "-.25"},
    {1.0f / 3.0f, " .3333333"},
    {2.0f / 3.0f, " .6666667"},
    {12.34375f, " 12.34375"},
    {5'000'000.0f, " 5000000"},
    {9'999'999.0f, " 9999999"},
    {10'000'000.0f, " 1E+07"},
    {12'345'678.0f, " 1.234568E+07"},
    {16'777'216.0f, " 1.677722E+07"},
    {0.0000001f, " .0000001"},
    {0.00000001f, " 1E-08"},
    {0.012345678f, " 1.234568E-02"},
    {0.1234567f, " .1234567"},
    {0.05f, " .05"},
    {0.0003333333f, " 3.333333E-04"},
    {-0.0003333333f, "-3.333333E-04"},
    {FLT_MAX, " 3.402823E+38"},
    {std::numeric_limits<float>::denorm_min(), " 1.401298E-45"},
    {-FLT_MAX, "-3.402823E+38"},
    {0.01f, " .01"},            // 0.0099999998: seven digits carry into a new leading digit
    {9'999'999.5f, " 1E+07"},   // ... and into the exponent form
    {123.0f, " 123"},
    {-1e6f, "-1000000"},
};

TEST_F(NumberText, SingleTable) {
  // Each value must give the same text from the raw formatter and from number_to_text.
  for (const SingleCase& c : SingleCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(single_text(c.value), c.text);
    const StringDescriptor* s = number_to_text(c.value);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(text_of(s), c.text);
  }
}

struct DoubleCase {
  double value;
  const char* text;
};

// Doubles keep sixteen digits. When the sixteenth digit is 9 they drop to fifteen: 0.7 + 0.1 is
// 0.7999999999999999, which at fifteen digits rounds to .8. The exponent form starts at 1e16 and
// below 1e-16.
const DoubleCase DoubleCases[] = {
    {0.0, " 0"},
    {-0.0, " 0"},
    {-2.5, "-2.5"},
    {0.1, " .1"},
    {0.1 + 0.2, " .3"},                        // 16 digits hide the binary noise
    {0.7 + 0.1, " .8"},                        // 16th digit 9: fifteen digits are used
    {1.0 - 1e-16, " 1"},                       // ... and that form's own exponent
    {1.0 / 3.0, " .3333333333333333"},
    {2.0 / 3.0, " .6666666666666666"},
    {12'345'678.0, " 12345678"},
    {9'999'999'999'999'998.0, " 9999999999999998"},
    // 16th digit 9 with sixteen whole digits: the fixed conversion writes every whole digit.
    {-7'780'835'532'719'839.0, "-7780835532719839"},
    {1e16, " 1D+16"},
    {1e-16, " .0000000000000001"},
    {1e-17, " 1D-17"},
    {1.5e-17, " 1.5D-17"},
    {1e100, " 1D+100"},                        // three exponent digits
    {-1e-100, "-1D-100"},
    {DBL_MAX, " 1.797693134862316D+308"},
    {std::numeric_limits<double>::denorm_min(), " 4.940656458412465D-324"},
};

TEST_F(NumberText, DoubleTable) {
  for (const DoubleCase& c : DoubleCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(double_text(c.value), c.text);
    const StringDescriptor* s = number_to_text(c.value);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(text_of(s), c.text);
  }
}

// text_from_exponent_form starts from the C library's exponent text for x. Some C libraries write
// three exponent digits, and the result must match the two-digit input's. precision is the number
// of digits after the point in the inputs: 6 for single, 15 for double.
TEST_F(NumberText, ThreeExponentDigitsFromTheCLibraryChangeNothing) {
  struct Case {
    const char* two_digits;
    const char* three_digits;
    double x;
    bool double_member;
    const char* text;
  };
  const Case cases[] = {
      {" 1.234568E+07", " 1.234568E+007", 12'345'678.0, false, " 1.234568E+07"},
      {" 1.000000E-08", " 1.000000E-008", 1e-8, false, " 1E-08"},
      {" 5.000000E-02", " 5.000000E-002", 0.05, false, " .05"},
      {"-3.333333E-04", "-3.333333E-004", -0.0003333333, false, "-3.333333E-04"},
      {" 1.234375000000000E+01", " 1.234375000000000E+001", 12.34375, true, " 12.34375"},
      {" 1.000000000000000E+16", " 1.000000000000000E+016", 1e16, true, " 1D+16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const int precision = c.double_member ? 15 : 6;
    char out[DoubleTextRoom];
    EXPECT_EQ(std::string(out, text_from_exponent_form(c.two_digits, precision, c.x, c.double_member, out)), c.text);
    EXPECT_EQ(std::string(out, text_from_exponent_form(c.three_digits, precision, c.x, c.double_member, out)), c.text);
  }
}

TEST_F(NumberText, ExtendedRoundsToDoubleFirst) {
  // 2^53 + 1 is exact in extended precision; as a double it is 2^53.
  const long double x = 9'007'199'254'740'993.0L;
  // The long double is rounded to double first, so 2^53 + 1 prints as 2^53.
  EXPECT_EQ(text_of(number_to_text(x)), " 9007199254740992");
  EXPECT_EQ(text_of(number_to_text(1.0L / 3.0L)), " .3333333333333333");
}

// Integers never use the exponent form, and every extreme prints exactly, with the same sign
// position as floating-point values.
TEST_F(NumberText, IntegerMembers) {
  EXPECT_EQ(text_of(number_to_text(int64_t{0})), " 0");
  EXPECT_EQ(text_of(number_to_text(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(text_of(number_to_text(std::numeric_limits<int64_t>::max())), " 9223372036854775807");
  EXPECT_EQ(text_of(number_to_text(int32_t{-2'147'483'647 - 1})), "-2147483648");
  EXPECT_EQ(text_of(number_to_text(int16_t{-32768})), "-32768");
  EXPECT_EQ(text_of(number_to_text(int8_t{-128})), "-128");
  EXPECT_EQ(text_of(number_to_text(int8_t{7})), " 7");
  EXPECT_EQ(text_of(number_to_text(std::numeric_limits<uint64_t>::max())), " 18446744073709551615");
  EXPECT_EQ(text_of(number_to_text(uint32_t{4'294'967'295u})), " 4294967295");
  EXPECT_EQ(text_of(number_to_text(uint16_t{65535})), " 65535");
  EXPECT_EQ(text_of(number_to_text(uint8_t{255})), " 255");
  EXPECT_EQ(text_of(number_to_text(uint64_t{0})), " 0");
}

TEST_F(NumberText, ResultIsATemporaryThatTheStatementReleases) {
  const uint32_t mark = temp_mark();
  StringDescriptor* s = number_to_text(12.34375f);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->is_temporary);
  EXPECT_FALSE(s->is_read_only);
  // " 12.34375" is nine characters, the sign position included.
  EXPECT_EQ(s->length, 9);
  StringDescriptor* d = number_to_text(1.0 / 3.0);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->is_temporary);
  // Each number_to_text call adds one temporary.
  EXPECT_EQ(temp_mark(), mark + 2);
  release_temporaries(mark, 0);
  EXPECT_EQ(temp_mark(), mark);
  EXPECT_EQ(MainStringPool.used, 0u);
  // Releasing back to the mark must leave the main pool with nothing in use and check_string_pools
  // reporting nothing.
  EXPECT_EQ(check_string_pools(), nullptr);
}

TEST_F(NumberText, NonFiniteValuesStayInsideTheirRoom) {
  // Their words are not settled; what matters is a sign position and no overrun.
  const float singles[] = {INFINITY, -INFINITY, NAN};
  for (float x : singles) {
    const StringDescriptor* s = number_to_text(x);
    ASSERT_NE(s, nullptr);
    EXPECT_GT(s->length, 1);
    EXPECT_LE(s->length, static_cast<int32_t>(SingleTextRoom));
    EXPECT_EQ(s->data[0], std::signbit(x) ? '-' : ' ');
  }
  const StringDescriptor* d = number_to_text(-std::numeric_limits<double>::infinity());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->data[0], '-');
  EXPECT_LE(d->length, static_cast<int32_t>(DoubleTextRoom));
}

// Checks the shape every finite text must have and returns the value it reads back as.
double read_back(const std::string& text, char letter, size_t room) {
  EXPECT_LE(text.size(), room) << text;
  EXPECT_GE(text.size(), 2u) << text;
  // Every finite text starts in the sign position: a space or a minus.
  EXPECT_TRUE(text[0] == ' ' || text[0] == '-') << text;
  const size_t letter_at = text.find(letter);
  // The mantissa runs from index 1 up to the exponent letter, so its length is letter_at - 1: in "
  // 1.5D-17" the letter is at 4 and the mantissa is "1.5".
  const std::string mantissa = text.substr(1, letter_at == std::string::npos ? std::string::npos : letter_at - 1);
  EXPECT_FALSE(mantissa.empty()) << text;
  if (mantissa.find('.') != std::string::npos) {
    EXPECT_NE(mantissa.back(), '0') << "trailing zero: " << text;
    EXPECT_NE(mantissa.back(), '.') << "trailing point: " << text;
  }
  // A mantissa such as ".1" passes, since only a "0." prefix counts as a kept leading zero.
  if (mantissa.size() > 1) {
    EXPECT_NE(mantissa.substr(0, 2), "0.") << "leading zero kept: " << text;
  }
  std::string c_text = text;
  if (letter_at != std::string::npos) {
    // Skips the letter and the exponent's sign, so only the digits are counted.
    const std::string exponent = text.substr(letter_at + 2);
    EXPECT_TRUE(exponent.size() == 2 || exponent.size() == 3) << text;
    // strtod reads E and not D, so the letter is replaced before parsing.
    c_text[letter_at] = 'E';
  }
  return strtod(c_text.c_str(), nullptr);
}

// The value rounded to `digits` significant digits, by the C library independently of the
// code under test's digit counting.
double rounded(double x, int digits) {
  char text[64];
  // digits - 1 places after the point give digits significant digits, and strtod returns the
  // nearest double to that text.
  snprintf(text, sizeof text, "%.*e", digits - 1, x);
  return strtod(text, nullptr);
}

TEST_F(NumberText, RandomSinglesReadBackAtSevenDigits) {
  // A fixed seed makes a failure repeat on every run.
  std::mt19937 generator(20261213);
  std::uniform_real_distribution<float> ordinary(-1e6f, 1e6f);
  for (int i = 0; i < 200'000; ++i) {
    // Half the draws are arbitrary bit patterns (every exponent), half everyday magnitudes.
    float x = (i % 2 == 0) ? std::bit_cast<float>(static_cast<uint32_t>(generator())) : ordinary(generator);
    // Some bit patterns are infinities or NaNs, and those are skipped.
    if (!std::isfinite(x)) continue;
    const std::string text = single_text(x);
    const double back = read_back(text, 'E', SingleTextRoom);
    // Equality is exact: the text must read back as the value rounded to seven significant digits.
    ASSERT_EQ(back, rounded(x, 7)) << "x=" << x << " text=" << text;
  }
}

TEST_F(NumberText, RandomDoublesReadBackAtSixteenDigits) {
  std::mt19937_64 generator(20261213);
  std::uniform_real_distribution<double> ordinary(-1e9, 1e9);
  for (int i = 0; i < 200'000; ++i) {
    double x = (i % 2 == 0) ? std::bit_cast<double>(static_cast<uint64_t>(generator())) : ordinary(generator);
    if (!std::isfinite(x)) continue;
    const std::string text = double_text(x);
    const double back = read_back(text, 'D', DoubleTextRoom);
    // A 16th digit of 9 drops to fifteen digits, except for sixteen whole digits written plainly.
    char e_text[64];
    snprintf(e_text, sizeof e_text, "%.15e", x);
    // In %.15e the sixteenth significant digit sits at index 16, after the first digit, the point
    // and fourteen more digits, or one further right when a minus sign leads.
    const bool ninth = e_text[(x < 0 ? 1 : 0) + 16] == '9';
    // Sixteen whole digits written without an exponent keep all of them even when the sixteenth is
    // 9, as in the table's -7780835532719839 row.
    const bool all_whole_digits = text.find('D') == std::string::npos && std::fabs(x) >= 1e15;
    ASSERT_EQ(back, rounded(x, ninth && !all_whole_digits ? 15 : 16)) << "x=" << x << " text=" << text;
  }
}

}  // namespace
