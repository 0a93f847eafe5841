// PNG pictures: the driver's screenshot and compare's rendered chart are written as PNG.
//
// Threads: any; plain functions.
//
// Invariants: a picture is written whole or not at all (write_outputs, tools/files/output_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// `rgb`: width x height pixels, three bytes each, rows top to bottom. png_bytes is false when the
// size and the pixels disagree.
bool png_bytes(int32_t width, int32_t height, const std::vector<uint8_t>& rgb, std::string* bytes);
bool write_png(const std::string& path, int32_t width, int32_t height,
               const std::vector<uint8_t>& rgb, std::string* error);

// An SVG document drawn as PNG bytes by rsvg-convert (Debian's librsvg2-bin), through two temporary
// files that an interruption removes; false with the reason when the tool is missing or fails.
bool render_png(const std::string& svg, std::string* png, std::string* error);
