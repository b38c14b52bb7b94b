#include "platform/uuid.h"

#include <uuid/uuid.h>

#include <cstring>
#include <mutex>

namespace platform {
namespace {
std::mutex source_lock;
UuidSource& Source() {
  static UuidSource source;
  return source;
}
}  // namespace

UuidStatus CreateSequentialUuid(Uuid* uuid) {
  {
    std::lock_guard<std::mutex> hold(source_lock);
    if (Source()) return Source()(uuid);
  }
  uuid_t raw;
  uuid_generate_time(raw);
  if (uuid_is_null(raw)) return UuidStatus::NoAddress;
  std::memcpy(uuid->bytes, raw, 16);
  // Without a usable adapter address the node is random, marked by the
  // multicast bit of its first byte: unique on this machine only.
  return (uuid->bytes[10] & 0x01) ? UuidStatus::LocalOnly : UuidStatus::Ok;
}

std::string UuidToString(const Uuid& uuid) {
  char text[37];
  uuid_unparse_lower(uuid.bytes, text);
  return text;
}

void SetUuidSourceForTesting(UuidSource source) {
  std::lock_guard<std::mutex> hold(source_lock);
  Source() = std::move(source);
}

}  // namespace platform
