#pragma once
// The checksum table in memory: one CRC-32 per block of the disk, written by
// the file data path; 0 means "not checked".

#include <cstdint>

#include "kernel/fs/disk/journal_tx.h"
#include "kernel/lib/vector.h"

namespace kernel::fs::disk {

class ChecksumTable {
 public:
  // Every entry 0, no block flagged. False when memory ran out.
  [[nodiscard]] bool init(uint64_t total_blocks, uint64_t start);
  // Entries of table block i from its on-disk image (the mount).
  void load(uint32_t i, const uint8_t* image);

  [[nodiscard]] uint32_t get(uint64_t block) const { return block < entries_.size() ? entries_[block] : 0; }
  void set(uint64_t block, uint32_t crc);
  void clear(uint64_t block) { set(block, 0); }
  // True when the entry is 0 or equals the CRC-32 of data (4096 bytes).
  [[nodiscard]] bool verify(uint64_t block, const uint8_t* data) const;
  // Adds every flagged table block and clears the flags.
  [[nodiscard]] bool collect_dirty(JournalTx* tx);
  [[nodiscard]] uint32_t table_blocks() const { return static_cast<uint32_t>(flagged_.size()); }

 private:
  uint64_t start_ = 0;
  lib::Vector<uint32_t> entries_;
  lib::Vector<uint8_t> flagged_;
};

}  // namespace kernel::fs::disk
