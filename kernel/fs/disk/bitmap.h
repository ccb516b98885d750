#pragma once
// The allocation bitmaps of a mounted disk. A freed block stays taken in
// memory until the transaction that frees it has committed: the committed
// state may still point at it, and data written into it before that commit
// would overwrite a file the disk still holds. A block that a descriptor
// wrote and has not published is taken in memory only: no inode on the
// disk maps it, so a commit meanwhile shows it free, and a stop before the
// descriptor publishes leaves it free.

#include <cstdint>

#include "kernel/fs/disk/format.h"
#include "kernel/fs/disk/journal_tx.h"
#include "kernel/lib/vector.h"

namespace kernel::fs::disk {

inline constexpr uint64_t kNoBlock = UINT64_MAX;

class BlockBitmap {
 public:
  // All blocks free, none flagged. False when memory ran out.
  [[nodiscard]] bool init(uint64_t total_blocks);
  // The bitmap's bytes as on disk (ceil(T / 8)); recounts the free blocks.
  [[nodiscard]] uint8_t* bytes() { return bytes_.data(); }
  [[nodiscard]] size_t byte_count() const { return bytes_.size(); }
  void recount();

  [[nodiscard]] bool in_use(uint64_t block) const;
  // First block of len consecutive free blocks from hint (wrapping once to
  // 0; a run must end before the start), or kNoBlock. A single block moves
  // the hint past it.
  uint64_t alloc(uint64_t hint, uint64_t len);
  // Marks a block in use (the format's own regions).
  void mark(uint64_t block);
  // Frees a block with the next transaction; nothing for a free block or one
  // past the end.
  void free(uint64_t block);
  // Frees at once a block that alloc just handed out and nothing used.
  void give_back(uint64_t block);
  // A block alloc handed out for a descriptor's write: shown free in what
  // commits until publish (an inode maps it) or free.
  void reserve(uint64_t block);
  void publish(uint64_t block);
  [[nodiscard]] uint64_t reserved_blocks() const { return reserved_; }
  // Adds every flagged bitmap block (blocks released by this transaction
  // shown free) and clears the flags.
  [[nodiscard]] bool collect_dirty(JournalTx* tx);
  // The transaction that freed the pending blocks has committed: they may be
  // handed out again.
  void release_pending();

  [[nodiscard]] uint64_t total_blocks() const { return total_; }
  [[nodiscard]] uint64_t free_blocks() const { return free_; }
  [[nodiscard]] uint64_t pending_blocks() const { return pending_; }
  [[nodiscard]] uint64_t hint() const { return hint_; }
  void set_hint(uint64_t hint) { hint_ = hint; }

 private:
  [[nodiscard]] bool clear_bit(uint64_t block) const {
    return (bytes_[block / 8] & (1u << (block % 8))) == 0;
  }
  void set_bit(uint64_t block);

  uint64_t total_ = 0;
  uint64_t free_ = 0;
  uint64_t hint_ = 0;
  uint64_t pending_ = 0;
  uint64_t reserved_ = 0;
  lib::Vector<uint8_t> bytes_;
  lib::Vector<uint8_t> pending_bits_;   // freed, not yet committed
  lib::Vector<uint8_t> reserved_bits_;  // taken by a write, not yet published
  lib::Vector<uint8_t> flagged_;        // per bitmap block: changed since the last commit
  lib::Vector<uint8_t> pending_in_;     // per bitmap block: holds pending bits
};

class InodeBitmap {
 public:
  [[nodiscard]] uint8_t* bytes() { return bytes_; }
  [[nodiscard]] const uint8_t* bytes() const { return bytes_; }
  void recount();
  [[nodiscard]] bool in_use(uint32_t n) const {
    return n < kInodeCount && (bytes_[n / 8] & (1u << (n % 8))) != 0;
  }
  // An inode number 1 to 1023 from the hint, wrapping once; 0 when none.
  uint32_t alloc();
  void mark(uint32_t n);
  void free(uint32_t n);
  [[nodiscard]] uint64_t free_inodes() const { return free_; }
  [[nodiscard]] uint32_t hint() const { return hint_; }
  void set_hint(uint32_t hint) { hint_ = hint; }

 private:
  uint8_t bytes_[kInodeBitmapBytes] = {};
  uint64_t free_ = kInodeCount;
  uint32_t hint_ = 1;
};

}  // namespace kernel::fs::disk
