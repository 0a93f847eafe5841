// Number to text (see number_text.h for the contract).
//
// The floating-point members let the C library do the decimal rounding ("% .6E" for single,
// "% .15E" for double precision), which glibc performs exactly on the binary value. Everything
// after that is text surgery on the mantissa digits: count the significant ones, then either
// rebuild an exponent form from them or ask the C library for the fixed-point form with just
// enough decimals. Both forms round at the same digit, so they always agree on the digits.
#include "runtime/services/number_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/services/strings.h"

namespace {

// How one floating-point member differs from the others.
struct FloatTextForm {
  int precision;       // digits after the point in the "% .NE" conversion
  int exponent_limit;  // exponent form when the decimal exponent reaches this
  int small_limit;     // ... or when exponent - significant digits falls below this
  char letter;         // the exponent letter
};

constexpr FloatTextForm SingleForm{6, 7, -8, 'E'};
constexpr FloatTextForm DoubleForm{15, 16, -17, 'D'};

// Mantissa digit i (0-based) of a "% .NE" text: the sign position, one digit, the point, N digits.
char mantissa_digit(const char* e_text, int i) { return i == 0 ? e_text[1] : e_text[2 + i]; }

size_t compose_text(const char* e_text, int precision, double x, const FloatTextForm& form, char* out);

size_t format_float(double x, const FloatTextForm& form, char* out) {
  char e_text[64];
  int precision = form.precision;
  int n = snprintf(e_text, sizeof e_text, "% .*E", precision, x);
  if (!std::isfinite(x)) {  // the C library's own words, sign position included
    memcpy(out, e_text, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
  // A last digit of 9 at double precision is usually the binary value's own noise (0.1 * 3);
  // one digit fewer gives the text the user meant.
  if (form.precision == DoubleForm.precision && mantissa_digit(e_text, precision) == '9') {
    precision -= 1;
    snprintf(e_text, sizeof e_text, "% .*E", precision, x);
  }
  return compose_text(e_text, precision, x, form, out);
}

size_t compose_text(const char* e_text, int precision, double x, const FloatTextForm& form, char* out) {
  const int digits = precision + 1;
  int significant = digits;
  for (int i = digits - 1; i >= 0 && mantissa_digit(e_text, i) == '0'; --i) significant -= 1;
  if (significant == 0) {  // zero of either sign
    out[0] = ' ';
    out[1] = '0';
    return 2;
  }
  // The exponent follows the letter; read it as a number, whatever its digit count.
  const int exponent = static_cast<int>(strtol(e_text + 3 + precision + 1, nullptr, 10));

  if (exponent >= form.exponent_limit || exponent - significant < form.small_limit) {
    size_t k = 0;
    out[k++] = e_text[0];
    out[k++] = e_text[1];
    if (significant > 1) {
      out[k++] = '.';
      for (int i = 1; i < significant; ++i) out[k++] = mantissa_digit(e_text, i);
    }
    out[k++] = form.letter;
    out[k++] = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) out[k++] = static_cast<char>('0' + magnitude / 100);
    out[k++] = static_cast<char>('0' + magnitude / 10 % 10);
    out[k++] = static_cast<char>('0' + magnitude % 10);
    return k;
  }

  int decimals = significant - exponent - 1;
  if (decimals < 0) decimals = 0;
  char f_text[64];
  const int n = snprintf(f_text, sizeof f_text, "% .*f", decimals, x);
  size_t k = 0;
  out[k++] = f_text[0];
  // A magnitude below 1 drops its leading zero: " .25".
  const int first = f_text[1] == '0' ? 2 : 1;
  for (int i = first; i < n; ++i) out[k++] = f_text[i];
  return k;
}

size_t write_digits(uint64_t magnitude, char* out) {
  char reversed[20];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

StringDescriptor* to_temporary(const char* text, size_t length, uint32_t room) {
  StringDescriptor* s = new_string(room, true);
  if (s == nullptr) return nullptr;
  memcpy(s->data, text, length);
  s->length = static_cast<int32_t>(length);
  return s;
}

}  // namespace

size_t text_from_exponent_form(const char* e_text, int precision, double x, bool double_member, char* out) {
  return compose_text(e_text, precision, x, double_member ? DoubleForm : SingleForm, out);
}

size_t format_single(float x, char* out) { return format_float(static_cast<double>(x), SingleForm, out); }

size_t format_double(double x, char* out) { return format_float(x, DoubleForm, out); }

size_t format_signed(int64_t x, char* out) {
  out[0] = x < 0 ? '-' : ' ';
  // Negating in unsigned arithmetic keeps the most negative value whole.
  const uint64_t magnitude = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  return 1 + write_digits(magnitude, out + 1);
}

size_t format_unsigned(uint64_t x, char* out) {
  out[0] = ' ';
  return 1 + write_digits(x, out + 1);
}

StringDescriptor* number_to_text(float x) {
  char text[SingleTextRoom];
  return to_temporary(text, format_single(x, text), SingleTextRoom);
}

StringDescriptor* number_to_text(double x) {
  char text[DoubleTextRoom];
  return to_temporary(text, format_double(x, text), DoubleTextRoom);
}

StringDescriptor* number_to_text(long double x) { return number_to_text(static_cast<double>(x)); }

StringDescriptor* number_to_text(int64_t x) {
  char text[IntegerTextRoom];
  return to_temporary(text, format_signed(x, text), IntegerTextRoom);
}
StringDescriptor* number_to_text(int32_t x) { return number_to_text(static_cast<int64_t>(x)); }
StringDescriptor* number_to_text(int16_t x) { return number_to_text(static_cast<int64_t>(x)); }
StringDescriptor* number_to_text(int8_t x) { return number_to_text(static_cast<int64_t>(x)); }

StringDescriptor* number_to_text(uint64_t x) {
  char text[IntegerTextRoom];
  return to_temporary(text, format_unsigned(x, text), IntegerTextRoom);
}
StringDescriptor* number_to_text(uint32_t x) { return number_to_text(static_cast<uint64_t>(x)); }
StringDescriptor* number_to_text(uint16_t x) { return number_to_text(static_cast<uint64_t>(x)); }
StringDescriptor* number_to_text(uint8_t x) { return number_to_text(static_cast<uint64_t>(x)); }
