/*
 * Turns the flat list from getifaddrs, which repeats an interface for each of its addresses, into
 * one record per name with its IP addresses gathered. An interface without IP addresses is still
 * listed, and other address families are skipped.
 */
#include "platform/network_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace wendloft::platform {

std::vector<NetworkInterface> networkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    throw std::system_error(errno, std::generic_category(), "getifaddrs");
  }
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  std::vector<NetworkInterface> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const NetworkInterface& i) { return i.name == entry->ifa_name; });
    if (it == out.end()) {
      NetworkInterface added;
      added.name = entry->ifa_name;
      added.up = (entry->ifa_flags & IFF_UP) != 0;
      added.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(added));
      it = std::prev(out.end());
    }
    const sockaddr* sa = entry->ifa_addr;
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, sa, sizeof in);
      it->addresses.emplace_back(boost::asio::ip::address_v4(ntohl(in.sin_addr.s_addr)));
    } else if (sa->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, sa, sizeof in6);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      it->addresses.emplace_back(boost::asio::ip::address_v6(bytes, in6.sin6_scope_id));
    }
  }
  return out;
}

}  // namespace wendloft::platform
