// The machine's network adapters with their hardware addresses.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Adapter types, with the numbers the system reports for them.
constexpr uint32_t kAdapterTypeOther = 1;
constexpr uint32_t kAdapterTypeEthernet = 6;
constexpr uint32_t kAdapterTypeWireless = 71;

struct AdapterInfo {
  std::string name;
  std::string description;
  uint32_t type = kAdapterTypeOther;
  std::vector<uint8_t> address;  // may be empty
};

// The result of ListAdapters when the system offers no adapter list.
constexpr int kAdapterListNotSupported = 50;

// The adapters in the system's order, loopback left out. 0 on success, else
// an error number (kAdapterListNotSupported, or the system's error number).
int ListAdapters(std::vector<AdapterInfo>* adapters);

// Tests replace the list; an empty function restores the real one.
using AdapterSource = std::function<int(std::vector<AdapterInfo>*)>;
void SetAdapterSourceForTesting(AdapterSource source);

}  // namespace platform
