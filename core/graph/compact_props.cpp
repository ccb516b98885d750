/*
 * Keeps a property list as one packed byte sequence, an entry being a header byte, a numeric key
 * and a payload whose form the header tells. Writing goes through check_at() first and
 * write_value() second, so that a refused value never leaves half an entry behind. Reading either
 * builds PropertyValue objects with decode_at() or steps over payloads with walk_value() and
 * walk_flat(), which must agree with the writer on the length of each kind. The bytes live inside
 * the object while they are few and in a heap block beyond that, and resize() is where they move
 * between the two. The entry count is stored apart from the bytes, so code that adds or drops an
 * entry has to change both.
 */
#include "core/graph/compact_props.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "core/format/escape.h"
#include "core/util/assert.h"
#include "core/util/checked.h"
#include "core/util/little_endian.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"

namespace core::graph {

namespace {

using Kind = CompactProps::Kind;

// Bits 0 to 3 hold the kind, bits 4 and 5 the key width code, bits 6 and 7 the size code. With
// width code 1 and size code 2 the kind is combined with 0x10 and 0x80, that is 0x90.
uint8_t header_byte(Kind kind, uint8_t width_code, uint8_t size_code) {
  return static_cast<uint8_t>(static_cast<uint8_t>(kind) | (width_code << 4) | (size_code << 6));
}

// Picks the narrowest key field: 255 gives code 0 (one byte), 256 and 65535 give code 1 (two
// bytes), 65536 gives code 2 (four bytes). read_key() is the inverse.
uint8_t key_width_code(uint32_t key) {
  if (key < 256) return 0;
  if (key < 65536) return 1;
  return 2;
}

// Appends the bytes of an integer or float (little-endian host).
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
  // Copying through a byte array keeps the bit pattern of floats and needs no alignment in the
  // output.
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}

// A length or count; the writers checked that it fits 32 bits.
void put_u32(std::vector<uint8_t>& out, size_t n) { put(out, static_cast<uint32_t>(n)); }

// Used where a well-formed request goes beyond a limit, such as a length over 32 bits or too many
// entries. Defects of form, including bad UTF-8 and too deep nesting, use malformed() instead.
StorageError refused(std::string text) { return StorageError::ConstraintViolation{std::move(text)}; }
StorageError malformed(std::string text) { return StorageError::InvalidFormat{std::move(text)}; }

// Bytes left after `pos`, which is never past the end.
size_t left(std::span<const uint8_t> b, size_t pos) { return b.size() - pos; }

// The integer payload of `width` bytes at `pos`, sign-extended.
int64_t get_int(std::span<const uint8_t> b, size_t pos, size_t width) {
  // Checks no bounds: the caller has made sure that `width` bytes follow `pos`. The signed load
  // types do the sign extension, so the single byte 0xFF comes back as -1 and not as 255.
  const uint8_t* p = b.data() + pos;
  switch (width) {
    case 1:
      return util::load_le<int8_t>(p);
    case 2:
      return util::load_le<int16_t>(p);
    case 4:
      return util::load_le<int32_t>(p);
    default:
      return util::load_le<int64_t>(p);
  }
}

uint32_t get_u32(std::span<const uint8_t> b, size_t pos) { return util::load_le<uint32_t>(b.data() + pos); }

double get_f64(std::span<const uint8_t> b, size_t pos) {
  double d;
  // A payload starts wherever the header and key end, so it is rarely aligned for a double; memcpy
  // reads it at any address.
  std::memcpy(&d, b.data() + pos, 8);
  return d;
}

float get_f32(std::span<const uint8_t> b, size_t pos) {
  float f;
  std::memcpy(&f, b.data() + pos, 4);
  return f;
}

// Size codes 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes. The mask keeps the result within the widths
// get_int() knows.
size_t int_width(uint8_t size_code) { return size_t{1} << (size_code & 3); }

// Reads a 32-bit length at `pos` and checks that `unit` bytes per counted
// item can still follow it.
std::optional<uint32_t> read_count(std::span<const uint8_t> b, size_t& pos, size_t unit) {
  // On success `pos` stands at the first counted item. On failure it may already have moved past
  // the length, so callers give up instead of reading on.
  if (left(b, pos) < 4) return std::nullopt;
  const uint32_t n = get_u32(b, pos);
  pos += 4;
  // Dividing the room avoids a product that could overflow. With 11 bytes left and a unit of 4, 11
  // / 4 is 2, so a count of 3 is refused.
  if (unit != 0 && n > left(b, pos) / unit) return std::nullopt;
  return n;
}

bool valid_text(std::span<const uint8_t> b, size_t pos, size_t n) {
  return format::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data() + pos), n));
}

// Moves past one payload. With `check_text` also verifies that strings and
// map keys are UTF-8 (what validate() needs beyond bounds).
bool walk_value(std::span<const uint8_t> b, size_t& pos, uint8_t header, int depth, bool check_text) {
  // Works by recursion: a list or map walks its items with the same function, one level deeper.
  // The key of a top-level entry must have been read already, so that `pos` is at the payload.
  // After a false result `pos` has no useful meaning.
  const auto kind = static_cast<Kind>(header & 0x0F);
  const uint8_t size_code = header >> 6;
  // Tests the room before moving, which keeps `pos` within the bytes, as left() requires.
  auto need = [&](size_t n) {
    if (left(b, pos) < n) return false;
    pos += n;
    return true;
  };
  switch (kind) {
    case Kind::Null:
    case Kind::False:
    case Kind::True:
      return true;
    case Kind::Int:
      return need(int_width(size_code));
    case Kind::Float:
      // Only size code 0 means single precision; the other codes are read as eight bytes, here as
      // in decode_at() and walk_flat().
      return need(size_code == 0 ? 4 : 8);
    case Kind::String:
    case Kind::Bytes: {
      auto n = read_count(b, pos, 1);
      if (!n) return false;
      if (check_text && kind == Kind::String && !valid_text(b, pos, *n)) return false;
      pos += *n;
      return true;
    }
    case Kind::List: {
      // Testing the depth before descending bounds the recursion, whatever the bytes say.
      if (depth >= CompactProps::kMaxNesting) return false;
      // The unit is 1 because the smallest item is a lone header byte, for example a Null.
      auto n = read_count(b, pos, 1);
      if (!n) return false;
      for (uint32_t i = 0; i < *n; ++i) {
        // Still needed after read_count(): items may take more than one byte, so earlier ones can
        // use up the room that the count was checked against.
        if (left(b, pos) < 1) return false;
        const uint8_t h = b[pos++];
        if (!walk_value(b, pos, h, depth + 1, check_text)) return false;
      }
      return true;
    }
    case Kind::Map: {
      if (depth >= CompactProps::kMaxNesting) return false;
      // The smallest map entry takes 5 bytes: a 4-byte key length, an empty key and a header byte.
      auto n = read_count(b, pos, 5);
      if (!n) return false;
      for (uint32_t i = 0; i < *n; ++i) {
        auto len = read_count(b, pos, 1);
        if (!len) return false;
        if (check_text && !valid_text(b, pos, *len)) return false;
        pos += *len;
        if (left(b, pos) < 1) return false;
        const uint8_t h = b[pos++];
        if (!walk_value(b, pos, h, depth + 1, check_text)) return false;
      }
      return true;
    }
    case Kind::DateTime:
    case Kind::Duration:
      return need(8);
    case Kind::Point2D:
      // Two 8-byte coordinates and a 4-byte srid; a third coordinate makes it 28 below.
      return need(20);
    case Kind::Point3D:
      return need(28);
    case Kind::Vector: {
      auto n = read_count(b, pos, 4);
      if (!n) return false;
      pos += size_t{*n} * 4;
      return true;
    }
  }
  return true;  // codes 14 and 15: Null without payload
}

// Builds the value that walk_value() would only pass over, with the same lengths and limits, and
// moves `pos` behind it. Text and map keys are checked for UTF-8 here without being asked. The
// result owns copies of its data, so it stays valid when the list changes. After an error `pos`
// may stand inside the payload.
StorageResult<PropertyValue> decode_at(std::span<const uint8_t> b, size_t& pos, uint8_t kind_code,
                                       uint8_t size_code, int depth) {
  const auto kind = static_cast<Kind>(kind_code & 0x0F);
  auto truncated = [&] {
    return std::unexpected(
        malformed(fmt::format("property value of kind {} is truncated", static_cast<int>(kind_code & 0x0F))));
  };
  switch (kind) {
    case Kind::Null:
      return PropertyValue();
    case Kind::False:
      return PropertyValue(false);
    case Kind::True:
      return PropertyValue(true);
    case Kind::Int: {
      const size_t w = int_width(size_code);
      if (left(b, pos) < w) return truncated();
      const int64_t v = get_int(b, pos, w);
      pos += w;
      return PropertyValue(v);
    }
    case Kind::Float: {
      if (size_code == 0) {
        if (left(b, pos) < 4) return truncated();
        const float f = get_f32(b, pos);
        pos += 4;
        return PropertyValue(static_cast<double>(f));
      }
      if (left(b, pos) < 8) return truncated();
      const double d = get_f64(b, pos);
      pos += 8;
      return PropertyValue(d);
    }
    case Kind::String:
    case Kind::Bytes: {
      auto n = read_count(b, pos, 1);
      if (!n) return truncated();
      // Taken before `pos` moves on, since both the bytes and the text branch copy from the start
      // of the payload.
      const uint8_t* p = b.data() + pos;
      pos += *n;
      if (kind == Kind::Bytes) return PropertyValue(PropertyBytes(p, p + *n));
      std::string s(reinterpret_cast<const char*>(p), *n);
      if (!format::is_valid_utf8(s)) return std::unexpected(malformed("property text is not valid UTF-8"));
      return PropertyValue(std::move(s));
    }
    case Kind::List: {
      if (depth >= CompactProps::kMaxNesting)
        return std::unexpected(
            malformed(fmt::format("property value nested deeper than {} levels", CompactProps::kMaxNesting)));
      auto n = read_count(b, pos, 1);
      if (!n) return truncated();
      PropertyList list;
      // The count is already limited by the bytes that are left, so a damaged count cannot ask for
      // room for billions of items here.
      list.reserve(*n);
      for (uint32_t i = 0; i < *n; ++i) {
        if (left(b, pos) < 1) return truncated();
        const uint8_t h = b[pos++];
        // The key width bits of a nested header are dropped: items in lists and maps carry no
        // numeric key.
        auto v = decode_at(b, pos, h & 0x0F, h >> 6, depth + 1);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return PropertyValue(std::move(list));
    }
    case Kind::Map: {
      if (depth >= CompactProps::kMaxNesting)
        return std::unexpected(
            malformed(fmt::format("property value nested deeper than {} levels", CompactProps::kMaxNesting)));
      auto n = read_count(b, pos, 5);
      if (!n) return truncated();
      std::vector<PropertyMap::Entry> entries;
      entries.reserve(*n);
      for (uint32_t i = 0; i < *n; ++i) {
        auto len = read_count(b, pos, 1);
        if (!len) return truncated();
        std::string key(reinterpret_cast<const char*>(b.data() + pos), *len);
        pos += *len;
        if (!format::is_valid_utf8(key))
          return std::unexpected(malformed("property map key is not valid UTF-8"));
        if (left(b, pos) < 1) return truncated();
        const uint8_t h = b[pos++];
        auto v = decode_at(b, pos, h & 0x0F, h >> 6, depth + 1);
        if (!v) return v;
        entries.emplace_back(std::move(key), std::move(*v));
      }
      // Sorts stored entries that are out of order; a repeated key keeps
      // its last value.
      return PropertyValue(PropertyMap(std::move(entries)));
    }
    case Kind::DateTime:
    case Kind::Duration: {
      if (left(b, pos) < 8) return truncated();
      const int64_t v = get_int(b, pos, 8);
      pos += 8;
      if (kind == Kind::DateTime) return PropertyValue(DateTimeValue{v});
      return PropertyValue(DurationValue{v});
    }
    case Kind::Point2D: {
      if (left(b, pos) < 20) return truncated();
      // The offsets follow the order in which write_value() puts the fields: x, y, then srid.
      Point2D p{get_f64(b, pos), get_f64(b, pos + 8), get_u32(b, pos + 16)};
      pos += 20;
      return PropertyValue(p);
    }
    case Kind::Point3D: {
      if (left(b, pos) < 28) return truncated();
      Point3D p{get_f64(b, pos), get_f64(b, pos + 8), get_f64(b, pos + 16), get_u32(b, pos + 24)};
      pos += 28;
      return PropertyValue(p);
    }
    case Kind::Vector: {
      auto n = read_count(b, pos, 4);
      if (!n) return truncated();
      PropertyVector v(*n);
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (*n != 0) std::memcpy(v.data(), b.data() + pos, size_t{*n} * 4);
      pos += size_t{*n} * 4;
      return PropertyValue(std::move(v));
    }
  }
  return PropertyValue();  // codes 14 and 15
}

// Lengths and counts are stored in 32 bits; without this check put_u32() would cut a larger one
// short and the payload could not be read back.
StorageResult<void> check_length(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max())
    return std::unexpected(refused(fmt::format("a property value of {} elements is too long to store", n)));
  return {};
}

// Visits a value and its nested items for what write_value() cannot report: lengths, UTF-8 and
// depth. Since it runs before anything is written, an error leaves the output as it was.
StorageResult<void> check_at(const PropertyValue& value, int depth) {
  auto too_deep = [] {
    return std::unexpected(
        malformed(fmt::format("property value nested deeper than {} levels", CompactProps::kMaxNesting)));
  };
  using R = StorageResult<void>;
  return std::visit(util::Overloaded{
                        [](std::monostate) -> R { return {}; },
                        [](bool) -> R { return {}; },
                        [](int64_t) -> R { return {}; },
                        [](double) -> R { return {}; },
                        [](const std::string& s) -> R {
                          TRY(check_length(s.size()));
                          if (!format::is_valid_utf8(s))
                            return std::unexpected(malformed("property text is not valid UTF-8"));
                          return {};
                        },
                        [](const PropertyBytes& bytes) -> R { return check_length(bytes.size()); },
                        [&](const PropertyList& list) -> R {
                          // The outermost container is at depth 0, so kMaxNesting containers may
                          // lie within each other. The limit is the one the readers apply, which
                          // means that an accepted value can also be decoded.
                          if (depth >= CompactProps::kMaxNesting) return too_deep();
                          TRY(check_length(list.size()));
                          for (const PropertyValue& v : list) TRY(check_at(v, depth + 1));
                          return {};
                        },
                        [&](const PropertyMap& map) -> R {
                          if (depth >= CompactProps::kMaxNesting) return too_deep();
                          TRY(check_length(map.size()));
                          for (const auto& [k, v] : map) {
                            TRY(check_length(k.size()));
                            if (!format::is_valid_utf8(k))
                              return std::unexpected(malformed("property map key is not valid UTF-8"));
                            TRY(check_at(v, depth + 1));
                          }
                          return {};
                        },
                        [](DateTimeValue) -> R { return {}; },
                        [](DurationValue) -> R { return {}; },
                        [](Point2D) -> R { return {}; },
                        [](Point3D) -> R { return {}; },
                        [](const PropertyVector& v) -> R { return check_length(v.size()); },
                    },
                    value.storage());
}

// Writes the header byte (with the given key-width code) and the payload of a
// value that check_at() accepted.
void write_value(std::vector<uint8_t>& out, const PropertyValue& value, uint8_t width_code,
                 const std::optional<uint32_t>& key) {
  // Runs before the payload is put, which gives the order header, key, payload. Nested values pass
  // no key and width code 0, so their header is followed directly by the payload.
  auto head = [&](Kind kind, uint8_t size_code) {
    out.push_back(header_byte(kind, width_code, size_code));
    if (key) {
      if (width_code == 0)
        put(out, static_cast<uint8_t>(*key));
      else if (width_code == 1)
        put(out, static_cast<uint16_t>(*key));
      else
        put(out, *key);
    }
  };
  std::visit(util::Overloaded{
                 [&](std::monostate) { head(Kind::Null, 0); },
                 [&](bool b) { head(b ? Kind::True : Kind::False, 0); },
                 [&](int64_t i) {
                   // Tries the widths from the narrowest up: -128 takes one byte, 200 is beyond
                   // int8_t and takes two, 40000 takes four. The size code must match the type
                   // that is put, because the readers derive the length from it.
                   if (std::in_range<int8_t>(i)) {
                     head(Kind::Int, 0);
                     put(out, static_cast<int8_t>(i));
                   } else if (std::in_range<int16_t>(i)) {
                     head(Kind::Int, 1);
                     put(out, static_cast<int16_t>(i));
                   } else if (std::in_range<int32_t>(i)) {
                     head(Kind::Int, 2);
                     put(out, static_cast<int32_t>(i));
                   } else {
                     head(Kind::Int, 3);
                     put(out, i);
                   }
                 },
                 [&](double d) {
                   // Single precision only when the double survives the round
                   // trip (never NaN); the narrowing checks range first.
                   const std::optional<float> f = util::checked_double_to_float(d);
                   // For example, 0.5 is exact as a float and takes 4 bytes, while 0.1 changes in
                   // the round trip and keeps its 8.
                   if (f && static_cast<double>(*f) == d) {
                     head(Kind::Float, 0);
                     put(out, *f);
                   } else {
                     head(Kind::Float, 1);
                     put(out, d);
                   }
                 },
                 [&](const std::string& s) {
                   head(Kind::String, 0);
                   put_u32(out, s.size());
                   out.insert(out.end(), s.begin(), s.end());
                 },
                 [&](const PropertyBytes& bytes) {
                   head(Kind::Bytes, 0);
                   put_u32(out, bytes.size());
                   out.insert(out.end(), bytes.begin(), bytes.end());
                 },
                 [&](const PropertyList& list) {
                   head(Kind::List, 0);
                   put_u32(out, list.size());
                   for (const PropertyValue& v : list) write_value(out, v, 0, std::nullopt);
                 },
                 [&](const PropertyMap& map) {
                   head(Kind::Map, 0);
                   put_u32(out, map.size());
                   for (const auto& [k, v] : map) {
                     put_u32(out, k.size());
                     out.insert(out.end(), k.begin(), k.end());
                     // The key of a map entry is text and stands before the header of its value,
                     // unlike the numeric key of a list entry, which follows the header.
                     write_value(out, v, 0, std::nullopt);
                   }
                 },
                 [&](DateTimeValue v) {
                   head(Kind::DateTime, 0);
                   put(out, v.value);
                 },
                 [&](DurationValue v) {
                   head(Kind::Duration, 0);
                   put(out, v.value);
                 },
                 [&](Point2D p) {
                   head(Kind::Point2D, 0);
                   put(out, p.x);
                   put(out, p.y);
                   put(out, p.srid);
                 },
                 [&](Point3D p) {
                   head(Kind::Point3D, 0);
                   put(out, p.x);
                   put(out, p.y);
                   put(out, p.z);
                   put(out, p.srid);
                 },
                 [&](const PropertyVector& v) {
                   head(Kind::Vector, 0);
                   put_u32(out, v.size());
                   for (float f : v) put(out, f);
                 },
             },
             value.storage());
}

// The walk of the in-place readers (column reads of scans, filters, sorts
// and groupings run through it once per node): fn(key, header, payload,
// end) for each entry in stored order, the payload passed over without a
// call for the flat kinds. Stops at a defect or when fn returns false.
template <typename F>
void walk_flat(std::span<const uint8_t> b, uint32_t count, F&& fn) {
  size_t pos = 0;
  // Ends at whichever comes first, the entry count or the end of the bytes. The caller is not told
  // about a defect; it simply gets fewer entries.
  for (uint32_t remaining = count; remaining > 0 && pos < b.size(); --remaining) {
    const uint8_t header = b[pos++];
    const std::optional<uint32_t> key = CompactProps::read_key(b, pos, (header >> 4) & 3);
    if (!key) return;
    // Marks the payload before any length is read, so for a string or bytes it points at the
    // 4-byte length and not at the first character.
    const size_t payload = pos;
    const auto kind = static_cast<Kind>(header & 0x0F);
    size_t length = 0;
    if (kind == Kind::Int) {
      length = int_width(header >> 6);
    } else if (kind == Kind::Float) {
      length = (header >> 6) == 0 ? 4 : 8;
    } else if (kind == Kind::String || kind == Kind::Bytes) {
      const std::optional<uint32_t> n = read_count(b, pos, 1);
      if (!n) return;
      // read_count() has moved `pos` past the length field, so only the counted bytes remain to be
      // added.
      length = *n;
    } else if (!walk_value(b, pos, header, 0, false)) {
      // For the other kinds walk_value() moves `pos` to the end itself, and `length` stays 0 so
      // that nothing is added twice.
      return;
    }
    if (left(b, pos) < length) return;
    pos += length;
    if (!fn(*key, header, payload, pos)) return;
  }
}

}  // namespace

// Encodes one entry at the end of `props`' bytes (through a buffer of the
// thread's, so that no vector is made per write).
void CompactProps::write_entry(CompactProps& props, uint32_t key, const PropertyValue& value) {
  // Needs a value that check_at() accepted, and leaves count_ alone: whether the entry is an
  // additional one is known only to the caller.
  thread_local std::vector<uint8_t> buffer;
  buffer.clear();
  write_value(buffer, value, key_width_code(key), key);
  props.append_bytes(buffer);
  // A large value's room is not kept for the thread's lifetime.
  if (buffer.capacity() > 65536) std::vector<uint8_t>().swap(buffer);
}

StorageResult<void> CompactProps::check_encodable(const PropertyValue& value) { return check_at(value, 0); }

// --- Storage

CompactProps::CompactProps(std::span<const uint8_t> bytes, uint16_t count) : count_(count) {
  // Takes the count as given and compares it with nothing; validate() finds out whether bytes and
  // count agree.
  append_bytes(bytes);
}

// The copy starts empty and grows in one step, so a heap block gets exactly the size needed.
// shrink_to_fit() relies on this.
CompactProps::CompactProps(const CompactProps& other) : count_(other.count_) { append_bytes(other.bytes()); }

CompactProps::CompactProps(CompactProps&& other) noexcept
    : size_(std::exchange(other.size_, 0)), count_(std::exchange(other.count_, 0)) {
  // Copies either the inline bytes or the block's address, whichever the room holds. `other` keeps
  // the same content, so its size, now zero, is what makes it an empty list that no longer owns
  // the block.
  std::memcpy(room_, other.room_, kInlineBytes);
}

CompactProps& CompactProps::operator=(const CompactProps& other) {
  if (this != &other) {
    // The copy is made in full before this list gives anything up, so a failed allocation leaves
    // the old content in place.
    CompactProps copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CompactProps& CompactProps::operator=(CompactProps&& other) noexcept {
  // Without this test a self-move would release the block and then take over an empty list.
  if (this != &other) {
    release();
    size_ = std::exchange(other.size_, 0);
    count_ = std::exchange(other.count_, 0);
    std::memcpy(room_, other.room_, kInlineBytes);
  }
  return *this;
}

void CompactProps::release() {
  // Must come before the size is cleared, because a list of size zero counts as inline and its
  // block would leak.
  if (on_heap()) delete[] block();
  size_ = 0;
  count_ = 0;
}

// Keeps the rule that up to kInlineBytes live in room_ and more live in a block headed by its
// capacity. Bytes up to the smaller of the old and new size are preserved; added ones are not
// initialized and the caller has to fill them. Pointers from data() may be invalid afterwards.
void CompactProps::resize(size_t size) {
  VERIFY(size <= std::numeric_limits<uint32_t>::max());
  const bool heap = on_heap();
  if (size <= kInlineBytes) {
    if (heap) {
      // The block's address is itself stored in room_, so it is saved before the bytes are copied
      // over it.
      uint8_t* old = block();
      std::memcpy(room_, old + kBlockHead, size);
      delete[] old;
    }
    size_ = static_cast<uint32_t>(size);
    return;
  }
  // Growing within the block, or shrinking while still too large for the inline room, only changes
  // the size. Spare capacity stays until shrink_to_fit().
  if (heap && size <= block_capacity()) {
    size_ = static_cast<uint32_t>(size);
    return;
  }
  // Growth by half again: a list built entry by entry moves a few times.
  const size_t capacity = std::min<size_t>(std::numeric_limits<uint32_t>::max(),
                                           std::max(size, heap ? size_t{block_capacity()} * 3 / 2 : size));
  // Allocated before any member changes, so if it throws, the list is still whole. A full block of
  // capacity 100 that needs 101 bytes gets 150; one that needs 200 gets 200.
  auto* fresh = new uint8_t[kBlockHead + capacity];
  const auto cap32 = static_cast<uint32_t>(capacity);
  std::memcpy(fresh, &cap32, sizeof cap32);
  // Here size_ is still the old one, so data() still finds the old bytes, inline or in the old
  // block.
  std::memcpy(fresh + kBlockHead, data(), std::min<size_t>(size_, size));
  if (heap) delete[] block();
  // Comes after the copy above, since the pointer overwrites inline bytes that had to be saved
  // first.
  std::memcpy(room_ + 2, &fresh, sizeof fresh);
  size_ = static_cast<uint32_t>(size);
}

// `bytes` must not view this list's own storage, which resize() may free before the copy.
void CompactProps::append_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  const size_t at = size_;
  resize(at + bytes.size());
  // data() is asked again after resize(), which may have moved the bytes; only the offset `at`
  // survives.
  std::memcpy(data() + at, bytes.data(), bytes.size());
}

// Closes the gap and leaves count_ to the caller. With 20 bytes, erasing 5 up to 9 moves the last
// 11 bytes down to offset 5 and leaves 16.
void CompactProps::erase_bytes(size_t begin, size_t end) {
  VERIFY(begin <= end && end <= size_);
  uint8_t* d = data();
  // Source and target can overlap, which memmove allows. The tail must move before resize(), which
  // keeps only the front bytes.
  std::memmove(d + begin, d + end, size_ - end);
  resize(size_ - (end - begin));
}

void CompactProps::shrink_to_fit() {
  if (!on_heap() || block_capacity() == size_) return;
  CompactProps copy(*this);
  *this = std::move(copy);
}

StorageResult<void> CompactProps::encode_value(std::vector<uint8_t>& out, const PropertyValue& value) {
  // A refused value leaves `out` untouched; an accepted one is added behind what it already holds,
  // without a key.
  TRY(check_at(value, 0));
  write_value(out, value, 0, std::nullopt);
  return {};
}

StorageResult<PropertyValue> CompactProps::decode_value(std::span<const uint8_t> bytes, size_t& pos,
                                                        uint8_t kind, uint8_t size_code) {
  // left() subtracts without a sign, so a position past the end would look like a huge amount of
  // room.
  if (pos > bytes.size()) return std::unexpected(malformed("property position past the end"));
  return decode_at(bytes, pos, kind, size_code, 0);
}

bool CompactProps::skip_value(std::span<const uint8_t> bytes, size_t& pos, uint8_t header) {
  if (pos > bytes.size()) return false;
  // Checks bounds and nesting only; text that is not UTF-8 is passed over without complaint.
  return walk_value(bytes, pos, header, 0, false);
}

std::optional<uint32_t> CompactProps::read_key(std::span<const uint8_t> bytes, size_t& pos,
                                               uint8_t width_code) {
  // Width code 3, which key_width_code() never gives, is read as four bytes like code 2. On
  // failure `pos` does not move.
  const size_t w = width_code == 0 ? 1 : width_code == 1 ? 2 : 4;
  if (pos > bytes.size() || left(bytes, pos) < w) return std::nullopt;
  const uint8_t* p = bytes.data() + pos;
  const uint32_t key = w == 1 ? *p : w == 2 ? util::load_le<uint16_t>(p) : util::load_le<uint32_t>(p);
  pos += w;
  return key;
}

// Accepts the list only if exactly count_ well-formed entries fill the bytes and no key occurs
// twice. The order of the entries does not matter.
StorageResult<void> CompactProps::validate() const {
  const std::span<const uint8_t> b = bytes();
  // Most lists are short: their keys stay on the stack.
  boost::container::small_vector<uint32_t, 32> keys;
  keys.reserve(count_);
  size_t pos = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    if (pos >= b.size())
      return std::unexpected(malformed(fmt::format("property list holds {} of its {} entries", i, count_)));
    const uint8_t header = b[pos++];
    auto key = read_key(b, pos, (header >> 4) & 3);
    if (!key || !walk_value(b, pos, header, 0, true))
      return std::unexpected(malformed(fmt::format("property entry {} is malformed", i)));
    keys.push_back(*key);
  }
  if (pos != b.size())
    return std::unexpected(malformed(fmt::format("{} bytes follow the last property entry", b.size() - pos)));
  // Sorting brings equal keys next to each other, so one pass over neighbours finds a repeat. Only
  // the collected keys are sorted, not the stored entries.
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
    return std::unexpected(malformed("property list repeats a key"));
  return {};
}

// The scanner stands at the payload after next(), so an entry has to be decoded or skipped before
// the next call. An empty result means either that the key is missing or that the bytes could not
// be read as far as needed; callers that must tell these apart use validate().
std::optional<PropertyValue> CompactProps::get(uint32_t key) const {
  Scanner s(*this);
  Scanner::Entry e;
  while (s.next(e)) {
    if (e.key == key) {
      auto v = s.decode(e);
      if (!v) return std::nullopt;
      return std::move(*v);
    }
    if (!s.skip(e)) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string_view> CompactProps::get_str(uint32_t key) const {
  // The check costs a pass over the text; get_str_bytes() leaves it out for callers that can do
  // with raw bytes.
  const std::optional<std::string_view> text = get_str_bytes(key);
  if (!text || !format::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<std::string_view> CompactProps::get_str_bytes(uint32_t key) const {
  Scanner s(*this);
  Scanner::Entry e;
  while (s.next(e)) {
    if (e.key == key) {
      if (static_cast<Kind>(e.header & 0x0F) != Kind::String) return std::nullopt;
      size_t pos = e.payload;
      auto n = read_count(s.bytes(), pos, 1);
      if (!n) return std::nullopt;
      // The view points into this list's storage and is good only while the list is neither
      // changed, moved nor destroyed.
      return std::string_view(reinterpret_cast<const char*>(data() + pos), *n);
    }
    if (!s.skip(e)) return std::nullopt;
  }
  return std::nullopt;
}

// Reads the list once, and slots[j] answers keys[j]. Keys that are not found leave their slot
// empty. After a defect the slots filled so far keep their values, with no sign that the scan
// ended early.
void CompactProps::get_many(std::span<const uint32_t> keys,
                            std::span<std::optional<PropertyValue>> slots) const {
  VERIFY(slots.size() >= keys.size());
  for (size_t j = 0; j < keys.size(); ++j) slots[j].reset();
  size_t filled = 0;
  Scanner s(*this);
  Scanner::Entry e;
  while (filled < keys.size() && s.next(e)) {
    const auto it = std::find(keys.begin(), keys.end(), e.key);
    const auto j = static_cast<size_t>(it - keys.begin());
    if (it != keys.end() && !slots[j]) {
      auto v = s.decode(e);
      if (!v) return;
      slots[j] = std::move(*v);
      ++filled;
      // A key may be asked for more than once. For keys 7, 3, 7 the search finds index 0, this
      // loop copies to index 2 and `filled` becomes 2; key 3 then makes it 3 and ends the scan.
      for (size_t d = j + 1; d < keys.size(); ++d)
        if (keys[d] == e.key) {
          slots[d] = slots[j];
          ++filled;
        }
    } else if (!s.skip(e)) {
      return;
    }
  }
}

void CompactProps::get_many_ints(std::span<const uint32_t> keys, std::span<uint8_t> found,
                                 std::span<int64_t> out) const {
  VERIFY(found.size() >= keys.size() && out.size() >= keys.size());
  // Only the marks are cleared: out[j] has a meaning only where found[j] is 1.
  std::fill_n(found.begin(), keys.size(), uint8_t{0});
  if (keys.empty()) return;
  const std::span<const uint8_t> b = bytes();
  size_t filled = 0;
  walk_flat(b, count_, [&](uint32_t key, uint8_t header, size_t payload, size_t) {
    // A wanted key whose value is no integer stays unfound. It never counts as filled, so the walk
    // then goes on to the end of the list.
    if (static_cast<Kind>(header & 0x0F) != Kind::Int) return true;
    const auto it = std::find(keys.begin(), keys.end(), key);
    const auto j = static_cast<size_t>(it - keys.begin());
    if (it != keys.end() && !found[j]) {
      out[j] = get_int(b, payload, int_width(header >> 6));
      found[j] = 1;
      ++filled;
      for (size_t d = j + 1; d < keys.size(); ++d)
        if (keys[d] == key) {
          out[d] = out[j];
          found[d] = 1;
          ++filled;
        }
    }
    return filled < keys.size();
  });
}

// Collects integers, floats and text directly and notes for other kinds just where the payload
// lies, so that decode_scalar() can build those later if needed. A stored Null has `found` set,
// which sets it apart from a missing key.
void CompactProps::get_many_scalars(std::span<const uint32_t> keys, std::span<Scalar> out) const {
  VERIFY(out.size() >= keys.size());
  std::fill_n(out.begin(), keys.size(), Scalar{});
  if (keys.empty()) return;
  const std::span<const uint8_t> b = bytes();
  size_t filled = 0;
  walk_flat(b, count_, [&](uint32_t key, uint8_t header, size_t payload, size_t end) {
    const auto it = std::find(keys.begin(), keys.end(), key);
    const auto j = static_cast<size_t>(it - keys.begin());
    if (it == keys.end() || out[j].found) return true;
    Scalar& s = out[j];
    const auto kind = static_cast<Kind>(header & 0x0F);
    s.found = true;
    s.kind = kind;
    s.header = header;
    s.payload = payload;
    if (kind == Kind::Int) {
      s.int_value = get_int(b, payload, int_width(header >> 6));
    } else if (kind == Kind::Float) {
      s.float_value = (header >> 6) == 0 ? static_cast<double>(get_f32(b, payload)) : get_f64(b, payload);
    } else if (kind == Kind::String) {
      // Skips the 4-byte length. With the payload at 10 and the end at 17, the text is the 3 bytes
      // from 14. It is a view into this list and is not checked for UTF-8.
      s.text = std::string_view(reinterpret_cast<const char*>(b.data() + payload + 4), end - payload - 4);
    } else if (static_cast<uint8_t>(kind) > static_cast<uint8_t>(Kind::Vector)) {
      s.kind = Kind::Null;  // codes 14 and 15
    }
    ++filled;
    for (size_t d = j + 1; d < keys.size(); ++d)
      if (keys[d] == key) {
        out[d] = s;
        ++filled;
      }
    return filled < keys.size();
  });
}

// The scalar holds an offset and not the value, so it must come from this same list, unchanged
// since get_many_scalars() filled it.
std::optional<PropertyValue> CompactProps::decode_scalar(const Scalar& scalar) const {
  if (!scalar.found) return std::nullopt;
  size_t pos = scalar.payload;
  auto v = decode_value(bytes(), pos, scalar.header & 0x0F, scalar.header >> 6);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Adds the bytes of an entry without raising count_; push() does both. Neither looks for an entry
// with the same key, so the caller must know that the key is new or use insert().
StorageResult<void> CompactProps::append(uint32_t key, const PropertyValue& value) {
  TRY(check_at(value, 0));
  write_entry(*this, key, value);
  return {};
}

StorageResult<void> CompactProps::push(uint32_t key, const PropertyValue& value) {
  if (count_ >= kMaxEntries)
    return std::unexpected(refused(fmt::format("a property list holds at most {} entries", kMaxEntries)));
  TRY(append(key, value));
  // Raised only after the entry is written, so a refused value leaves count and bytes in
  // agreement.
  ++count_;
  return {};
}

// Replaces or adds an entry and returns the value that was there before. The new entry goes to the
// end even when it replaces one, so the stored order changes. The errors come before the first
// change to the list.
StorageResult<std::optional<PropertyValue>> CompactProps::insert(uint32_t key, PropertyValue value) {
  TRY(check_at(value, 0));
  std::optional<PropertyValue> previous;
  Scanner s(*this);
  Scanner::Entry e;
  bool found = false;
  while (s.next(e)) {
    if (e.key == key) {
      // Besides giving the old value, decoding moves the scanner to the end of the entry, which
      // the erase below needs.
      previous = TRY(s.decode(e));
      found = true;
      break;
    }
    if (!s.skip(e)) break;
  }
  // Must be asked before anything is changed: a scan that broke off has not shown that the key is
  // missing, and adding it could store it twice.
  if (s.failed()) return std::unexpected(malformed("property list is malformed"));
  if (found) {
    // Removes header, key and payload together. The count stays, since write_entry() below puts
    // one entry back, and a full list can therefore still replace a value.
    erase_bytes(e.begin, s.position());
  } else if (count_ >= kMaxEntries) {
    return std::unexpected(refused(fmt::format("a property list holds at most {} entries", kMaxEntries)));
  } else {
    ++count_;
  }
  write_entry(*this, key, value);
  return previous;
}

// An empty result means that the key is missing or its entry could not be read; the list is then
// unchanged.
std::optional<PropertyValue> CompactProps::remove(uint32_t key) {
  Scanner s(*this);
  Scanner::Entry e;
  while (s.next(e)) {
    if (e.key == key) {
      auto v = s.decode(e);
      if (!v) return std::nullopt;
      // The decoded value owns its data, so it outlives the bytes erased here.
      erase_bytes(e.begin, s.position());
      --count_;
      return std::move(*v);
    }
    if (!s.skip(e)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace core::graph
