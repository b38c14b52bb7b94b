// PNG files of the reader's made-up pictures (8-bit RGB), written by libpng.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace skp_standin {

// The PNG file bytes of an image of width x height pixels, `rgb` holding
// 3 bytes per pixel, row by row from the top (pixels it lacks are black);
// nothing when no PNG file has that size. The same image always gives the
// same bytes.
std::vector<uint8_t> EncodePng(int width, int height, const std::vector<uint8_t>& rgb);

// Writes the PNG file; false (and no file left) when it cannot.
bool WritePngFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

}  // namespace skp_standin
