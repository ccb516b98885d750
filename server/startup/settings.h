#pragma once

// The syntax of the setting values that start-up interprets (config.h lists
// where each comes from).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace server::startup {

// The values start-up puts in place of a setting that no source sets
// (config.h lists every key; skelvorn.example.toml shows them to users).
inline constexpr std::string_view kDefaultListen = "0.0.0.0:7690";
inline constexpr std::string_view kDefaultHttpListen = "0.0.0.0:7691";
inline constexpr std::string_view kDefaultDatabase = "skelvorn";
inline constexpr std::string_view kDefaultData = "/data";
inline constexpr std::string_view kDefaultLogLevel = "info";
// Dropping a database over HTTP is destructive: off until allowed.
inline constexpr bool kDefaultAllowDropDatabase = false;
// Milliseconds an open transaction may sit idle: one a client walked away
// from holds the database's writer or a reader slot no longer.
inline constexpr uint64_t kDefaultIdleTxTimeout = 60'000;

// A byte count: white space trimmed at both ends, then optionally one of the
// units TB, GB, MB, KB (any letter case, powers of 1024) with white space
// allowed before it, then a number in the settings' syntax (number.h). Zero
// is a limit. Empty when the text is empty, the number is missing or bad, or
// the product does not fit in 64 bits: "512mb", "+1KB" and " 2 gb " are
// limits, "4G", "1.5GB", "4 GiB" and "-1" are not.
[[nodiscard]] std::optional<uint64_t> parse_memory_limit(std::string_view text);

// parse_memory_limit, failing with "invalid memory_limit: {text}" (the text as
// configured, untrimmed).
[[nodiscard]] std::expected<uint64_t, std::string> memory_limit_setting(std::string_view text);

// The data path of a start: `value`, else kDefaultData. An empty path
// names nothing that could be saved to (the writes of such a start were
// lost at shutdown): it fails with "invalid data: the data path is empty
// (set by {given_by}); ...", `given_by` naming the setting as its source
// writes it ("--data", "SKELVORN_DATA", ...).
[[nodiscard]] std::expected<std::string, std::string> data_setting(const std::optional<std::string>& value,
                                                                   std::string_view given_by);

// Whether an http_listen value turns the HTTP listener off: exactly "off",
// "none", "false" or "disabled", lower case. Any other text, the empty one
// included, is meant as an address.
[[nodiscard]] bool http_listen_disabled(std::string_view value);

// The seed administrator of the auth setting, "user:pass" split at the first
// ":" (the password may hold more).
struct AuthSeed {
  std::string user;
  std::string password;

  friend bool operator==(const AuthSeed&, const AuthSeed&) = default;
};

// Fails with "auth must be in user:pass format" when there is no ":".
[[nodiscard]] std::expected<AuthSeed, std::string> parse_auth(std::string_view text);

}  // namespace server::startup
