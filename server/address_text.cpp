/*
 * Renders endpoints as host and port, putting IPv6 hosts in brackets because their own colons
 * would otherwise run into the one before the port number.
 */
#include "server/address_text.h"

#include <fmt/format.h>

namespace server {

std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string display_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_unspecified()) return fmt::format("localhost:{}", endpoint.port());
  return address_text(endpoint);
}

}  // namespace server
