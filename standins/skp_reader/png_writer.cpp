#include "standins/skp_reader/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <new>

namespace skp_standin {

namespace {

// libpng leaves a failing call by longjmp to the setjmp in Encode; nothing
// is printed.
void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void Warn(png_structp, png_const_charp) {}

void Append(png_structp png, png_bytep data, size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    out->insert(out->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    stored = false;
  }
  if (!stored) png_error(png, "out of memory");
}

void Flush(png_structp) {}

// The libpng calls, kept apart from every object with a destructor, which a
// longjmp would skip. The compression is fixed (zlib's level 9, no row
// filter) and no chunk with a time or text is written, so that the same
// pixels give the same bytes.
bool Encode(std::vector<uint8_t>* out, png_uint_32 width, png_uint_32 height, const uint8_t* pixels) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, Append, Flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  const size_t row = static_cast<size_t>(width) * 3;
  for (png_uint_32 y = 0; y < height; ++y) png_write_row(png, pixels + y * row);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::vector<uint8_t> EncodePng(int width, int height, const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> png;
  if (width <= 0 || height <= 0) return png;
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
  std::vector<uint8_t> padded;
  const uint8_t* pixels = rgb.data();
  if (rgb.size() < size) {
    padded = rgb;
    padded.resize(size, 0);
    pixels = padded.data();
  }
  if (!Encode(&png, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), pixels)) png.clear();
  return png;
}

bool WritePngFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
  const std::vector<uint8_t> png = EncodePng(width, height, rgb);
  if (png.empty()) return false;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    std::remove(path.c_str());
    return false;
  }
  return true;
}

}  // namespace skp_standin
