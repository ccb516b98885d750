#pragma once

// The API key of the HTTP API: configured (it must begin with the prefix and
// hold only visible ASCII, so that a request can present it) or generated at
// each start from 16 random bytes. Settled once at start-up, and only when
// the HTTP listener is on.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/function_ref.h"

namespace server::startup {

inline constexpr std::string_view API_KEY_PREFIX = "skv_";

// Fills up to `len` bytes and returns how many, or a negative errno (the
// shape of core::platform::entropy::read_entropy).
using EntropySource = core::util::FunctionRef<int64_t(uint8_t* buf, size_t len)>;

// "skv_" and 32 lower-case hexadecimal digits, the 16 bytes in the order they
// were read. Short reads are repeated; a result of 0 or less, or more than
// was asked, fails with "failed to generate random API key: {cause}".
[[nodiscard]] std::expected<std::string, std::string> generate_api_key();
[[nodiscard]] std::expected<std::string, std::string> generate_api_key(EntropySource source);

// The configured key unchanged when it begins with the prefix (byte for
// byte, so case matters) and every byte is visible ASCII; "API key must start
// with 'skv_' prefix" when it does not begin so, "API key may hold only
// visible ASCII characters, without spaces" when another byte is in it; a
// generated key when none is configured.
[[nodiscard]] std::expected<std::string, std::string> settle_api_key(
    const std::optional<std::string>& configured);

}  // namespace server::startup
