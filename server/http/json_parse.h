#pragma once

// Reading JSON texts that clients send: Boost.JSON's parser under our
// limits. Strict JSON only (no comments, no trailing commas), well-formed
// UTF-8 only, containers nested at most kMaxJsonDepth deep, so every later
// walk over the value is bounded. Floats are read correctly rounded
// (core::format::parse_decimal) from their text, and a number past the
// float range is refused rather than read as an infinity.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace server::http {

inline constexpr size_t kMaxJsonDepth = 256;

// The value, or the reason it could not be read with its place: "syntax
// error at line 1 column 8", "too deep at line 1 column 257", ...
[[nodiscard]] std::expected<boost::json::value, std::string> parse_json(std::string_view text);

}  // namespace server::http
