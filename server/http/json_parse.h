#pragma once

// Reading JSON texts that clients send: Boost.JSON's parser under our
// limits. Strict JSON only (no comments, no trailing commas), well-formed
// UTF-8 only, containers nested at most kMaxJsonDepth deep, so every later
// walk over the value is bounded. Floats are read correctly rounded
// (core::format::parse_decimal) from their text, and a number past the
// float range is refused rather than read as an infinity.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace server::http {

inline constexpr size_t kMaxJsonDepth = 256;

// The value, or the reason it could not be read with its place: "syntax
// error at line 1 column 8", "too deep at line 1 column 257", ...
[[nodiscard]] std::expected<boost::json::value, std::string> parse_json(std::string_view text);

// A JSON value with one member's string kept apart (parse_json_in_place).
struct JsonApart {
  // The member holds an empty string in place of the one kept apart.
  boost::json::value value;
  // The string of the top-level object's member, decoded within the text;
  // none when the text has no such member or its value is not a string
  // (the value then holds it as parse_json would).
  std::optional<std::string_view> apart;
};

// parse_json for a text whose top-level object's member `key` may carry a
// string of hundreds of megabytes (a CSV import's text): the same value or
// the same refusal, but that string is decoded within `text` itself, over
// bytes already read, instead of being copied into the value. `text` is
// garbled but for `apart`, which lives as long as `text`.
[[nodiscard]] std::expected<JsonApart, std::string> parse_json_in_place(std::span<char> text,
                                                                        std::string_view key);

}  // namespace server::http
