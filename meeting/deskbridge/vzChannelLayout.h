// The two shared areas of a message channel, as the client processes of the
// meeting client know them: byte positions and widths are fixed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vzChannel {

// The message block: one request and its reply.
constexpr size_t kMsgBlockSize = 1040;
constexpr size_t kStatusOffset = 0;       // int32: status code of the reply
constexpr size_t kUnusedOffset = 4;       // int32: not used by the service
constexpr size_t kReplyLengthOffset = 8;  // int32: reply length (default server only)
constexpr size_t kRequestOffset = 12;     // 512 characters, zero-terminated
constexpr size_t kRequestSize = 512;
constexpr size_t kReplyOffset = 524;  // 512 characters, zero-terminated
constexpr size_t kReplySize = 512;
constexpr size_t kProcessIdOffset = 1036;  // uint32: process id of the requesting client
static_assert(kRequestOffset + kRequestSize == kReplyOffset, "request area ends at the reply");
static_assert(kReplyOffset + kReplySize == kProcessIdOffset, "reply area ends at the process id");
static_assert(kProcessIdOffset + 4 == kMsgBlockSize, "process id ends the block");

// The socket array: one 32-bit socket value per slot, slot n at 4n.
constexpr int kSocketSlots = 128;
constexpr size_t kSocketMapSize = 512;
static_assert(kSocketSlots * 4 == kSocketMapSize, "four bytes per slot");

// The service's base name of its channel.
constexpr const char kDeskbridgeChannel[] = "ds";

// The integers of both areas are little-endian, as on the machines the
// client runs on; these read and write them without alignment demands.
inline int32_t ReadInt32(const void* block, size_t offset) {
  const unsigned char* p = static_cast<const unsigned char*>(block) + offset;
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
inline void WriteInt32(void* block, size_t offset, int32_t value) {
  unsigned char* p = static_cast<unsigned char*>(block) + offset;
  uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
inline uint32_t ReadUInt32(const void* block, size_t offset) {
  return static_cast<uint32_t>(ReadInt32(block, offset));
}
inline void WriteUInt32(void* block, size_t offset, uint32_t value) {
  WriteInt32(block, offset, static_cast<int32_t>(value));
}

// Copies a text into an area of `size` characters: at most size-1 of them,
// the rest zero-filled. False when the text did not fit whole.
inline bool WriteText(void* block, size_t offset, size_t size, const char* text) {
  char* area = static_cast<char*>(block) + offset;
  size_t n = text ? std::strlen(text) : 0;
  bool fits = n < size;
  if (!fits) n = size - 1;
  if (n) std::memcpy(area, text, n);
  std::memset(area + n, 0, size - n);
  return fits;
}
// Reads a text of an area, bounded by the area even when it is not
// terminated there.
inline size_t TextLength(const void* block, size_t offset, size_t size) {
  const char* area = static_cast<const char*>(block) + offset;
  size_t n = 0;
  while (n < size - 1 && area[n] != '\0') ++n;
  return n;
}

}  // namespace vzChannel
