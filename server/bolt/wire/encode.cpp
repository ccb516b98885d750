/*
 * Writes BoltValues as PackStream by appending to one buffer. encode_value picks the writer for
 * the value's kind and calls itself for the contents of containers, always after their header,
 * since a reader needs the size first. Sizes and numbers go through put_size and put_marked, which
 * keep the choice of marker and the byte order in one place. The header functions can also be
 * called alone, and the caller must then append exactly as many items as it announced.
 */
#include "server/bolt/wire/encode.h"

#include <bit>
#include <cstring>

#include "core/util/overloaded.h"

namespace server::bolt::wire {

namespace {

// Appends `marker` and then the low `width` bytes of `v`, big-endian, in one
// insertion: the buffer's size is checked once per value, not per byte.
void put_marked(std::vector<uint8_t>& buffer, uint8_t marker, uint64_t v, size_t width) {
  // One marker and at most eight value bytes, so `width` must not exceed 8.
  uint8_t bytes[9];
  bytes[0] = marker;
  // The highest byte goes first: 300 in width 2 gives 300 >> 8 = 01, then 2C.
  for (size_t i = 0; i < width; ++i) bytes[1 + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  buffer.insert(buffer.end(), bytes, bytes + 1 + width);
}

// The tiny marker (base + size) below 16, else the 1-, 2- or 4-byte size
// forms with their markers; a tiny_base of 0 means the kind has no tiny form.
void put_size(std::vector<uint8_t>& buffer, uint64_t size, uint8_t tiny_base, uint8_t m8, uint8_t m16,
              uint8_t m32) {
  // The low four bits of a tiny base are zero, so adding a size up to 15 leaves the kind intact.
  if (tiny_base != 0 && size < 16) {
    buffer.push_back(static_cast<uint8_t>(tiny_base + size));
  } else if (size < 0x100) {
    put_marked(buffer, m8, size, 1);
  } else if (size < 0x10000) {
    put_marked(buffer, m16, size, 2);
  } else {
    put_marked(buffer, m32, size, 4);
  }
}

}  // namespace

void encode_int(std::vector<uint8_t>& buffer, int64_t n) {
  const auto u = static_cast<uint64_t>(n);
  // One unsigned comparison covers -16 to 127: -16 wraps to 0 and 127 becomes 0x8F, while -17
  // stays huge and 128 gives 0x90.
  if (u + 16 < 0x90) {
    buffer.push_back(static_cast<uint8_t>(u));
  } else if (n >= INT8_MIN && n <= INT8_MAX) {
    put_marked(buffer, 0xC8, u, 1);
  } else if (n >= INT16_MIN && n <= INT16_MAX) {
    put_marked(buffer, 0xC9, u, 2);
  } else if (n >= INT32_MIN && n <= INT32_MAX) {
    put_marked(buffer, 0xCA, u, 4);
  } else {
    put_marked(buffer, 0xCB, u, 8);
  }
}

void encode_string(std::vector<uint8_t>& buffer, std::string_view bytes) {
  // The size is in bytes, not characters.
  put_size(buffer, bytes.size(), 0x80, 0xD0, 0xD1, 0xD2);
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

void encode_float(std::vector<uint8_t>& buffer, double x) {
  // Copying the bits keeps negative zero and NaN payloads as they are.
  put_marked(buffer, 0xC1, std::bit_cast<uint64_t>(x), 8);
}

void encode_list_header(std::vector<uint8_t>& buffer, uint32_t size) {
  put_size(buffer, size, 0x90, 0xD4, 0xD5, 0xD6);
}

// `size` counts entries, so twice as many values follow, each key before its value.
void encode_map_header(std::vector<uint8_t>& buffer, uint32_t size) {
  put_size(buffer, size, 0xA0, 0xD8, 0xD9, 0xDA);
}

// Does not use put_size because structures have no 4-byte size form, and the tag must follow the
// size: 3 fields give B3 and the tag, 16 give DC 10 and the tag.
void encode_structure_header(std::vector<uint8_t>& buffer, uint16_t fields, uint8_t tag) {
  if (fields < 16) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(0xB0 + fields), tag};
    buffer.insert(buffer.end(), bytes, bytes + 2);
    return;
  }
  if (fields < 0x100) {
    put_marked(buffer, 0xDC, fields, 1);
  } else {
    put_marked(buffer, 0xDD, fields, 2);
  }
  buffer.push_back(tag);
}

void encode_value(std::vector<uint8_t>& buffer, const BoltValue& value) {
  using core::util::Overloaded;
  // The active alternative of the payload selects the lambda. Recursion goes as deep as the value
  // is nested; no limit is checked here.
  std::visit(Overloaded{
                 [&](const BoltNull&) { encode_null(buffer); },
                 [&](bool b) { encode_bool(buffer, b); },
                 [&](int64_t n) { encode_int(buffer, n); },
                 [&](double x) { encode_float(buffer, x); },
                 [&](const BoltBytes& bytes) {
                   // Base 0 rules out a tiny form, so empty bytes are written as CC 00.
                   put_size(buffer, bytes.size(), 0, 0xCC, 0xCD, 0xCE);
                   buffer.insert(buffer.end(), bytes.begin(), bytes.end());
                 },
                 [&](const std::string& s) { encode_string(buffer, s); },
                 [&](const BoltList& items) {
                   encode_list_header(buffer, static_cast<uint32_t>(items.size()));
                   for (const BoltValue& item : items) encode_value(buffer, item);
                 },
                 [&](const BoltMap& entries) {
                   encode_map_header(buffer, static_cast<uint32_t>(entries.size()));
                   for (const auto& [key, v] : entries) {
                     encode_string(buffer, key);
                     encode_value(buffer, v);
                   }
                 },
                 [&](const BoltStructure& s) {
                   encode_structure_header(buffer, static_cast<uint16_t>(s.fields.size()), s.tag);
                   for (const BoltValue& field : s.fields) encode_value(buffer, field);
                 },
             },
             value.payload());
}

}  // namespace server::bolt::wire
