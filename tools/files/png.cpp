/*
 * Turns an RGB pixel buffer into PNG bytes with libpng's simplified write-to-memory API and hands
 * them to write_outputs. It also draws SVG text as PNG by running rsvg-convert in a child process.
 * Each temporary file goes into the cleanup registry right after mkstemp creates it and leaves it
 * only after unlink, so an interruption in between can still delete it.
 */
#include "tools/files/png.h"

#include <fcntl.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/files/input_file.h"
#include "tools/files/output_file.h"

bool png_bytes(int32_t width, int32_t height, const std::vector<uint8_t>& rgb, std::string* bytes) {
  // Three bytes per pixel: a 2 by 3 picture needs exactly 18 bytes, and any other length is
  // refused.
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // This call has a null buffer, so it only reports the size needed. The second call writes into a
  // string of that size and may report a smaller final size, hence the resize after it.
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

bool render_png(const std::string& svg, std::string* png, std::string* error) {
  char svg_name[] = "/tmp/qv_svg.XXXXXX";
  char png_name[] = "/tmp/qv_svg_png.XXXXXX";
  const int svg_fd = mkstemp(svg_name);
  if (svg_fd < 0) {
    *error = std::string("cannot make a temporary file: ") + std::strerror(errno);
    return false;
  }
  cleanup_add_file(svg_name);
  const int png_fd = mkstemp(png_name);
  if (png_fd >= 0) cleanup_add_file(png_name);
  // The SVG is written only when the PNG file was also made, so a failed second mkstemp reaches
  // the same error through errno.
  const bool written = png_fd >= 0 && write(svg_fd, svg.data(), svg.size()) == static_cast<ssize_t>(svg.size());
  close(svg_fd);
  bool ok = false;
  if (!written) {
    *error = std::string("cannot make a temporary file: ") + std::strerror(errno);
  } else {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      // The child's messages are discarded; exit status 127 after a failed exec is what the parent
      // reads as the tool being absent.
      if (null >= 0) dup2(null, STDERR_FILENO);
      execlp("rsvg-convert", "rsvg-convert", "-f", "png", "-o", png_name, svg_name, nullptr);
      _exit(127);
    }
    int status = 0;
    // Success needs a normal exit with status 0 and an output file that is not empty.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      *png = read_whole_file(png_name);
      ok = !png->empty();
    }
    if (!ok) {
      *error = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127
                   ? "cannot draw a PNG: rsvg-convert (Debian package librsvg2-bin) is not installed"
                   : "cannot draw a PNG: rsvg-convert failed";
    }
  }
  if (png_fd >= 0) {
    close(png_fd);
    // Unlinking before leaving the registry means an interruption at any point still finds the
    // file listed.
    unlink(png_name);
    cleanup_remove_file(png_name);
  }
  unlink(svg_name);
  cleanup_remove_file(svg_name);
  return ok;
}
