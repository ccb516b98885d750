#pragma once
// DorvaniFS on disk: the block size, the regions and their order, the
// superblock, and the journal's records. Every integer is little-endian;
// docs/dorvanifs.md describes the format in prose.

#include <cstddef>
#include <cstdint>

namespace kernel::fs::disk {

inline constexpr uint32_t kBlockSize = 4096;
inline constexpr uint32_t kSectorsPerBlock = 8;  // 512-byte sectors

// Fixed regions.
inline constexpr uint64_t kSuperblockBlock = 1;
inline constexpr uint64_t kBackupSuperblockBlock = 2;
inline constexpr uint64_t kJournalSuperblockBlock = 3;
inline constexpr uint64_t kRingStart = 4;     // the transaction header's block
inline constexpr uint32_t kRingBlocks = 512;  // blocks 4 to 515
inline constexpr uint64_t kBlockBitmapStart = 516;

// Bitmaps, inodes and checksums.
inline constexpr uint32_t kBlocksPerBitmapBlock = kBlockSize * 8;
inline constexpr uint32_t kInodeCount = 1024;
inline constexpr uint32_t kInodeBitmapBytes = kInodeCount / 8;
inline constexpr uint32_t kInodeSize = 128;
inline constexpr uint32_t kInodesPerBlock = kBlockSize / kInodeSize;
inline constexpr uint32_t kInodeTableBlocks = kInodeCount / kInodesPerBlock;
inline constexpr uint32_t kChecksumsPerBlock = kBlockSize / 4;
inline constexpr uint32_t kRootInode = 1;
inline constexpr uint32_t kRootMode = 0x41ED;  // directory, 0o755

// The superblock (the first 128 bytes of blocks 1 and 2).
inline constexpr uint64_t kSuperblockMagic = 0x0001'5346'4E56'5244;  // "DRVNFS" 0x01 0x00
inline constexpr uint32_t kVersion = 3;
inline constexpr size_t kSuperblockCrcOffset = 120;  // CRC-32 of bytes 0 to 119

// The journal.
inline constexpr uint32_t kJournalMagic = 0x4C4E4A44;  // "DJNL", block 3
inline constexpr uint32_t kTxMagic = 0x78744A44;       // "DJtx", the header at block 4
inline constexpr uint32_t kCommitMagic = 0x6D634A44;   // "DJcm", after the images
inline constexpr uint32_t kMaxChunkEntries = 509;      // 16 + 509 × 8 ends before byte 4092
inline constexpr size_t kTxHeaderCrcOffset = 4092;     // CRC-32 of the header's bytes 0 to 4091

[[nodiscard]] inline uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
[[nodiscard]] inline uint64_t load_u64(const uint8_t* p) {
  return static_cast<uint64_t>(load_u32(p)) | static_cast<uint64_t>(load_u32(p + 4)) << 32;
}
inline void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_u64(uint8_t* p, uint64_t v) {
  store_u32(p, static_cast<uint32_t>(v));
  store_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

// CRC-32 of IEEE 802.3 (reflected, initial all ones, final complement).
[[nodiscard]] uint32_t crc32(const void* data, size_t length);
// The same sum over pieces: start with kCrc32Start, feed every piece, and
// finish with crc32_finish.
inline constexpr uint32_t kCrc32Start = 0xFFFF'FFFF;
[[nodiscard]] uint32_t crc32_update(uint32_t state, const void* data, size_t length);
[[nodiscard]] inline uint32_t crc32_finish(uint32_t state) { return ~state; }

// Where the regions of a disk of total_blocks blocks lie.
struct Layout {
  uint64_t total_blocks;
  uint32_t bitmap_blocks;    // ceil(T / 32768)
  uint32_t checksum_blocks;  // ceil(T / 1024)
  uint64_t inode_bitmap_block;
  uint64_t inode_table_start;
  uint64_t checksum_start;
  uint64_t data_start;
};
[[nodiscard]] Layout layout_for(uint64_t total_blocks);

struct Superblock {
  uint64_t magic = kSuperblockMagic;
  uint32_t version = kVersion;
  uint32_t block_size = kBlockSize;
  uint64_t total_blocks = 0;
  uint64_t free_blocks = 0;
  uint64_t inode_count = kInodeCount;
  uint64_t free_inodes = 0;
  uint64_t data_start = 0;
  uint64_t journal_start = kRingStart;
  uint64_t journal_blocks = kRingBlocks;
  uint64_t inode_table_start = 0;
  uint64_t block_bitmap_start = kBlockBitmapStart;
  uint64_t inode_bitmap_block = 0;
  uint32_t inode_table_blocks = kInodeTableBlocks;
  uint32_t checksum_start = 0;
  uint32_t checksum_blocks = 0;
  uint32_t reserved_a = 0;
  uint32_t reserved_b = 1;
  uint32_t dirty = 0;

  // The superblock a format writes for this layout.
  [[nodiscard]] static Superblock for_layout(const Layout& layout);
  // The 128 bytes with a fresh CRC, at out (the rest of a block is the
  // caller's).
  void encode(uint8_t* out) const;
  // The fields of a block's first 128 bytes (no check; see superblock_valid).
  [[nodiscard]] static Superblock decode(const uint8_t* block);
  // The regions agree with total_blocks, and total_blocks fits the device.
  [[nodiscard]] bool fits(uint64_t device_blocks) const;
};

// The magic, version 3 and the CRC of bytes 0 to 119 hold.
[[nodiscard]] bool superblock_valid(const uint8_t* block);

}  // namespace kernel::fs::disk
