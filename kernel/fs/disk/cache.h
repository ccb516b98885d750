#pragma once
// The caches of a mounted disk. BlockCache: metadata blocks (inode table,
// directories) by block number, written back only through a transaction or
// the clean unmount. DataCache: file data blocks, direct-mapped by block
// number modulo 4096.

#include <cstdint>

#include "kernel/fs/disk/block_buffer.h"
#include "kernel/fs/disk/device.h"
#include "kernel/fs/disk/journal_tx.h"
#include "kernel/lib/vector.h"

namespace kernel::fs::disk {

class BlockCache {
 public:
  static constexpr size_t kSoftLimit = 128;

  // The block's cached bytes, read from the disk on a miss. Valid until the
  // next call on the cache; null when the read failed or memory ran out (a
  // block of zeros in its place would be written back over the real one).
  const uint8_t* get(Disk& disk, uint64_t block);
  // Stores a copy of image as the block's uncommitted content. False when
  // memory ran out.
  [[nodiscard]] bool put(uint64_t block, const uint8_t* image);
  // Adds every dirty block, ascending; they stay dirty until
  // mark_all_clean.
  [[nodiscard]] bool collect_dirty(JournalTx* tx) const;
  void mark_all_clean();
  // Writes every dirty block to its home, ascending, one write each; the
  // first failure is returned (the rest are still tried).
  int32_t write_dirty_home(Disk& disk);
  void clear() { entries_.clear(); }
  // Drops the block's entry, dirty or not: the block left the file system.
  void forget(uint64_t block);

  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] size_t dirty_count() const;
  [[nodiscard]] bool contains(uint64_t block) const;

 private:
  struct Entry {
    uint64_t block = 0;
    BlockBuffer data;
    bool dirty = false;
  };
  // Index of the first entry at or after block.
  [[nodiscard]] size_t lower_bound(uint64_t block) const;
  void trim();

  lib::Vector<Entry> entries_;  // ascending block numbers
};

class DataCache {
 public:
  static constexpr size_t kSlots = 4096;

  DataCache() = default;
  DataCache(const DataCache&) = delete;
  DataCache& operator=(const DataCache&) = delete;
  ~DataCache() { delete[] slots_; }

  // A copy of the block's data into out when its slot holds it.
  [[nodiscard]] bool lookup(uint64_t block, uint8_t* out) const;
  // Stores a copy as clean (put_clean) or as not yet written (put_dirty).
  // A dirty occupant of the slot first sends the whole cache home. Returns
  // 0, -12 or the write-back's error.
  int32_t put_clean(Disk& disk, uint64_t block, const uint8_t* data) {
    return put(disk, block, data, kClean);
  }
  int32_t put_dirty(Disk& disk, uint64_t block, const uint8_t* data) {
    return put(disk, block, data, kDirty);
  }
  void invalidate(uint64_t block);
  // Writes the dirty slots home, consecutive blocks in one write, and marks
  // them clean.
  int32_t write_back(Disk& disk);
  [[nodiscard]] bool any_dirty() const { return dirty_ > 0; }

 private:
  static constexpr uint8_t kClean = 0, kDirty = 1, kEmpty = 2;
  struct Slot {
    BlockBuffer data;
    uint64_t block = 0;
    uint8_t state = kEmpty;
  };
  int32_t put(Disk& disk, uint64_t block, const uint8_t* data, uint8_t state);

  // The slots, made at the first store.
  Slot* slots_ = nullptr;
  size_t dirty_ = 0;
};

}  // namespace kernel::fs::disk
