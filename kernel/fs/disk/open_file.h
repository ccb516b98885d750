#pragma once
// What the opens of one file share while any is open, as on Linux: the
// blocks written through any of them and not yet merged into the inode,
// and the size those writes reached. Each open keeps only its position, so
// a write through one descriptor reads back through every other, and a
// publish (fsync, close) carries them all. Guarded by the DISK_FS lock.

#include <cstddef>
#include <cstdint>

#include "kernel/fs/disk/sort.h"
#include "kernel/lib/vector.h"

namespace kernel::fs::disk {

// One logical block written since the file was last published: the block
// that holds its content now, and the block the inode mapped when it was
// first written (0 when unmapped).
struct Remap {
  uint32_t logical = 0;
  uint64_t old_block = 0;
  uint64_t new_block = 0;
};

struct OpenFile {
  uint32_t openers = 0;
  lib::Vector<Remap> remaps;  // ascending by logical block
  // Set only above the inode's size: the end of the furthest write.
  bool has_pending_size = false;
  uint64_t pending_size = 0;

  [[nodiscard]] bool written() const { return !remaps.empty() || has_pending_size; }
  // The index of the first remap at or after logical.
  [[nodiscard]] size_t find(uint32_t logical) const {
    return lower_bound(remaps.data(), remaps.size(), logical, [](const Remap& r) { return r.logical; });
  }
  [[nodiscard]] uint64_t size_over(uint64_t inode_size) const {
    return has_pending_size ? pending_size : inode_size;
  }
};

}  // namespace kernel::fs::disk
