#pragma once
// The inode record: 128 bytes in the inode table, 32 to a block.

#include <cstdint>

#include "kernel/fs/disk/format.h"

namespace kernel::fs::disk {

inline constexpr uint32_t kMaxExtents = 6;
inline constexpr uint32_t kModeTypeMask = 0xF000;
inline constexpr uint32_t kModeRegular = 0x8000;
inline constexpr uint32_t kModeDirectory = 0x4000;
inline constexpr uint32_t kModeSymlink = 0xA000;

struct Extent {
  uint32_t logical = 0;
  uint32_t physical = 0;
  uint32_t count = 0;
};

struct Inode {
  uint32_t mode = 0;
  uint32_t reserved_4 = 0;
  uint64_t size = 0;
  uint64_t block_count = 0;
  uint64_t time = 0;
  uint32_t link_count = 0;
  uint32_t reserved_36 = 0;
  uint32_t extent_count = 0;
  uint32_t reserved_44 = 0;
  Extent extents[kMaxExtents];
  uint32_t reserved_124 = 0;

  // The record with a fresh CRC at out (128 bytes).
  void encode(uint8_t* out) const;
  [[nodiscard]] static Inode decode(const uint8_t* record);
  // Mode and link count both 0.
  [[nodiscard]] static bool slot_free(const uint8_t* record);
  // The stored CRC matches bytes 0 to 119.
  [[nodiscard]] static bool slot_intact(const uint8_t* record);
};

// Where inode n lies.
[[nodiscard]] inline uint64_t inode_block(uint64_t table_start, uint32_t n) {
  return table_start + n / kInodesPerBlock;
}
[[nodiscard]] inline uint32_t inode_offset(uint32_t n) { return (n % kInodesPerBlock) * kInodeSize; }

}  // namespace kernel::fs::disk
