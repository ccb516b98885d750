/*
 * Moves bytes between callers and the disk one block at a time, keeping new data apart from the
 * inode until it is published. The public calls take the file's lock and then DISK_FS; reads and
 * writes let DISK_FS go between blocks. Writes leave a remap and a pending size in the shared
 * OpenFile, and reads consult both before the inode. fsync, close, fallocate and an ftruncate that
 * cuts nothing pass them to publish_writes, while calls that alter the inode itself write it and
 * then commit it.
 */
#include "kernel/fs/disk/disk_file.h"

#include "kernel/fs/disk/namespace_ops.h"

namespace kernel::fs::disk {
namespace {

void copy_bytes(uint8_t* to, const uint8_t* from, size_t n) {
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

}  // namespace

// Volume, open-file entry and inode are fetched anew each round, because DISK_FS was free in
// between and the disk may have been unmounted. An error after some bytes were copied is dropped
// in favour of the short count.
int64_t DiskFileObject::read_locked(uint8_t* out, uint64_t length, uint64_t start) {
  uint64_t done = 0;
  int32_t error = 0;
  uint8_t block[kBlockSize];
  while (done < length) {
    DiskFsGuard guard(fs_, DiskFsLocation::Read);
    Volume* v = guard.volume();
    OpenFile* file = v != nullptr ? v->open_file(inode_) : nullptr;
    Inode inode;
    if (file == nullptr || !read_inode(*v, inode_, &inode)) {
      error = -fd::kEIO;
      break;
    }
    // The size again for every block: another open may truncate between them.
    uint64_t size = file->size_over(inode.size);
    uint64_t at = start + done;
    // Reading at or past the end yields 0 bytes, and the test keeps size - at below from wrapping.
    // The second half protects the cast to a 32-bit logical block.
    if (at >= size || at / kBlockSize > UINT32_MAX) break;
    auto logical = static_cast<uint32_t>(at / kBlockSize);
    uint64_t within = at % kBlockSize;
    // The step ends at the block boundary, the request's end or the file's end, whichever is
    // first. With 4096-byte blocks, start 5000, length 10000 and size 9000, the rounds copy 3192
    // and then 808 bytes, and the third stops at the end: 4000 in all.
    uint64_t n = length - done < kBlockSize - within ? length - done : kBlockSize - within;
    if (n > size - at) n = size - at;
    // The index may be one past the last remap or point at another block, since it is also the
    // place where write_locked inserts; hence both tests.
    size_t r = file->find(logical);
    uint64_t source = r < file->remaps.size() && file->remaps[r].logical == logical
                          ? file->remaps[r].new_block
                          : map_block(inode, logical);
    if (source == 0) {
      // A hole inside the size reads as zeros, as on every other file system.
      for (uint64_t i = 0; i < n; ++i) out[done + i] = 0;
    } else if (int32_t s = load_block(*v, source, block); s != 0) {
      error = s;
      break;
    } else {
      copy_bytes(out + done, block + within, n);
    }
    done += n;
  }
  return done > 0 || error == 0 ? static_cast<int64_t>(done) : error;
}

// Each round picks a target block, builds its full contents in memory, writes them out and only
// then moves the pending size. As in read_locked, a failure after some progress returns the short
// count.
int64_t DiskFileObject::write_locked(const uint8_t* in, uint64_t length, uint64_t* start, bool append) {
  // A write that comes after the close (a call that raced it) would take
  // blocks that nothing publishes or gives back.
  if (closed_.load()) return -fd::kEBADF;
  uint64_t done = 0;
  int32_t error = 0;
  uint8_t block[kBlockSize];
  while (done < length) {
    DiskFsGuard guard(fs_, DiskFsLocation::Write);
    Volume* v = guard.volume();
    OpenFile* file = v != nullptr ? v->open_file(inode_) : nullptr;
    Inode inode;
    // A failed volume refuses writes here, while read_locked does not ask.
    if (file == nullptr || v->failed() || !read_inode(*v, inode_, &inode)) {
      error = -fd::kEIO;
      break;
    }
    uint64_t size = file->size_over(inode.size);
    // Taken in the first round only, because size grows along with done. Appending 5000 bytes to a
    // 100-byte file writes 3996 first and makes the size 4096; taking the start again would add
    // those 3996 twice.
    if (append && done == 0) *start = size;
    uint64_t at = *start + done;
    if (at / kBlockSize >= UINT32_MAX) {
      error = -fd::kEFBIG;
      break;
    }
    auto logical = static_cast<uint32_t>(at / kBlockSize);
    uint64_t within = at % kBlockSize;
    uint64_t n = length - done < kBlockSize - within ? length - done : kBlockSize - within;
    size_t r = file->find(logical);
    uint64_t target = 0, source = 0;
    if (r < file->remaps.size() && file->remaps[r].logical == logical) {
      // An earlier unpublished write already moved this block, so it is overwritten in place: the
      // inode does not name it yet. It is also the source, so a partial write keeps the earlier
      // bytes.
      target = source = file->remaps[r].new_block;
    } else {
      uint64_t old = map_block(inode, logical);
      // The new block is sought near the one it replaces, else after the last extent, else at the
      // allocator's hint.
      uint64_t goal = old != 0 ? old : after_last_extent(inode);
      target = v->alloc_blocks(goal != kNoBlock ? goal : v->blocks().hint(), 1);
      if (target == kNoBlock) {
        error = -fd::kENOSPC;
        break;
      }
      if (!file->remaps.insert(r, Remap{logical, old, target})) {
        // Without its remap nothing would name the block, so it goes back at once.
        v->blocks().give_back(target);
        error = -fd::kENOMEM;
        break;
      }
      v->blocks().reserve(target);
      source = old;
    }
    // Zeros surround a partial write where there is no old block. Ten bytes at offset 100 of a
    // hole leave the other 4086 bytes zero. A write of the whole block needs no load.
    for (uint32_t i = 0; i < kBlockSize; ++i) block[i] = 0;
    if (n < kBlockSize && source != 0) {
      if (int32_t s = load_block(*v, source, block); s != 0) {
        error = s;
        break;
      }
    }
    copy_bytes(block + within, in + done, n);
    v->checksums().set(target, crc32(block, kBlockSize));
    if (int32_t s = v->disk().write(target, 1, block); s != 0) {
      error = s;
      break;
    }
    (void)v->data_cache().put_clean(v->disk(), target, block);
    done += n;
    // The size only grows here: rewriting bytes inside the file leaves it alone.
    if (at + n > size) {
      file->has_pending_size = true;
      file->pending_size = at + n;
    }
  }
  return done > 0 || error == 0 ? static_cast<int64_t>(done) : error;
}

int64_t DiskFileObject::read(void* buffer, uint64_t length) {
  FileGuard hold(fs_, inode_);
  int64_t got = read_locked(static_cast<uint8_t*>(buffer), length, position_);
  if (got > 0) position_ += static_cast<uint64_t>(got);
  return got;
}

int64_t DiskFileObject::read_at(void* buffer, uint64_t length, uint64_t offset) {
  FileGuard hold(fs_, inode_);
  return read_locked(static_cast<uint8_t*>(buffer), length, offset);
}

int64_t DiskFileObject::write(const void* buffer, uint64_t length) {
  FileGuard hold(fs_, inode_);
  if (length == 0) return 0;
  uint64_t start = position_;
  int64_t wrote = write_locked(static_cast<const uint8_t*>(buffer), length, &start,
                               (status_flags() & fd::kO_APPEND) != 0);
  // Set from start, not added to the old position, since append may have moved start. With
  // position 0 and a 300-byte file, appending 50 bytes leaves 350.
  if (wrote > 0) position_ = start + static_cast<uint64_t>(wrote);
  return wrote;
}

int64_t DiskFileObject::write_at(const void* buffer, uint64_t length, uint64_t offset) {
  FileGuard hold(fs_, inode_);
  if (length == 0) return 0;
  // The offset counts even with O_APPEND set, and position_ is not touched.
  return write_locked(static_cast<const uint8_t*>(buffer), length, &offset, false);
}

int64_t DiskFileObject::lseek(int64_t offset, int32_t whence) {
  FileGuard hold(fs_, inode_);
  int64_t base = 0;
  if (whence == 1) {
    base = static_cast<int64_t>(position_);
  } else if (whence == 2) {
    // Seeking from the end needs the volume, because the size may include writes not yet
    // published.
    DiskFsGuard guard(fs_, DiskFsLocation::Lseek);
    Volume* v = guard.volume();
    OpenFile* file = v != nullptr ? v->open_file(inode_) : nullptr;
    Inode inode;
    if (file == nullptr || !read_inode(*v, inode_, &inode)) return -fd::kEIO;
    base = static_cast<int64_t>(file->size_over(inode.size));
  } else if (whence != 0) {
    return -fd::kEINVAL;
  }
  int64_t next = 0;
  // A refused seek leaves the position as it was. Going past the end is allowed; a later write
  // there leaves a hole.
  if (__builtin_add_overflow(base, offset, &next) || next < 0) return -fd::kEINVAL;
  position_ = static_cast<uint64_t>(next);
  return next;
}

int32_t DiskFileObject::fstat(fd::StatRecord* record) {
  FileGuard hold(fs_, inode_);
  DiskFsGuard guard(fs_, DiskFsLocation::Fstat);
  Volume* v = guard.volume();
  OpenFile* file = v != nullptr ? v->open_file(inode_) : nullptr;
  Inode inode;
  if (file == nullptr || !read_inode(*v, inode_, &inode)) return -fd::kEIO;
  fill_stat(inode_, inode, record);
  // Replaces the inode's size with the one that pending writes have reached.
  record->size = static_cast<int64_t>(file->size_over(inode.size));
  return 0;
}

int32_t DiskFileObject::fsync() {
  FileGuard hold(fs_, inode_);
  DiskFsGuard guard(fs_, DiskFsLocation::Fsync);
  if (guard.volume() == nullptr) return -fd::kEIO;
  return publish_writes(*guard.volume(), inode_);
}

int32_t DiskFileObject::close() {
  // The exchange lets one call through, so the destructor after an explicit close does not drop
  // the opener twice. It comes before the file's lock, so a write still waiting for that lock
  // finds the flag set.
  if (closed_.exchange(true)) return 0;
  FileGuard hold(fs_, inode_);
  DiskFsGuard guard(fs_, DiskFsLocation::Close);
  Volume* v = guard.volume();
  if (v == nullptr) return 0;
  uint32_t remaining = v->drop_opener(inode_);
  Inode inode;
  // With two opens of an unlinked file, the first close sees remaining 1 and goes on below; the
  // second sees 0 and releases the inode.
  if (remaining == 0 && read_inode(*v, inode_, &inode) && inode.link_count == 0) {
    // The last close of a file unlinked while open.
    v->discard_writes(inode_, 0);
    release_inode(*v, inode_);
    return v->sync();
  }
  int32_t status = 0;
  if (OpenFile* file = v->open_file(inode_); file != nullptr && file->written()) {
    // Published and committed like fsync, what any open wrote: the blocks
    // close releases stay taken until that commit, and the inode never
    // reaches the disk ahead of its data. What cannot be published stays
    // for the other opens to try again.
    status = publish_writes(*v, inode_);
  }
  // After the last close no open is left to retry, so whatever publishing could not place is
  // dropped; status still reports the failure.
  if (remaining == 0) v->discard_writes(inode_, 0);
  return status;
}

int32_t DiskFileObject::fallocate(int32_t, uint64_t offset, uint64_t length) {
  if (length == 0 || offset + length < offset) return -fd::kEINVAL;
  FileGuard hold(fs_, inode_);
  DiskFsGuard guard(fs_, DiskFsLocation::Fallocate);
  Volume* v = guard.volume();
  if (v == nullptr) return -fd::kEIO;
  // Published first, so that the extents and size read next include the pending writes.
  if (int32_t s = publish_writes(*v, inode_); s != 0) return s;
  Inode inode;
  if (!read_inode(*v, inode_, &inode)) return -fd::kEBADF;
  if ((inode.mode & kModeTypeMask) != kModeRegular) return -fd::kEINVAL;
  // Rounded up: offset 4000 with length 200 ends at 4200 and needs 2 blocks.
  uint64_t needed = (offset + length + kBlockSize - 1) / kBlockSize;
  if (needed > UINT32_MAX) return -fd::kEFBIG;
  uint64_t mapped = mapped_blocks(inode);
  // The clamp keeps a damaged count from indexing past the extents array.
  uint32_t count = inode.extent_count < kMaxExtents ? inode.extent_count : kMaxExtents;
  // One past the last extent's final logical block: logical 4 with count 3 gives 7, so needed 10
  // asks for 3 more.
  uint64_t end_logical =
      count > 0 ? static_cast<uint64_t>(inode.extents[count - 1].logical) + inode.extents[count - 1].count
                : 0;
  // Blocks and size already there: nothing changes, the time included.
  if (needed <= end_logical && offset + length <= inode.size) return 0;
  uint64_t run = kNoBlock, extra = 0;
  // The run goes back whole when the inode cannot take it; nothing else
  // would ever free it.
  auto give_back = [&] {
    // With extra still 0 the loop does nothing, so the call after a failed write_inode also suits
    // a change of size alone.
    for (uint64_t b = run; b < run + extra; ++b) v->blocks().give_back(b);
  };
  if (needed > end_logical) {
    extra = needed - end_logical;
    uint64_t goal = after_last_extent(inode);
    // The blocks must form one run. The first try starts right behind the last extent, where the
    // run can join it; the second searches from block 0.
    run = v->alloc_blocks(goal != kNoBlock ? goal : 0, extra);
    if (run == kNoBlock && goal != kNoBlock) run = v->alloc_blocks(0, extra);
    if (run == kNoBlock) return -fd::kENOSPC;
    Extent* last = count > 0 ? &inode.extents[count - 1] : nullptr;
    // A last extent at physical 500 with count 8 absorbs a run starting at 508 and uses no further
    // extent slot.
    if (last != nullptr && static_cast<uint64_t>(last->physical) + last->count == run) {
      last->count += static_cast<uint32_t>(extra);
    } else if (count < kMaxExtents) {
      inode.extents[count] = {static_cast<uint32_t>(end_logical), static_cast<uint32_t>(run),
                              static_cast<uint32_t>(extra)};
      inode.extent_count = count + 1;
    } else {
      give_back();
      return -fd::kENOSPC;
    }
    // Preallocated blocks read as zeros, not as whatever a deleted file left.
    uint8_t zeros[kBlockSize] = {};
    for (uint64_t b = run; b < run + extra; ++b) {
      if (int32_t s = v->disk().write(b, 1, zeros); s != 0) {
        give_back();
        return s;
      }
    }
    // mapped was counted before the extents grew, so the run is not counted twice.
    inode.block_count = mapped + extra;
  }
  if (offset + length > inode.size) inode.size = offset + length;
  inode.time = v->now();
  if (int32_t s = write_inode(*v, inode_, inode); s != 0) {
    give_back();
    return s;
  }
  return v->commit_inode(inode_);
}

int32_t DiskFileObject::ftruncate(uint64_t length) {
  FileGuard hold(fs_, inode_);
  DiskFsGuard guard(fs_, DiskFsLocation::Ftruncate);
  Volume* v = guard.volume();
  OpenFile* file = v != nullptr ? v->open_file(inode_) : nullptr;
  if (file == nullptr) return -fd::kEIO;
  Inode inode;
  if (!read_inode(*v, inode_, &inode)) return -fd::kEBADF;
  if ((inode.mode & kModeTypeMask) != kModeRegular) return -fd::kEINVAL;
  // Compared with the pending size: inode size 4096, writes up to 9000 and length 5000 make this a
  // cut, though the inode alone would suggest growth.
  if (length < file->size_over(inode.size)) {
    if (int32_t s = shorten_file(*v, inode_, &inode, length); s != 0) return s;
  } else {
    // Nothing is cut: what the opens wrote is published, then the size set.
    if (int32_t s = publish_writes(*v, inode_); s != 0) return s;
    if (!read_inode(*v, inode_, &inode)) return -fd::kEBADF;
    if (length == inode.size) return 0;
  }
  // Growing sets only the size; no blocks are taken, and the added range reads as zeros.
  inode.size = length;
  inode.time = v->now();
  if (int32_t s = write_inode(*v, inode_, inode); s != 0) return s;
  return v->commit_inode(inode_);
}

int32_t DiskFileObject::set_permissions(uint32_t mode) {
  FileGuard hold(fs_, inode_);
  DiskFsGuard guard(fs_, DiskFsLocation::SetPermissions);
  Volume* v = guard.volume();
  if (v == nullptr) return -fd::kEIO;
  Inode inode;
  if (!read_inode(*v, inode_, &inode)) return -fd::kEBADF;
  // Only the low 12 bits come from the caller; the file type stays.
  inode.mode = (inode.mode & kModeTypeMask) | (mode & 0xFFF);
  inode.time = v->now();
  if (int32_t s = write_inode(*v, inode_, inode); s != 0) return s;
  return v->commit_inode(inode_);
}

int32_t DiskFileObject::set_times(int64_t seconds, uint32_t nanoseconds) {
  FileGuard hold(fs_, inode_);
  DiskFsGuard guard(fs_, DiskFsLocation::SetTimes);
  Volume* v = guard.volume();
  if (v == nullptr) return -fd::kEIO;
  Inode inode;
  if (!read_inode(*v, inode_, &inode)) return -fd::kEBADF;
  // Stored in milliseconds: 2 s and 500,000,000 ns become 2500. Times before the epoch become 0.
  inode.time = seconds < 0 ? 0 : static_cast<uint64_t>(seconds) * 1000 + nanoseconds / 1'000'000;
  if (int32_t s = write_inode(*v, inode_, inode); s != 0) return s;
  return v->commit_inode(inode_);
}

}  // namespace kernel::fs::disk
