/*
 * Lists the machine's network adapters with their hardware addresses, read from getifaddrs. A
 * source set for testing replaces the system's list entirely; it runs with the lock held, so it
 * must not call back into these functions.
 */
#include "platform/adapters.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <cerrno>
#include <mutex>

namespace platform {
namespace {
std::mutex source_lock;
AdapterSource& Source() {
  static AdapterSource source;
  return source;
}
}  // namespace

int ListAdapters(std::vector<AdapterInfo>* adapters) {
  {
    std::lock_guard<std::mutex> hold(source_lock);
    if (Source()) return Source()(adapters);
  }
  adapters->clear();
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    int error = errno;
    if (error == ENOSYS || error == EOPNOTSUPP || error == EAFNOSUPPORT)
      return kAdapterListNotSupported;
    // Zero means success, so a failure that left no errno becomes -1.
    return error ? error : -1;
  }
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs gives an entry for each address; the AF_PACKET one carries the hardware address,
    // so an interface's IP entries don't list it again.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    if (it->ifa_flags & IFF_LOOPBACK) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    AdapterInfo info;
    info.name = it->ifa_name ? it->ifa_name : "";
    info.description = info.name;
    switch (link->sll_hatype) {
      case ARPHRD_ETHER: info.type = kAdapterTypeEthernet; break;
      case ARPHRD_IEEE80211: info.type = kAdapterTypeWireless; break;
      default: info.type = kAdapterTypeOther; break;
    }
    // A length beyond the array's 8 bytes yields an empty address, not a read past its end.
    size_t length = link->sll_halen <= sizeof link->sll_addr ? link->sll_halen : 0;
    info.address.assign(link->sll_addr, link->sll_addr + length);
    adapters->push_back(info);
  }
  ::freeifaddrs(list);
  return 0;
}

void SetAdapterSourceForTesting(AdapterSource source) {
  std::lock_guard<std::mutex> hold(source_lock);
  Source() = std::move(source);
}

}  // namespace platform
