/*
 * Converts the superblock to bytes and back and works out where each region of the disk lies.
 * layout_for derives the positions from the block count alone; for_layout fills a new superblock
 * from them, and fits compares a decoded one with the same calculation. encode seals the bytes
 * with a CRC. decode checks nothing itself, so superblock_valid has to pass on the raw block
 * first.
 */
#include "kernel/fs/disk/format.h"

namespace kernel::fs::disk {
namespace {

struct CrcTable {
  uint32_t entries[256];
};

constexpr CrcTable make_crc_table() {
  CrcTable table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Pushes the byte through the reflected CRC-32 polynomial bit by bit. For i = 128, seven
    // shifts leave 1 and the eighth gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB8'8320 ^ (c >> 1) : c >> 1;
    table.entries[i] = c;
  }
  return table;
}

constexpr CrcTable kCrcTable = make_crc_table();

}  // namespace

// The state carries over, so data may be fed in pieces: begin with kCrc32Start and pass the last
// state to crc32_finish, as crc32 does.
uint32_t crc32_update(uint32_t state, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) state = kCrcTable.entries[(state ^ p[i]) & 0xFF] ^ (state >> 8);
  return state;
}

uint32_t crc32(const void* data, size_t length) {
  return crc32_finish(crc32_update(kCrc32Start, data, length));
}

Layout layout_for(uint64_t total_blocks) {
  Layout l{};
  l.total_blocks = total_blocks;
  // Rounded up, so a remainder of even one block gets a bitmap block of its own; the checksum
  // blocks follow the same rule.
  l.bitmap_blocks = static_cast<uint32_t>((total_blocks + kBlocksPerBitmapBlock - 1) / kBlocksPerBitmapBlock);
  l.checksum_blocks = static_cast<uint32_t>((total_blocks + kChecksumsPerBlock - 1) / kChecksumsPerBlock);
  // From here each region starts where the one before it ends, so the order of these lines
  // matters.
  l.inode_bitmap_block = kBlockBitmapStart + l.bitmap_blocks;
  l.inode_table_start = l.inode_bitmap_block + 1;
  l.checksum_start = l.inode_table_start + kInodeTableBlocks;
  l.data_start = l.checksum_start + l.checksum_blocks;
  return l;
}

Superblock Superblock::for_layout(const Layout& layout) {
  Superblock s;
  s.total_blocks = layout.total_blocks;
  // Gives 0 when the metadata alone fills the disk, where the unsigned subtraction would wrap.
  s.free_blocks = layout.total_blocks > layout.data_start ? layout.total_blocks - layout.data_start : 0;
  // Two inodes count as taken from the start.
  s.free_inodes = kInodeCount - 2;
  s.data_start = layout.data_start;
  s.inode_table_start = layout.inode_table_start;
  s.inode_bitmap_block = layout.inode_bitmap_block;
  s.checksum_start = static_cast<uint32_t>(layout.checksum_start);
  s.checksum_blocks = layout.checksum_blocks;
  return s;
}

void Superblock::encode(uint8_t* out) const {
  for (size_t i = 0; i < 128; ++i) out[i] = 0;
  store_u64(out + 0, magic);
  store_u32(out + 8, version);
  store_u32(out + 12, block_size);
  store_u64(out + 16, total_blocks);
  store_u64(out + 24, free_blocks);
  store_u64(out + 32, inode_count);
  store_u64(out + 40, free_inodes);
  store_u64(out + 48, data_start);
  store_u64(out + 56, journal_start);
  store_u64(out + 64, journal_blocks);
  store_u64(out + 72, inode_table_start);
  store_u64(out + 80, block_bitmap_start);
  store_u64(out + 88, inode_bitmap_block);
  store_u32(out + 96, inode_table_blocks);
  store_u32(out + 100, checksum_start);
  store_u32(out + 104, checksum_blocks);
  store_u32(out + 108, reserved_a);
  store_u32(out + 112, reserved_b);
  store_u32(out + 116, dirty);
  // Comes last because it covers every byte before it; a field changed later needs a new encode.
  store_u32(out + kSuperblockCrcOffset, crc32(out, kSuperblockCrcOffset));
}

// The offsets mirror encode and must change together with it.
Superblock Superblock::decode(const uint8_t* b) {
  Superblock s;
  s.magic = load_u64(b + 0);
  s.version = load_u32(b + 8);
  s.block_size = load_u32(b + 12);
  s.total_blocks = load_u64(b + 16);
  s.free_blocks = load_u64(b + 24);
  s.inode_count = load_u64(b + 32);
  s.free_inodes = load_u64(b + 40);
  s.data_start = load_u64(b + 48);
  s.journal_start = load_u64(b + 56);
  s.journal_blocks = load_u64(b + 64);
  s.inode_table_start = load_u64(b + 72);
  s.block_bitmap_start = load_u64(b + 80);
  s.inode_bitmap_block = load_u64(b + 88);
  s.inode_table_blocks = load_u32(b + 96);
  s.checksum_start = load_u32(b + 100);
  s.checksum_blocks = load_u32(b + 104);
  s.reserved_a = load_u32(b + 108);
  s.reserved_b = load_u32(b + 112);
  s.dirty = load_u32(b + 116);
  return s;
}

bool Superblock::fits(uint64_t device_blocks) const {
  if (total_blocks > device_blocks) return false;
  Layout l = layout_for(total_blocks);
  // Strictly less, so at least one data block remains.
  return l.data_start < total_blocks && data_start == l.data_start &&
         inode_table_start == l.inode_table_start && block_bitmap_start == kBlockBitmapStart &&
         inode_bitmap_block == l.inode_bitmap_block && checksum_start == l.checksum_start &&
         checksum_blocks == l.checksum_blocks;
}

// A match shows the bytes are as encode left them; whether they suit the device is for fits to
// tell.
bool superblock_valid(const uint8_t* block) {
  return load_u64(block) == kSuperblockMagic && load_u32(block + 8) == kVersion &&
         load_u32(block + kSuperblockCrcOffset) == crc32(block, kSuperblockCrcOffset);
}

}  // namespace kernel::fs::disk
