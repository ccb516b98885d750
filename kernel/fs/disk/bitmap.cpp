/*
 * Keeps one bit per block and per inode, set while the item is taken, and turns changed parts of
 * the block bitmap into images for a journal transaction. Block allocation sets bits at once,
 * while a free only records the block as pending. The order is collect_dirty, then the commit,
 * then release_pending, which makes pending blocks allocatable. Inode bits have no such pending
 * stage.
 */
#include "kernel/fs/disk/bitmap.h"

namespace kernel::fs::disk {

// One entry per home block: a later image replaces the earlier one in place, and the entry keeps
// the phase it was first added with.
bool JournalTx::add(uint64_t home, const uint8_t* image, TxPhase phase) {
  for (TxEntry& e : entries) {
    if (e.home == home) return e.image.assign(image);
  }
  TxEntry entry;
  entry.home = home;
  entry.phase = phase;
  if (!entry.image.assign(image)) return false;
  return entries.push_back(static_cast<TxEntry&&>(entry));
}

bool BlockBitmap::init(uint64_t total_blocks) {
  total_ = total_blocks;
  // Both sizes round up, so 13 blocks need 2 bytes.
  size_t bytes = static_cast<size_t>((total_blocks + 7) / 8);
  size_t blocks = static_cast<size_t>((total_blocks + kBlocksPerBitmapBlock - 1) / kBlocksPerBitmapBlock);
  if (!bytes_.resize(bytes) || !pending_bits_.resize(bytes) || !reserved_bits_.resize(bytes) ||
      !flagged_.resize(blocks) || !pending_in_.resize(blocks))
    return false;
  free_ = total_blocks;
  hint_ = 0;
  pending_ = 0;
  reserved_ = 0;
  return true;
}

// Run after the bytes have been filled in from outside. With 13 blocks, 13 % 8 = 5, so the last
// byte is masked with 0x1F.
void BlockBitmap::recount() {
  // Bits past the last block are no blocks: keep them clear.
  if (total_ % 8 != 0) bytes_[bytes_.size() - 1] &= static_cast<uint8_t>((1u << (total_ % 8)) - 1);
  uint64_t used = 0;
  for (uint8_t byte : bytes_) {
    // bits & (bits - 1) drops the lowest set bit, so the loop runs once per used block: 0x14 takes
    // two rounds.
    for (uint32_t bits = byte; bits != 0; bits &= bits - 1) ++used;
  }
  free_ = total_ - used;
}

bool BlockBitmap::in_use(uint64_t block) const { return block < total_ && !clear_bit(block); }

// The bit must be clear beforehand, or free_ would count the same block twice.
void BlockBitmap::set_bit(uint64_t block) {
  bytes_[block / 8] |= static_cast<uint8_t>(1u << (block % 8));
  flagged_[block / kBlocksPerBitmapBlock] = 1;
  --free_;
}

void BlockBitmap::mark(uint64_t block) {
  if (block < total_ && clear_bit(block)) set_bit(block);
}

uint64_t BlockBitmap::alloc(uint64_t hint, uint64_t len) {
  if (len == 0 || total_ == 0) return kNoBlock;
  uint64_t start = hint < total_ ? hint : 0;
  auto scan = [&](uint64_t from, uint64_t to) -> uint64_t {  // a run inside [from, to)
    uint64_t run = 0;
    for (uint64_t b = from; b < to; ++b) {
      run = clear_bit(b) ? run + 1 : 0;
      // b is the last block of the run: with len 3 and b = 9 the run starts at 7.
      if (run == len) return b + 1 - len;
    }
    return kNoBlock;
  };
  uint64_t found = scan(start, total_);
  if (found == kNoBlock && start > 0) found = scan(0, start);
  if (found == kNoBlock) return kNoBlock;
  for (uint64_t b = found; b < found + len; ++b) set_bit(b);
  if (len == 1) hint_ = found + 1;
  return found;
}

// The bit in bytes_ stays set, so alloc passes over the block and free_ does not grow until
// release_pending. A reservation ends here, and a second free of a pending block changes nothing.
void BlockBitmap::free(uint64_t block) {
  if (block >= total_ || clear_bit(block)) return;
  publish(block);
  uint8_t bit = static_cast<uint8_t>(1u << (block % 8));
  if ((pending_bits_[block / 8] & bit) != 0) return;
  pending_bits_[block / 8] |= bit;
  flagged_[block / kBlocksPerBitmapBlock] = 1;
  pending_in_[block / kBlocksPerBitmapBlock] = 1;
  ++pending_;
}

void BlockBitmap::give_back(uint64_t block) {
  if (block >= total_ || clear_bit(block)) return;
  publish(block);
  bytes_[block / 8] &= static_cast<uint8_t>(~(1u << (block % 8)));
  flagged_[block / kBlocksPerBitmapBlock] = 1;
  ++free_;
}

// Changes no allocation bit and no free count; only the image built by collect_dirty hides the
// block.
void BlockBitmap::reserve(uint64_t block) {
  if (block >= total_ || clear_bit(block)) return;
  uint8_t bit = static_cast<uint8_t>(1u << (block % 8));
  if ((reserved_bits_[block / 8] & bit) != 0) return;
  reserved_bits_[block / 8] |= bit;
  ++reserved_;
}

void BlockBitmap::publish(uint64_t block) {
  if (block >= total_) return;
  uint8_t bit = static_cast<uint8_t>(1u << (block % 8));
  if ((reserved_bits_[block / 8] & bit) == 0) return;
  reserved_bits_[block / 8] &= static_cast<uint8_t>(~bit);
  --reserved_;
  // The next commit writes the bit the images left clear so far.
  flagged_[block / kBlocksPerBitmapBlock] = 1;
}

bool BlockBitmap::collect_dirty(JournalTx* tx) {
  uint8_t image[kBlockSize];
  for (size_t i = 0; i < flagged_.size(); ++i) {
    if (flagged_[i] == 0) continue;
    size_t from = i * kBlockSize, to = bytes_.size() < from + kBlockSize ? bytes_.size() : from + kBlockSize;
    // A block shows as used only if it is taken and neither pending nor reserved: 0x0F with
    // pending 0x02 and reserved 0x08 gives 0x05. Bytes past the bitmap's end are written as 0.
    for (size_t k = 0; k < kBlockSize; ++k)
      image[k] =
          from + k < to
              ? static_cast<uint8_t>(bytes_[from + k] & ~pending_bits_[from + k] & ~reserved_bits_[from + k])
              : 0;
    // An image that shows blocks as freed goes in the Final phase; one without pending frees goes
    // with the allocations.
    TxPhase phase = pending_in_[i] != 0 ? TxPhase::Final : TxPhase::Allocations;
    if (!tx->add(kBlockBitmapStart + i, image, phase)) return false;
    flagged_[i] = 0;
  }
  return true;
}

// Sets no flags: the images collect_dirty made already showed these blocks free.
void BlockBitmap::release_pending() {
  if (pending_ == 0) return;
  for (size_t i = 0; i < pending_in_.size(); ++i) {
    if (pending_in_[i] == 0) continue;
    size_t from = i * kBlockSize, to = bytes_.size() < from + kBlockSize ? bytes_.size() : from + kBlockSize;
    for (size_t k = from; k < to; ++k) {
      bytes_[k] = static_cast<uint8_t>(bytes_[k] & ~pending_bits_[k]);
      pending_bits_[k] = 0;
    }
    pending_in_[i] = 0;
  }
  free_ += pending_;
  pending_ = 0;
}

void InodeBitmap::recount() {
  uint64_t used = 0;
  for (uint32_t n = 0; n < kInodeCount; ++n) used += in_use(n) ? 1 : 0;
  free_ = kInodeCount - used;
}

uint32_t InodeBitmap::alloc() {
  uint32_t start = hint_ >= 1 && hint_ < kInodeCount ? hint_ : 1;
  for (uint32_t pass = 0; pass < 2; ++pass) {
    // The first pass runs from start to the end, the second from 1 up to start. Inode 0 is skipped
    // in both, which leaves 0 free to mean that none was found.
    uint32_t from = pass == 0 ? start : 1, to = pass == 0 ? kInodeCount : start;
    for (uint32_t n = from; n < to; ++n) {
      if (!in_use(n)) {
        mark(n);
        hint_ = n + 1;
        return n;
      }
    }
  }
  return 0;
}

void InodeBitmap::mark(uint32_t n) {
  if (n >= kInodeCount || in_use(n)) return;
  bytes_[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
  --free_;
}

void InodeBitmap::free(uint32_t n) {
  if (n == 0 || !in_use(n)) return;
  bytes_[n / 8] &= static_cast<uint8_t>(~(1u << (n % 8)));
  ++free_;
}

}  // namespace kernel::fs::disk
