// Stored property lists come from database files, so their decoder must be
// safe on any bytes: no read outside them, no unbounded recursion or
// allocation. A list that validates must decode completely, and its values
// must encode to a canonical list that reads back to itself.
//
// Input: a 16-bit little-endian entry count, one byte naming a key to look
// up, then the list's bytes.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/compact_props.h"

namespace {

using core::PropertyValue;
using core::graph::CompactProps;

void check(bool ok) {
  if (!ok) std::abort();
}

// Every reader on every list, valid or not.
void read_everything(const CompactProps& p, uint32_t key) {
  static_cast<void>(p.get(key));
  static_cast<void>(p.get_str(key));
  const uint32_t keys[] = {key, 0, 1, key, 300};
  std::optional<PropertyValue> slots[5];
  p.get_many(keys, slots);
  uint8_t found[5];
  int64_t ints[5];
  p.get_many_ints(keys, found, ints);
  p.for_each([](uint32_t, PropertyValue&&) {});
  p.for_each_key([](uint32_t) {});
  CompactProps removed = p;
  static_cast<void>(removed.remove(key));
  CompactProps inserted = p;
  static_cast<void>(inserted.insert(key, PropertyValue("x")));
}

// The entries re-encoded in stored order.
CompactProps reencode(const CompactProps& p) {
  CompactProps out;
  const bool complete =
      p.for_each([&](uint32_t key, PropertyValue&& v) { check(out.push(key, v).has_value()); });
  check(complete);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto count = static_cast<uint16_t>(data[0] | (data[1] << 8));
  const uint32_t key = data[2];
  const CompactProps p(std::vector<uint8_t>(data + 3, data + size), count);
  read_everything(p, key);
  if (!p.validate()) return 0;

  size_t entries = 0;
  check(p.for_each([&](uint32_t, PropertyValue&&) { ++entries; }));
  check(entries == count);
  const CompactProps canonical = reencode(p);
  check(canonical.validate().has_value());
  check(canonical.count() == count);
  check(reencode(canonical) == canonical);
  std::vector<std::string> a;
  std::vector<std::string> b;
  p.for_each([&](uint32_t k, PropertyValue&& v) { a.push_back(std::to_string(k) + debug_string(v)); });
  canonical.for_each(
      [&](uint32_t k, PropertyValue&& v) { b.push_back(std::to_string(k) + debug_string(v)); });
  check(a == b);
  return 0;
}
