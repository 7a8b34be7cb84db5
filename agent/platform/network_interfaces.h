// The machine's network interfaces and their IP addresses, as the system lists them. A seam so
// that the choice of an address to advertise can be tested with made-up interfaces.
// Thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

namespace wendloft::platform {

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<boost::asio::ip::address> addresses;  // in the order the system lists them
};

// Interfaces in system order (the order each name first appears in the system's list).
// Throws std::system_error when the list cannot be read.
std::vector<NetworkInterface> networkInterfaces();

}  // namespace wendloft::platform
