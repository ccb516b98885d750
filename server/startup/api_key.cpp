/*
 * Settles the key that clients of the HTTP API must present. settle_api_key() checks a configured
 * key and hands it back, or falls through to generate_api_key(), which feeds the platform's
 * entropy to the overload that takes a source. Failures come back as finished message texts.
 */
#include "server/startup/api_key.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/platform/entropy.h"
#include "core/platform/syscalls.h"

namespace server::startup {

std::expected<std::string, std::string> generate_api_key() {
  return generate_api_key(
      [](uint8_t* buf, size_t len) { return core::platform::entropy::read_entropy(buf, len); });
}

std::expected<std::string, std::string> generate_api_key(EntropySource source) {
  std::array<uint8_t, 16> bytes{};
  size_t missing = bytes.size();
  while (missing > 0) {
    // Appends after what is already filled: if the first read gives 10 of 16 bytes, missing is 6
    // and the next read starts at offset 10.
    const int64_t n = source(bytes.data() + (bytes.size() - missing), missing);
    if (n < 0)
      return std::unexpected(fmt::format("failed to generate random API key: {}",
                                         core::platform::syscalls::error_text(static_cast<int>(n))));
    // A 0 would repeat the loop without progress, and a count above missing would wrap the
    // unsigned subtraction below. The negative case has to be gone before the cast.
    if (n == 0 || static_cast<uint64_t>(n) > missing)
      return std::unexpected(fmt::format(
          "failed to generate random API key: the entropy source returned {} bytes when {} were asked", n,
          missing));
    missing -= static_cast<size_t>(n);
  }
  std::string key(API_KEY_PREFIX);
  // Two digits with a leading zero (10 becomes "0a") keep every generated key at 4 + 32 = 36
  // characters.
  for (const uint8_t b : bytes) fmt::format_to(std::back_inserter(key), "{:02x}", b);
  return key;
}

std::expected<std::string, std::string> settle_api_key(const std::optional<std::string>& configured) {
  // Only an absent key is generated; an empty configured string goes on to the prefix test and
  // fails there.
  if (!configured) return generate_api_key();
  if (!configured->starts_with(API_KEY_PREFIX))
    return std::unexpected(fmt::format("API key must start with '{}' prefix", API_KEY_PREFIX));
  // A key no request can carry (a header drops its outer spaces and takes
  // visible ASCII only) would lock every client out of the HTTP API.
  const bool presentable =
      std::all_of(configured->begin(), configured->end(), [](char c) { return c > ' ' && c < 127; });
  // Bytes from 128 up fail whether char is signed (negative, so not above a space) or unsigned
  // (not below 127).
  if (!presentable)
    return std::unexpected(std::string("API key may hold only visible ASCII characters, without spaces"));
  return *configured;
}

}  // namespace server::startup
