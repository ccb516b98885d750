#pragma once
// A mounted DorvaniFS: the disk, its caches, checksum table, bitmaps and
// journal, and the inodes changed since the last transaction. Made by
// attach (boot's choice between mount and format), changed only under the
// DISK_FS lock, ended by unmount and deletion.

#include <cstdint>

#include "kernel/fs/disk/bitmap.h"
#include "kernel/fs/disk/cache.h"
#include "kernel/fs/disk/checksum.h"
#include "kernel/fs/disk/device.h"
#include "kernel/fs/disk/dir_cache.h"
#include "kernel/fs/disk/format.h"
#include "kernel/fs/disk/journal.h"
#include "kernel/fs/disk/open_file.h"

namespace kernel::fs::disk {

class Volume {
 public:
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;
  ~Volume() = default;

  // Block 1 when valid, else block 2, else a format. Null (with a line)
  // when the disk cannot be used: too small, a superblock that does not fit
  // it, a read error while mounting, or no memory. The caller owns the
  // result; the device must outlive it.
  static Volume* attach(BlockDevice* device, uint64_t now_ms);
  static Volume* format(BlockDevice* device, uint64_t now_ms);
  // from_backup: the primary was damaged, so nothing says whether the disk
  // was in use; the ring's transaction is applied as after a dirty stop.
  static Volume* mount(BlockDevice* device, const Superblock& superblock, bool from_backup);

  [[nodiscard]] Disk& disk() { return disk_; }
  [[nodiscard]] BlockCache& cache() { return cache_; }
  [[nodiscard]] DataCache& data_cache() { return data_; }
  [[nodiscard]] BlockBitmap& blocks() { return blocks_; }
  [[nodiscard]] InodeBitmap& inodes() { return inodes_; }
  [[nodiscard]] ChecksumTable& checksums() { return checksums_; }
  [[nodiscard]] Journal& journal() { return journal_; }
  [[nodiscard]] DirCache& dir_cache() { return dirs_; }
  [[nodiscard]] const Superblock& superblock() const { return superblock_; }
  [[nodiscard]] const Layout& layout() const { return layout_; }

  // len consecutive free blocks from hint, their checksum entries cleared
  // (a block freed by a crash between chunks may keep one); kNoBlock when
  // there is no such run.
  uint64_t alloc_blocks(uint64_t hint, uint64_t len);
  // A block leaves a file or directory: out of both caches, its checksum
  // cleared, free for others once the next transaction has committed.
  void free_block(uint64_t block);

  void mark_inode_dirty(uint32_t n);
  [[nodiscard]] bool inode_dirty(uint32_t n) const;

  // One metadata transaction: the dirty cached blocks, the table blocks of
  // the listed inodes, the flagged bitmap blocks, the inode bitmap and the
  // flagged checksum blocks. Nothing when there is no cached or inode block
  // to carry. The data cache goes home first: a committed inode never maps
  // a block whose data is still only in memory. 0, or -5/-12: a failure of the device while committing leaves
  // the volume failed (every later commit answers -5), since what reached
  // the disk is then unknown.
  int32_t commit_metadata(const uint32_t* inodes, size_t count);
  // commit_metadata of n when it is dirty.
  int32_t commit_inode(uint32_t n);
  // commit_metadata of every dirty inode.
  int32_t commit_dirty();
  // The data cache home, then commit_dirty.
  int32_t sync();
  // The clean unmount: sync, what is still dirty written home, everything
  // flushed, then both superblocks marked clean and flushed. Prints
  // "DorvaniFS: unmounted cleanly" when all of it succeeded; otherwise the
  // disk stays marked in use and the next mount replays the journal.
  int32_t unmount();

  [[nodiscard]] bool failed() const { return failed_; }

  // Milliseconds since boot for inode times (0 without a clock).
  void set_clock(uint64_t (*clock)()) { clock_ = clock; }
  [[nodiscard]] uint64_t now() const { return clock_ != nullptr ? clock_() : 0; }

  // How many file objects are open on inode n.
  [[nodiscard]] uint32_t open_count(uint32_t n) const { return n < kInodeCount ? open_files_[n].openers : 0; }
  void add_opener(uint32_t n) {
    if (n < kInodeCount) ++open_files_[n].openers;
  }
  // One opener less; the count that remains.
  uint32_t drop_opener(uint32_t n) {
    if (n >= kInodeCount || open_files_[n].openers == 0) return 0;
    return --open_files_[n].openers;
  }
  // What the opens of inode n share (null for a number outside the table).
  [[nodiscard]] OpenFile* open_file(uint32_t n) { return n < kInodeCount ? &open_files_[n] : nullptr; }
  // Gives back the blocks the opens of n wrote at logical block from and
  // above (a truncation); from 0 forgets their size too and, with no opener
  // left, the memory that held them.
  void discard_writes(uint32_t n, uint32_t from);

 private:
  explicit Volume(BlockDevice* device) : disk_(device) {}
  [[nodiscard]] bool init_structures(uint64_t total_blocks, uint64_t checksum_start);
  int32_t fail(int32_t status);

  Disk disk_;
  Superblock superblock_;
  Layout layout_{};
  BlockCache cache_;
  DataCache data_;
  BlockBitmap blocks_;
  InodeBitmap inodes_;
  ChecksumTable checksums_;
  Journal journal_;
  DirCache dirs_;
  uint8_t dirty_inodes_[kInodeBitmapBytes] = {};
  OpenFile open_files_[kInodeCount];
  uint64_t (*clock_)() = nullptr;
  bool failed_ = false;
};

}  // namespace kernel::fs::disk
