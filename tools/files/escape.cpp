/*
 * Escapes text for markdown cells, CSV fields, XML or HTML text, and terminals by walking it one
 * code point at a time. decode_at accepts only well-formed UTF-8 and reports each other byte as
 * Invalid. for_each_code_point passes each code point with its own bytes to a per-format lambda.
 * That lambda copies the bytes, writes an escape, or writes U+FFFD, using is_control for the C0,
 * DEL and C1 ranges. No state is kept between calls.
 */
#include "tools/files/escape.h"

#include <cstdint>
#include <cstdio>

namespace {

// Above U+10FFFF, so no decoded code point can equal it.
constexpr char32_t Invalid = 0xFFFFFFFF;
constexpr std::string_view Replacement = "\xEF\xBF\xBD";  // U+FFFD

// The code point at text[i] and its length in bytes: a well-formed UTF-8 sequence (shortest form,
// no surrogates, at most U+10FFFF), else Invalid and one byte.
char32_t decode_at(std::string_view text, size_t i, size_t* length) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  *length = 1;
  if (lead < 0x80) return lead;
  size_t count = 0;
  char32_t code = 0, least = 0;
  // Leads 0xC0, 0xC1 and 0xF5 and up, and stray continuation bytes, fall to Invalid.
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3, code = lead & 0x07, least = 0x10000;
  } else {
    return Invalid;
  }
  // The last continuation byte, at i + count, must lie inside text, so a cut-off sequence is
  // Invalid.
  if (i + count >= text.size()) return Invalid;
  for (size_t k = 1; k <= count; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return Invalid;
    // For example, "\xC3\xA9" starts with code 0x03, then (0x03 << 6) | 0x29 = 0xE9. That is at
    // least 0x80, so it gives U+00E9 with length 2.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // least rejects overlong forms: "\xE0\x80\x80" builds 0, which is below 0x800. It is Invalid,
  // and each of its three bytes is then reported on its own.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return Invalid;
  *length = count + 1;
  return code;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Calls each(code point, its bytes) for every code point; Invalid with the one byte for a byte
// that is not UTF-8.
template <typename Each>
void for_each_code_point(std::string_view text, Each each) {
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    const char32_t c = decode_at(text, i, &length);
    each(c, text.substr(i, length));
    // An invalid byte advances by one, so decoding resumes at the very next byte.
    i += length;
  }
}

std::string hex(const char* pattern, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

}  // namespace

std::string markdown_cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    switch (c) {
      case '\\': case '|': case '`': case '*': case '_': case '[': case ']': case '~':
        out += '\\';
        out += static_cast<char>(c);
        return;
      case '&': out += "&amp;"; return;
      case '<': out += "&lt;"; return;
      case '>': out += "&gt;"; return;
      // Line breaks and tabs become spaces, which keeps the cell on one table row.
      case '\n': case '\r': case '\t': out += ' '; return;
      default: break;
    }
    if (c == Invalid || is_control(c)) out += Replacement;
    else out += bytes;
  });
  return out;
}

std::string csv_field(std::string_view text) {
  std::string body;
  bool quote = false;
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    // Commas and line breaks force quoting, but tabs are kept without it.
    if (c == ',' || c == '\n' || c == '\r') quote = true;
    if (c == '"') {
      quote = true;
      body += "\"\"";
    } else if (c == Invalid || (is_control(c) && c != '\n' && c != '\r' && c != '\t')) {
      body += Replacement;
    } else {
      body += bytes;
    }
  });
  // Checked on the escaped body, so the apostrophe lands inside any quotes. For example, =1,2
  // comes out as "'=1,2" with its quotes.
  if (!body.empty() && (body[0] == '=' || body[0] == '+' || body[0] == '-' || body[0] == '@'))
    body.insert(0, 1, '\'');
  return quote ? "\"" + body + "\"" : body;
}

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    switch (c) {
      case '&': out += "&amp;"; return;
      case '<': out += "&lt;"; return;
      case '>': out += "&gt;"; return;
      case '"': out += "&quot;"; return;
      case '\'': out += "&#39;"; return;
      // Copied before the control check, which would otherwise replace them.
      case '\n': case '\r': case '\t': out += bytes; return;
      default: break;
    }
    // U+FFFE and U+FFFF decode as valid UTF-8 but are still replaced.
    if (c == Invalid || is_control(c) || c == 0xFFFE || c == 0xFFFF) out += Replacement;
    else out += bytes;
  });
  return out;
}

std::string html_text(std::string_view text) { return xml_text(text); }

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    // Marks that change the direction of what follows: a name could show as another's.
    const bool bidirectional = c == 0x061C || c == 0x200E || c == 0x200F ||
                               (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (c == Invalid) out += hex("\\x%02x", static_cast<uint8_t>(bytes[0]));
    else if (c < 0x20 || c == 0x7F) out += hex("\\x%02x", static_cast<unsigned>(c));
    else if (is_control(c) || bidirectional) out += hex("\\u%04x", static_cast<unsigned>(c));
    else out += bytes;
  });
  return out;
}
