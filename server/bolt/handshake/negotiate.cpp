/*
 * Turns handshake bytes already read into a version choice, the reply bytes and the text for a
 * wrong magic. Nothing here does I/O or keeps state: negotiate() in the header reads the client's
 * bytes, calls these functions and sends the reply.
 */
#include "server/bolt/handshake/negotiate.h"

#include <fmt/format.h>

namespace server::bolt::handshake {

namespace {

constexpr uint8_t kHighestMinor5 = 8;

std::string hex_list(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:02X}", bytes[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::optional<BoltVersion> choose_version(std::span<const uint8_t, 16> proposals) {
  for (size_t at = 0; at < proposals.size(); at += 4) {
    const uint8_t range = proposals[at + 1];
    const uint8_t minor = proposals[at + 2];
    const uint8_t major = proposals[at + 3];
    if (major == 5) {
      // Offered minors run from `minor` down to minor - range; below 0 they
      // stay at 0, which is not supported.
      for (unsigned i = 0; i <= range && i <= minor; ++i) {
        // The counter is wider than a byte, so the loop ends even with range and minor both 255,
        // and i <= minor keeps the subtraction from wrapping.
        const unsigned m = minor - i;
        if (m >= 1 && m <= kHighestMinor5) return BoltVersion{5, static_cast<uint8_t>(m)};
      }
    } else if (major == 6 && minor <= range) {
      // Minor 2 with range 2 reaches down to 6.0; minor 1 with range 0 does not.
      return BoltVersion{6, 0};
    }
  }
  return std::nullopt;
}

std::array<uint8_t, 4> version_reply(std::optional<BoltVersion> version) {
  if (!version) return {0, 0, 0, 0};
  return {0, 0, version->minor, version->major};
}

std::string invalid_magic_message(std::span<const uint8_t, 4> received) {
  return fmt::format("invalid magic preamble: {}, expected {}", hex_list(received), hex_list(BOLT_MAGIC));
}

}  // namespace server::bolt::handshake
