#pragma once

// Decoding of one PackStream value from the bytes of a message. All failures
// are ServerError::PackStream with a fixed text:
//   "unexpected end of data"            a value, size or payload past the end
//   "unknown marker byte: 0x{:02X}"     a marker outside the format
//   "invalid UTF-8: {}"                 a string that is not well-formed
//   "expected string map key, got {}"   a map key of another kind (debug text)
//   "value nested deeper than {} levels" containers nested past kMaxNesting
// Declared sizes are never trusted: room reserved for a container is bounded
// by the bytes that remain, and a size larger than the rest fails when the
// bytes run out.

#include <cstddef>
#include <cstdint>
#include <span>

#include "server/bolt/wire/bolt_value.h"
#include "server/server_error.h"

namespace server::bolt::wire {

// Lists, maps and structures nested inside one another, counting the
// outermost; one more fails the decode. A request is a structure holding a
// map of parameters, so a parameter may nest 254 levels.
inline constexpr int kMaxNesting = 256;

// Decodes the value that starts at `position` and leaves `position` just past
// it; bytes after it are the caller's concern. On failure `position` is
// somewhere inside the message and nothing decoded survives. Any thread.
[[nodiscard]] ServerResult<BoltValue> decode_value(std::span<const uint8_t> data, size_t& position);

// What the memory of decoded values is charged to. A message of tiny values
// takes tens of times its size once decoded (an element of one byte becomes
// a value of 40), so a decode that charges stops where its account says no,
// not where the machine runs out.
class DecodeCharge {
 public:
  virtual ~DecodeCharge() = default;
  // `bytes` more are about to be built; an error ends the decode with it.
  [[nodiscard]] virtual ServerResult<void> charge(uint64_t bytes) = 0;
};

// Charges go out in steps of this many bytes (the rest once at the end),
// each before the memory it stands for is taken.
inline constexpr uint64_t kDecodeChargeStep = uint64_t{1} << 20;

// The memory decoded values take as decode_value counts it: each value's
// own size and the heap blocks of its strings, bytes, lists, maps and
// structures, as the C allocator rounds them.
[[nodiscard]] uint64_t decoded_block_bytes(uint64_t payload);

// decode_value charging `charge` for what it builds, counted as above.
[[nodiscard]] ServerResult<BoltValue> decode_value(std::span<const uint8_t> data, size_t& position,
                                                   DecodeCharge& charge);

// The detail of a string that is not well-formed UTF-8: "invalid utf-8
// sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence
// from index {i}"; empty when the text is well-formed.
[[nodiscard]] std::string utf8_error_detail(std::string_view text);

}  // namespace server::bolt::wire
