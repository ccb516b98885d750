/*
 * Turns the raw text of single settings into typed values, or into an error text that start-up can
 * show. The functions keep no state and read nothing but their arguments, so they need no order of
 * calls. memory_limit_setting leaves the parsing to parse_memory_limit and adds only the message.
 */
#include "server/startup/settings.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/unicode/properties.h"
#include "core/util/checked.h"
#include "server/config/number.h"

namespace server::startup {

std::optional<uint64_t> parse_memory_limit(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 4> kUnits = {{
      {"TB", uint64_t{1} << 40},
      {"GB", uint64_t{1} << 30},
      {"MB", uint64_t{1} << 20},
      {"KB", uint64_t{1} << 10},
  }};
  text = core::unicode::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  uint64_t multiplier = 1;
  // The unit comes off first because the rest must parse as a plain number: " 2 gb " is trimmed to
  // "2 gb", matches GB, leaves "2" and gives 2147483648. Without a known unit the multiplier stays
  // 1 and the whole text must be a number, so "4G" fails.
  if (text.size() >= 2) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    const std::array<char, 2> suffix = {upper(text[text.size() - 2]), upper(text[text.size() - 1])};
    for (const auto& [unit, bytes] : kUnits) {
      if (suffix[0] == unit[0] && suffix[1] == unit[1]) {
        text = core::unicode::trim_white_space(text.substr(0, text.size() - 2));
        multiplier = bytes;
        break;
      }
    }
  }
  const auto number = config::parse_unsigned<uint64_t>(text);
  if (!number) return std::nullopt;
  // A product past 64 bits comes back empty instead of wrapping: 16777216 TB is 2^24 times 2^40,
  // one more than fits.
  return core::util::checked_mul(*number, multiplier);
}

std::expected<uint64_t, std::string> memory_limit_setting(std::string_view text) {
  if (const auto limit = parse_memory_limit(text)) return *limit;
  return std::unexpected(fmt::format("invalid memory_limit: {}", text));
}

std::expected<std::string, std::string> data_setting(const std::optional<std::string>& value,
                                                     std::string_view given_by) {
  if (!value) return std::string(kDefaultData);
  if (value->empty())
    return std::unexpected(fmt::format(
        "invalid data: the data path is empty (set by {}); give a directory, a database file or a new path",
        given_by));
  return *value;
}

bool http_listen_disabled(std::string_view value) {
  return value == "off" || value == "none" || value == "false" || value == "disabled";
}

std::expected<AuthSeed, std::string> parse_auth(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(std::string("auth must be in user:pass format"));
  // "a:b:c" gives user "a" and password "b:c"; ":" alone is accepted, with both parts empty.
  return AuthSeed{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace server::startup
