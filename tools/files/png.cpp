#include "tools/files/png.h"

#include <png.h>

#include "tools/files/output_file.h"

bool png_bytes(int32_t width, int32_t height, const std::vector<uint8_t>& rgb, std::string* bytes) {
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) return false;
  bytes->assign(size, '\0');
  if (!png_image_write_to_memory(&image, bytes->data(), &size, 0, rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  bytes->resize(size);
  return true;
}

bool write_png(const std::string& path, int32_t width, int32_t height,
               const std::vector<uint8_t>& rgb, std::string* error) {
  std::string bytes;
  if (!png_bytes(width, height, rgb, &bytes)) {
    *error = "no picture to write to '" + path + "'";
    return false;
  }
  return write_outputs({{path, bytes}}, error);
}
