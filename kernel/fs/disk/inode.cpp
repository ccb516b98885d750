/*
 * Turns inode records into their 128-byte table form and back, and tests raw slots before
 * decoding. encode and decode must keep the same offsets; decode checks nothing, so read_inode
 * calls slot_free and slot_intact first.
 */
#include "kernel/fs/disk/inode.h"

namespace kernel::fs::disk {

void Inode::encode(uint8_t* out) const {
  for (uint32_t i = 0; i < kInodeSize; ++i) out[i] = 0;
  store_u32(out + 0, mode);
  store_u32(out + 4, reserved_4);
  store_u64(out + 8, size);
  store_u64(out + 16, block_count);
  store_u64(out + 24, time);
  store_u32(out + 32, link_count);
  store_u32(out + 36, reserved_36);
  store_u32(out + 40, extent_count);
  store_u32(out + 44, reserved_44);
  // All six slots are written whatever extent_count says; the last ends at 48 + 6 × 12 = 120,
  // where the CRC starts.
  for (uint32_t i = 0; i < kMaxExtents; ++i) {
    store_u32(out + 48 + 12 * i, extents[i].logical);
    store_u32(out + 52 + 12 * i, extents[i].physical);
    store_u32(out + 56 + 12 * i, extents[i].count);
  }
  // The sum reads out itself, so every field below byte 120 must be stored first; reserved_124
  // stays outside it.
  store_u32(out + 120, crc32(out, 120));
  store_u32(out + 124, reserved_124);
}

Inode Inode::decode(const uint8_t* r) {
  Inode n;
  n.mode = load_u32(r + 0);
  n.reserved_4 = load_u32(r + 4);
  n.size = load_u64(r + 8);
  n.block_count = load_u64(r + 16);
  n.time = load_u64(r + 24);
  n.link_count = load_u32(r + 32);
  n.reserved_36 = load_u32(r + 36);
  // Taken as stored, so it may exceed kMaxExtents and needs a clamp before it indexes extents.
  n.extent_count = load_u32(r + 40);
  n.reserved_44 = load_u32(r + 44);
  for (uint32_t i = 0; i < kMaxExtents; ++i) {
    n.extents[i].logical = load_u32(r + 48 + 12 * i);
    n.extents[i].physical = load_u32(r + 52 + 12 * i);
    n.extents[i].count = load_u32(r + 56 + 12 * i);
  }
  n.reserved_124 = load_u32(r + 124);
  return n;
}

bool Inode::slot_free(const uint8_t* r) { return load_u32(r + 0) == 0 && load_u32(r + 32) == 0; }

bool Inode::slot_intact(const uint8_t* r) { return load_u32(r + 120) == crc32(r, 120); }

}  // namespace kernel::fs::disk
