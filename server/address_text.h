#pragma once

// Socket addresses in text, as the listeners log them and the banner shows
// them.

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace server {

// An address in its usual text form: "127.0.0.1:7690", "[::1]:7690".
[[nodiscard]] std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint);
// The address a client on this machine uses: "localhost:{port}" for an
// unspecified address (0.0.0.0 or ::), else address_text.
[[nodiscard]] std::string display_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace server
