#pragma once

// The archived relationship record (pages of PageKind::Edge): the compact
// property bytes from position 0, zero bytes up to a multiple of 8, then the
// 48-byte root:
//
//   0  u64 relationship id    32  i32 offset of the property bytes (from 32)
//   8  u32 type id            36  u32 number of property bytes
//   12 4 zero bytes           40  u16 property entry count
//   16 u64 source node id     42  6 zero bytes
//   24 u64 target node id
//
// An entry count of 0 marks a relationship held without properties (bare).

#include <cstdint>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/storage_error.h"

namespace core::storage {

struct ArchivedEdge {
  EdgeId id;
  EdgeTypeId type;
  NodeId source;
  NodeId target;
  std::span<const uint8_t> props;  // compact property bytes
  uint16_t prop_count = 0;         // entries in `props`; 0 = bare

  [[nodiscard]] bool bare() const { return prop_count == 0; }

  // The payload for a relationship into `out` (its content replaced).
  // Serialization only for sizes past the archive's 32-bit fields.
  [[nodiscard]] static StorageResult<void> archive(EdgeId id, EdgeTypeId type, NodeId source, NodeId target,
                                                   std::span<const uint8_t> props, uint16_t prop_count,
                                                   std::vector<uint8_t>& out);
  // Reads a payload; the result borrows from it. The property bytes of a
  // bare relationship are not looked at.
  [[nodiscard]] static StorageResult<ArchivedEdge> read(std::span<const uint8_t> payload);

  [[nodiscard]] static size_t archived_size(size_t prop_bytes);
  // RecordTooLarge when the stored record would not fit a page.
  [[nodiscard]] static StorageResult<void> check_fits(EdgeId id, EdgeTypeId type, NodeId source,
                                                      NodeId target, std::span<const uint8_t> props,
                                                      uint16_t prop_count);
};

}  // namespace core::storage
