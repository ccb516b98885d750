/*
 * Keeps a CRC-32 for each disk block in memory, filled at mount from the table's blocks. A change
 * flags the table block holding that entry, and collect_dirty hands the flagged blocks to a
 * transaction. init sizes both vectors and must come first, since load and set ignore blocks
 * beyond them.
 */
#include "kernel/fs/disk/checksum.h"

#include "kernel/fs/disk/format.h"

namespace kernel::fs::disk {

bool ChecksumTable::init(uint64_t total_blocks, uint64_t start) {
  start_ = start;
  return entries_.resize(static_cast<size_t>(total_blocks)) &&
         flagged_.resize(static_cast<size_t>((total_blocks + kChecksumsPerBlock - 1) / kChecksumsPerBlock));
}

void ChecksumTable::load(uint32_t i, const uint8_t* image) {
  for (uint32_t k = 0; k < kChecksumsPerBlock; ++k) {
    uint64_t block = static_cast<uint64_t>(i) * kChecksumsPerBlock + k;
    // The last table block may reach past the end of the disk; its spare entries are skipped.
    if (block >= entries_.size()) break;
    entries_[block] = load_u32(image + 4 * k);
  }
}

void ChecksumTable::set(uint64_t block, uint32_t crc) {
  if (block >= entries_.size()) return;
  entries_[block] = crc;
  flagged_[block / kChecksumsPerBlock] = 1;
}

bool ChecksumTable::verify(uint64_t block, const uint8_t* data) const {
  uint32_t entry = get(block);
  return entry == 0 || entry == crc32(data, kBlockSize);
}

bool ChecksumTable::collect_dirty(JournalTx* tx) {
  uint8_t image[kBlockSize];
  for (uint32_t i = 0; i < flagged_.size(); ++i) {
    if (flagged_[i] == 0) continue;
    for (uint32_t k = 0; k < kChecksumsPerBlock; ++k) {
      uint64_t block = static_cast<uint64_t>(i) * kChecksumsPerBlock + k;
      store_u32(image + 4 * k, block < entries_.size() ? entries_[block] : 0);
    }
    if (!tx->add(start_ + i, image, TxPhase::Unreferenced)) return false;
    // Cleared only once the image is in tx: a block whose add failed stays flagged for the next
    // call.
    flagged_[i] = 0;
  }
  return true;
}

}  // namespace kernel::fs::disk
