// A PNG file read back as packed RGB, for the tests of the driver's pictures. Header-only: only the
// tests that link the driver (and with it libpng) include it.
#pragma once

#include <png.h>

#include <string>

#include "tests/support/xvfb.h"

// False when the file is missing or not a PNG; any PNG is converted to 8-bit RGB.
inline bool read_png_rgb(const std::string& path, RgbImage* image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  png.format = PNG_FORMAT_RGB;
  image->width = static_cast<int>(png.width);
  image->height = static_cast<int>(png.height);
  image->rgb.assign(PNG_IMAGE_SIZE(png), 0);
  if (!png_image_finish_read(&png, nullptr, image->rgb.data(), 0, nullptr)) {
    png_image_free(&png);
    return false;
  }
  return true;
}
