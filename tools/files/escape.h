// Escaping a text for the format it lands in. The texts the tools print come from records and
// machines nobody checked: a host name, a renderer's name or a file name may hold any bytes, and
// each format has its own ways for such bytes to break the output or to act on whoever reads it (a
// '|' splits a markdown row, "<script>" runs in a page, ESC [31m turns a terminal red, a control
// byte makes an SVG invalid XML, "=cmd" runs as a spreadsheet formula).
//
// Threads: any; plain functions without state.
//
// Invariants, for every function here and any input bytes:
// - The result is valid UTF-8: a byte that is not part of a well-formed UTF-8 sequence is
//   replaced (by U+FFFD, or shown as \xNN on a terminal).
// - No control character (C0, DEL, C1) passes through, except where the format gives it a
//   harmless meaning and says so below.
// - Printable text other than the format's own special characters is kept as it is.
#pragma once

#include <string>
#include <string_view>

// A cell of a markdown table (one line): '|' and markdown's inline syntax (\ ` * _ [ ] ~) are
// escaped with a backslash; & < > become entities, so no raw HTML passes; line breaks and tabs
// become spaces; other control characters become U+FFFD.
std::string markdown_cell(std::string_view text);

// A CSV field (RFC 4180): quoted when it holds a comma, a quote or a line break, with its quotes
// doubled; line breaks and tabs are kept inside the quotes, other control characters become
// U+FFFD. A text that starts with = + - @ (a spreadsheet would take it as a formula) gets a leading
// apostrophe. For texts only: numbers are written as they are.
std::string csv_field(std::string_view text);

// XML and HTML text and attribute values (the SVG chart, the HTML report): & < > " ' become
// entities; line breaks and tabs are kept; other control characters, and the two code points XML
// forbids (U+FFFE, U+FFFF), become U+FFFD.
std::string xml_text(std::string_view text);
std::string html_text(std::string_view text);

// A text for a terminal, as one line: every control character (line breaks and tabs included)
// and every byte that is not UTF-8 is shown as \xNN (C1 and the invisible bidirectional
// controls, which can reorder what is shown, as \uNNNN), so no escape sequence reaches the
// terminal and nothing hides or moves the text around it.
std::string terminal_text(std::string_view text);
