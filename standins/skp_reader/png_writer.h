// A minimal PNG encoder: 8-bit RGB, stored (uncompressed) deflate blocks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace skp_standin {

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
uint32_t Adler32(const uint8_t* data, size_t size);

// The PNG file bytes of an image of width x height pixels, `rgb` holding
// 3 bytes per pixel, row by row from the top.
std::vector<uint8_t> EncodePng(int width, int height, const std::vector<uint8_t>& rgb);

// Writes the PNG file; false (and no file left) when it cannot.
bool WritePngFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

}  // namespace skp_standin
