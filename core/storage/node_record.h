#pragma once

// The archived node record (pages of PageKind::Node): the label ids as u32s
// from position 0, the compact property bytes exactly as the store holds
// them, zero bytes up to a multiple of 8, then the 32-byte root:
//
//   0  u64 node id            16  i32 offset of the property bytes (from 16)
//   8  i32 offset of labels   20  u32 number of property bytes
//      (from 8)               24  u16 property entry count
//   12 u32 number of labels   26  6 zero bytes

#include <cstdint>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/storage_error.h"

namespace core::storage {

struct ArchivedNode {
  NodeId id;
  std::span<const uint8_t> label_bytes;  // label_count() little-endian u32s
  std::span<const uint8_t> props;        // compact property bytes
  uint16_t prop_count = 0;               // entries in `props`

  [[nodiscard]] size_t label_count() const { return label_bytes.size() / 4; }
  [[nodiscard]] uint32_t label(size_t i) const;

  // The payload for a node into `out` (its content replaced). Serialization
  // only for sizes past the archive's 32-bit fields.
  [[nodiscard]] static StorageResult<void> archive(NodeId id, std::span<const uint32_t> labels,
                                                   std::span<const uint8_t> props, uint16_t prop_count,
                                                   std::vector<uint8_t>& out);
  // Reads a payload; the result borrows from it. Serialization when the
  // payload is shorter than the root or a reference leaves it.
  [[nodiscard]] static StorageResult<ArchivedNode> read(std::span<const uint8_t> payload);

  // The payload length archive() produces.
  [[nodiscard]] static size_t archived_size(size_t label_count, size_t prop_bytes);
  // RecordTooLarge when the stored record of such a node would not fit a
  // page, so that a write can be refused before the node exists. Cheap when
  // the payload fits uncompressed; otherwise it is encoded to find out.
  [[nodiscard]] static StorageResult<void> check_fits(NodeId id, std::span<const uint32_t> labels,
                                                      std::span<const uint8_t> props, uint16_t prop_count);
};

}  // namespace core::storage
