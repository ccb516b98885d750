#pragma once

// PackStream encoding. Every value is written in the smallest size class that
// holds it, numbers big-endian; the encoder only appends to the caller's
// buffer and has no failure case. Sizes past 4,294,967,295 (65,535 fields
// for a structure) are outside what the server builds.

#include <cstdint>
#include <string_view>
#include <vector>

#include "server/bolt/wire/bolt_value.h"

namespace server::bolt::wire {

// Appends one value and, depth first, everything inside it.
void encode_value(std::vector<uint8_t>& buffer, const BoltValue& value);
// The Integer form of n: one byte for -16 to 127, else 0xC8 to 0xCB and the
// fewest bytes whose sign extension gives n back.
void encode_int(std::vector<uint8_t>& buffer, int64_t n);
// The String marker and size of `bytes`' length, then the bytes unchecked;
// callers pass UTF-8.
void encode_string(std::vector<uint8_t>& buffer, std::string_view bytes);
// 0xC1 and the double's bits.
void encode_float(std::vector<uint8_t>& buffer, double x);
inline void encode_null(std::vector<uint8_t>& buffer) { buffer.push_back(0xC0); }
inline void encode_bool(std::vector<uint8_t>& buffer, bool b) { buffer.push_back(b ? 0xC3 : 0xC2); }
// Headers of containers whose items the caller appends next.
void encode_list_header(std::vector<uint8_t>& buffer, uint32_t size);
void encode_map_header(std::vector<uint8_t>& buffer, uint32_t size);
void encode_structure_header(std::vector<uint8_t>& buffer, uint16_t fields, uint8_t tag);

}  // namespace server::bolt::wire
