// Escaping for each format: what each format's special characters become, that no control
// character or broken UTF-8 passes, and that hostile texts (a host name, a renderer) come out as
// plain text of that format and nothing more.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/files/escape.h"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD, the replacement character

struct EscapeCase {
  std::string text, expected;
};

void check_cases(const char* format, const std::function<std::string(std::string_view)>& escape,
                 const std::vector<EscapeCase>& cases) {
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(std::string(format) + ": " + terminal_text(c.text));
    EXPECT_EQ(escape(c.text), c.expected);
  }
}

// True when the text is well-formed UTF-8, as the C library's converter judges it.
bool valid_utf8(const std::string& text) {
  iconv_t converter = iconv_open("UTF-8", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  std::string copy = text, out(text.size() * 4 + 4, '\0');
  char* in = copy.data();
  char* to = out.data();
  size_t in_left = copy.size(), out_left = out.size();
  const bool ok = iconv(converter, &in, &in_left, &to, &out_left) != static_cast<size_t>(-1) && in_left == 0;
  iconv_close(converter);
  return ok;
}

// Texts a record may hold: markup, separators, line breaks, a terminal's colour sequence, a bell,
// a C1 control-sequence introducer, a right-to-left override, broken and overlong UTF-8.
const std::vector<std::string> Hostile = {
    "a|b <script>alert(1)</script> & \"q\" 'r'",
    "two\nlines\r\nand\ttab",
    "\x1b[31mred\x1b[0m\x07",
    "\xC2\x9B" "31m C1",
    "\xE2\x80\xAE" "gnp.exe",
    "\xFF\xFE broken \xC3 \xE2\x82 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80",
    std::string("nul\0byte", 8),
    "=HYPERLINK(\"http://x\")",
    "caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x98\x80",
};

bool has_control(const std::string& text, bool line_breaks_allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (line_breaks_allowed && (b == '\n' || b == '\r' || b == '\t')) continue;
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) >= 0x80 &&
        static_cast<uint8_t>(text[i + 1]) <= 0x9F)
      return true;  // U+0080 to U+009F
  }
  return false;
}

TEST(Escape, MarkdownCell) {
  check_cases("markdown", markdown_cell, {
      {"gpu | one", "gpu \\| one"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"*b* _i_ `c` [l](u) ~s~ \\", "\\*b\\* \\_i\\_ \\`c\\` \\[l\\](u) \\~s\\~ \\\\"},
      {"two\nlines\r\ttab", "two lines  tab"},
      {"\x1b[31mred", R + "\\[31mred"},
      {"\xC2\x9B" "x\x7F", R + "x" + R},
      {"caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x98\x80"},
      {"\xFF\xC3", R + R},
      {"\xC0\xAF", R + R},          // an overlong '/'
      {"\xED\xA0\x80", R + R + R},  // a surrogate
      {"end\xE2\x82", "end" + R + R},
      {"", ""},
  });
  for (const std::string& text : Hostile) {
    SCOPED_TRACE(terminal_text(text));
    const std::string cell = markdown_cell(text);
    EXPECT_TRUE(valid_utf8(cell));
    EXPECT_FALSE(has_control(cell, false));
    EXPECT_EQ(cell.find('<'), std::string::npos) << "raw HTML";
    // Every '|' is escaped, so the cell stays one cell.
    for (size_t i = cell.find('|'); i != std::string::npos; i = cell.find('|', i + 1)) {
      size_t backslashes = 0;
      for (size_t k = i; k > 0 && cell[k - 1] == '\\'; --k) ++backslashes;
      EXPECT_EQ(backslashes % 2, 1u) << cell;
    }
  }
}

TEST(Escape, CsvField) {
  check_cases("csv", csv_field, {
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"tab\there", "tab\there"},
      {"=1+2", "'=1+2"},
      {"+1", "'+1"},
      {"-x", "'-x"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"=a,b", "\"'=a,b\""},
      {"a=b", "a=b"},
      {"\x1b[31m\x07", R + "[31m" + R},
      {"\xFF", R},
      {"", ""},
  });
}

TEST(Escape, XmlAndHtmlText) {
  const std::vector<EscapeCase> cases = {
      {"<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;"},
      {"a\nb\tc\r", "a\nb\tc\r"},
      {"\x01\x1b\x7f", R + R + R},
      {"\xC2\x85", R},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", R + R},  // U+FFFE and U+FFFF, not characters in XML
      {"\xEF\xBF\xBD", R},
      {"\xFF ok", R + " ok"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  check_cases("xml", xml_text, cases);
  check_cases("html", html_text, cases);
  for (const std::string& text : Hostile) {
    SCOPED_TRACE(terminal_text(text));
    const std::string out = xml_text(text);
    EXPECT_TRUE(valid_utf8(out));
    EXPECT_FALSE(has_control(out, true));
    EXPECT_EQ(out.find_first_of("<>\"'"), std::string::npos);
  }
}

TEST(Escape, TerminalText) {
  check_cases("terminal", terminal_text, {
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a\nb\r\tc\x07", "a\\x0ab\\x0d\\x09c\\x07"},
      {"\x7f", "\\x7f"},
      {"\xC2\x9B" "31m", "\\u009b31m"},
      {"\xE2\x80\xAE" "txt", "\\u202etxt"},
      {"\xE2\x81\xA6" "x" "\xE2\x81\xA9", "\\u2066x\\u2069"},
      {"\xFF\xC3(", "\\xff\\xc3("},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 | <b>", "caf\xC3\xA9 \xF0\x9F\x98\x80 | <b>"},
      {std::string("a\0b", 3), "a\\x00b"},
  });
  for (const std::string& text : Hostile) {
    SCOPED_TRACE(text.size());
    const std::string out = terminal_text(text);
    EXPECT_TRUE(valid_utf8(out));
    EXPECT_FALSE(has_control(out, false));
  }
}

}  // namespace
