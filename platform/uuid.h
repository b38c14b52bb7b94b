// UUIDs made from the time and the machine's adapter address.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

enum class UuidStatus {
  Ok,         // unique across machines
  LocalOnly,  // unique on this machine only (no adapter address was used)
  NoAddress,  // could not be made
};

struct Uuid {
  uint8_t bytes[16] = {};
};

// A time-based UUID.
UuidStatus CreateSequentialUuid(Uuid* uuid);
// Lower-case text with hyphens: 8-4-4-4-12 hexadecimal digits.
std::string UuidToString(const Uuid& uuid);

// Tests replace the source of UUIDs; an empty function restores the real one.
using UuidSource = std::function<UuidStatus(Uuid*)>;
void SetUuidSourceForTesting(UuidSource source);

}  // namespace platform
