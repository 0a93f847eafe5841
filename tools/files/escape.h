// Escaping a text for the format it lands in: a cell of a markdown table, XML text and attribute
// values (the SVG chart).
//
// Threads: any; plain functions.
#pragma once

#include <string>

// A markdown table's cell: a '|' would end the cell, a line break the row.
std::string markdown_cell(const std::string& text);
// XML text and attribute values.
std::string xml_text(const std::string& text);
