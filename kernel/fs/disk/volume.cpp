/*
 * Brings a disk volume up, commits its changes and takes it down again. attach mounts from the
 * primary superblock, else from the backup, and formats if neither is valid. Mounting replays the
 * journal if needed, then loads the bitmaps and checksums into memory, where later changes are
 * made first. commit_metadata is the way back to the disk: file data goes straight home, then one
 * journal transaction carries cached metadata, bitmaps and checksums. An error after state has
 * been taken sets failed_, and further syncs and commits are refused. unmount commits what is left
 * and marks both superblocks clean.
 */
#include "kernel/fs/disk/volume.h"

#include <new>

#include "kernel/fd/records.h"
#include "kernel/fs/disk/inode.h"
#include "kernel/fs/disk/inodes.h"
#include "kernel/fs/disk/messages.h"

namespace kernel::fs::disk {
namespace {

// Inode block numbers are 32-bit: a larger disk uses its first 2^32 - 1
// blocks.
constexpr uint64_t kLargestDisk = 0xFFFF'FFFF;

// Zero blocks for the format's regions, written in pieces.
constexpr uint64_t kZeroPiece = 64;

// Writes count blocks in pieces of 64, the last one shorter: 130 blocks go out as 64, 64 and 2.
// The first error ends the loop and is returned, and a count of 0 writes nothing.
int32_t write_zeros(Disk& disk, uint64_t first, uint64_t count) {
  // 64 blocks are 256 KiB, so the buffer comes from the heap. The trailing parentheses are what
  // zero it.
  auto* zeros = new (std::nothrow) uint8_t[kZeroPiece * kBlockSize]();
  if (zeros == nullptr) return -fd::kENOMEM;
  int32_t status = 0;
  for (uint64_t at = first; status == 0 && at < first + count; at += kZeroPiece) {
    uint64_t n = first + count - at < kZeroPiece ? first + count - at : kZeroPiece;
    status = disk.write(at, n, zeros);
  }
  delete[] zeros;
  return status;
}

// Inodes that neither a name nor an opener holds: files unlinked while
// open when the machine stopped (their last close never came). Released
// with their blocks and committed; nothing else would ever free them.
int32_t release_unlinked(Volume& v, uint32_t* released) {
  // Starts behind the root, which is never a candidate. The caller sets the counter to 0
  // beforehand, because it is only added to here.
  for (uint32_t n = kRootInode + 1; n < kInodeCount; ++n) {
    Inode inode;
    // An inode that cannot be read, or whose mode is 0, is passed over and not released: a link
    // count of 0 counts only in an inode that was read and is in use.
    if (!v.inodes().in_use(n) || !read_inode(v, n, &inode) || inode.mode == 0 || inode.link_count != 0)
      continue;
    release_inode(v, n);
    ++*released;
  }
  return *released > 0 ? v.sync() : 0;
}

// Does not flush, so a caller that depends on the order of writes has to do it. If the primary
// fails, the backup is not touched and keeps its earlier contents.
int32_t write_superblocks(Disk& disk, const Superblock& superblock, bool backup_too) {
  uint8_t block[kBlockSize] = {};
  superblock.encode(block);
  if (int32_t s = disk.write(kSuperblockBlock, 1, block); s != 0) return s;
  return backup_too ? disk.write(kBackupSuperblockBlock, 1, block) : 0;
}

}  // namespace

// A false result means out of memory to both callers. It has to succeed before the bitmap or the
// checksum table is used.
bool Volume::init_structures(uint64_t total_blocks, uint64_t checksum_start) {
  return blocks_.init(total_blocks) && checksums_.init(total_blocks, checksum_start);
}

// Hands the status back so that callers can return it in one step. Once the flag is set,
// commit_metadata and sync answer EIO, so memory that no longer matches the disk is not committed
// on top of it.
int32_t Volume::fail(int32_t status) {
  failed_ = true;
  return status;
}

// A copy that cannot be read counts as a bad one. Once a valid copy is found the choice is final:
// if mount refuses it, the result is null and no format follows. The volume returned comes from
// new and belongs to the caller.
Volume* Volume::attach(BlockDevice* device, uint64_t now_ms) {
  uint8_t block[kBlockSize];
  Disk disk(device);
  if (disk.read(kSuperblockBlock, 1, block) == 0 && superblock_valid(block))
    return mount(device, Superblock::decode(block), false);
  if (disk.read(kBackupSuperblockBlock, 1, block) == 0 && superblock_valid(block)) {
    say("DorvaniFS: primary superblock bad, using backup");
    // The last argument forces a journal replay. The backup's own dirty field may say clean while
    // the disk was in use.
    return mount(device, Superblock::decode(block), true);
  }
  say("DorvaniFS: no valid superblock, formatting");
  return format(device, now_ms);
}

Volume* Volume::format(BlockDevice* device, uint64_t now_ms) {
  uint64_t total = device->block_count() < kLargestDisk ? device->block_count() : kLargestDisk;
  Layout layout = layout_for(total);
  // data_start is the number of the first data block, so the disk needs at least one block more
  // than that: 551 blocks are refused, 552 are accepted.
  if (total <= layout.data_start) {
    say("DorvaniFS: disk too small ({} blocks, at least {} needed), not formatted", total,
        layout_for(total > 0 ? total : 1).data_start + 1);
    return nullptr;
  }
  auto* v = new (std::nothrow) Volume(device);
  if (v == nullptr || !v->init_structures(total, layout.checksum_start)) {
    say("DorvaniFS: out of memory, not formatted");
    delete v;
    return nullptr;
  }
  v->layout_ = layout;
  Superblock sb = Superblock::for_layout(layout);
  // A MB is 256 blocks of 4096 bytes, so 32768 blocks are reported as 128 MB.
  say("DorvaniFS: formatting {} blocks ({} MB), {} data blocks", total, total / 256,
      total - layout.data_start);

  // The superblocks go last, after everything they describe is flushed: a
  // stop in the middle leaves no valid superblock and the next boot formats
  // again, instead of mounting half a file system.
  Disk& disk = v->disk_;
  int32_t status = v->journal_.write_superblock(disk);
  // Clears whatever the ring held before, so a replay cannot find an old transaction and write it
  // over the new file system.
  if (status == 0) status = write_zeros(disk, kRingStart, kRingBlocks);
  // The regions before the data are marked used first, so the bitmap written below already keeps
  // them from being handed out.
  for (uint64_t b = 0; b < layout.data_start; ++b) v->blocks_.mark(b);
  BlockBitmap& bits = v->blocks_;
  for (uint32_t i = 0; status == 0 && i < layout.bitmap_blocks; ++i) {
    uint8_t piece[kBlockSize] = {};
    size_t from = static_cast<size_t>(i) * kBlockSize;
    // The bitmap may end inside its last block. The copy stops there and the rest of the piece
    // stays zero.
    for (size_t k = 0; k < kBlockSize && from + k < bits.byte_count(); ++k) piece[k] = bits.bytes()[from + k];
    status = disk.write(kBlockBitmapStart + i, 1, piece);
  }
  JournalTx scratch;  // the format's bitmap flags are on the disk already
  // Collecting is done for its side effect of taking the dirty flags. Otherwise the first commit
  // would journal all the bitmap blocks just written.
  if (!bits.collect_dirty(&scratch)) status = -fd::kENOMEM;
  scratch.entries.clear();

  // Inode 0 is marked before the alloc, so that the first inode handed out is 1, the root.
  v->inodes_.mark(0);
  uint32_t root = v->inodes_.alloc();
  if (root != kRootInode) status = -fd::kEIO;  // a fresh bitmap gives inode 1
  Inode inode;
  inode.mode = kRootMode;
  inode.link_count = 2;
  inode.time = now_ms;
  {
    uint8_t table[kBlockSize] = {};
    // The root shares the first table block with inode 0, whose slot stays zero. The clearing of
    // the table therefore starts one block later, or it would wipe the root.
    inode.encode(table + inode_offset(kRootInode));
    if (status == 0) status = disk.write(layout.inode_table_start, 1, table);
  }
  if (status == 0) status = write_zeros(disk, layout.inode_table_start + 1, kInodeTableBlocks - 1);
  // A checksum entry of 0 checks nothing. Leftovers from an earlier use of the disk would instead
  // make reads of new blocks fail.
  if (status == 0) status = write_zeros(disk, layout.checksum_start, layout.checksum_blocks);
  if (status == 0) {
    uint8_t block[kBlockSize] = {};
    for (uint32_t i = 0; i < kInodeBitmapBytes; ++i) block[i] = v->inodes_.bytes()[i];
    status = disk.write(layout.inode_bitmap_block, 1, block);
  }
  if (status == 0) status = disk.flush();
  sb.free_blocks = bits.free_blocks();
  sb.free_inodes = v->inodes_.free_inodes();
  if (status == 0) status = write_superblocks(disk, sb, true);
  if (status == 0) status = disk.flush();
  // In use from here on, as after a mount: a stop before the clean unmount
  // replays the journal, or the last commit's home writes could be lost.
  Superblock in_use = sb;
  // Only the primary gets the in-use mark; the backup keeps saying clean. That is why mounting
  // from the backup replays the journal in any case.
  in_use.dirty = 1;
  if (status == 0) status = write_superblocks(disk, in_use, false);
  if (status == 0) status = disk.flush();
  if (status != 0) {
    say("DorvaniFS: format failed ({}), not mounted", status);
    delete v;
    return nullptr;
  }
  say("DorvaniFS: format complete");
  v->superblock_ = in_use;
  v->journal_.next_seq = 1;
  v->journal_.head = 0;
  v->inodes_.set_hint(kRootInode + 1);
  return v;
}

Volume* Volume::mount(BlockDevice* device, const Superblock& superblock, bool from_backup) {
  // The recorded size counts from here on, not the device's. The layout depends on the total, so a
  // disk that has grown must still be read with the old one.
  if (!superblock.fits(device->block_count())) {
    say("DorvaniFS: superblock does not fit the disk ({} blocks recorded, {} present), not mounted",
        superblock.total_blocks, device->block_count());
    return nullptr;
  }
  uint64_t total = superblock.total_blocks;
  Layout layout = layout_for(total);
  say("DorvaniFS: mounting {} blocks ({} MB)", total, total / 256);
  auto* v = new (std::nothrow) Volume(device);
  if (v == nullptr || !v->init_structures(total, layout.checksum_start)) {
    say("DorvaniFS: out of memory, not mounted");
    delete v;
    return nullptr;
  }
  v->layout_ = layout;
  v->superblock_ = superblock;
  Disk& disk = v->disk_;
  // Has to run before the bitmaps and checksums are read, since the replay may rewrite those very
  // blocks. Home blocks below kBlockBitmapStart are refused, which protects the superblocks and
  // the journal.
  int32_t status = v->journal_.replay(disk, superblock.dirty != 0 || from_backup, kBlockBitmapStart, total);
  if (status != 0) {
    say("DorvaniFS: journal replay failed ({}), not mounted", status);
    delete v;
    return nullptr;
  }
  // A read that fails here would count used blocks as free: refuse instead.
  uint8_t block[kBlockSize];
  uint64_t bad = kNoBlock;
  BlockBitmap& bits = v->blocks_;
  for (uint32_t i = 0; i < layout.bitmap_blocks && bad == kNoBlock; ++i) {
    if (disk.read(kBlockBitmapStart + i, 1, block) != 0) bad = kBlockBitmapStart + i;
    size_t from = static_cast<size_t>(i) * kBlockSize;
    for (size_t k = 0; k < kBlockSize && from + k < bits.byte_count(); ++k) bits.bytes()[from + k] = block[k];
  }
  if (bad == kNoBlock && disk.read(layout.inode_bitmap_block, 1, block) != 0) bad = layout.inode_bitmap_block;
  for (uint32_t i = 0; i < kInodeBitmapBytes; ++i) v->inodes_.bytes()[i] = block[i];
  for (uint32_t i = 0; i < layout.checksum_blocks && bad == kNoBlock; ++i) {
    if (disk.read(layout.checksum_start + i, 1, block) != 0) bad = layout.checksum_start + i;
    v->checksums_.load(i, block);
  }
  if (bad != kNoBlock) {
    say("DorvaniFS: read error at block {} while mounting, not mounted", bad);
    delete v;
    return nullptr;
  }
  // The bytes were filled in directly, past the counters, so the free counts are computed anew
  // before mark adjusts them.
  bits.recount();
  v->inodes_.recount();
  // The regions before the data and inodes 0 and 1 are never handed out,
  // whatever a damaged bitmap says.
  for (uint64_t b = 0; b < layout.data_start; ++b) bits.mark(b);
  v->inodes_.mark(0);
  v->inodes_.mark(kRootInode);
  v->inodes_.set_hint(1);

  // The mark must be durable before the first commit, which release_unlinked below may already
  // make. Otherwise a stop after that commit would look like a clean disk and its journal would
  // not be replayed.
  v->superblock_.dirty = 1;
  status = write_superblocks(disk, v->superblock_, false);
  if (status == 0) status = disk.flush();
  if (status != 0) {
    say("DorvaniFS: cannot mark the disk in use ({}), not mounted", status);
    delete v;
    return nullptr;
  }
  uint32_t released = 0;
  // Needs the loaded bitmaps and the in-use mark, as it frees blocks and commits through the
  // journal like any later change.
  if (status = release_unlinked(*v, &released); status != 0) {
    say("DorvaniFS: cannot release the inodes unlinked while open ({}), not mounted", status);
    delete v;
    return nullptr;
  }
  if (released > 0) say("DorvaniFS: released {} inodes unlinked while open", released);
  say("DorvaniFS: mounted, {} free blocks, {} free inodes", bits.free_blocks(), v->inodes_.free_inodes());
  return v;
}

// Returns the first block of a run of len, or kNoBlock. Leftover checksums in the run are set to
// 0, which checks nothing: a stale one would make the new contents fail verification.
uint64_t Volume::alloc_blocks(uint64_t hint, uint64_t len) {
  uint64_t first = blocks_.alloc(hint, len);
  if (first == kNoBlock) return kNoBlock;
  for (uint64_t b = first; b < first + len; ++b) {
    if (checksums_.get(b) != 0) checksums_.clear(b);
  }
  return first;
}

void Volume::free_block(uint64_t block) {
  // A directory block's cached image, dirty or not, must never be written
  // over what the block holds next.
  cache_.forget(block);
  data_.invalidate(block);
  // The block is only pending after this. commit_metadata releases it once the transaction that
  // frees it is committed, and until then alloc passes it by.
  blocks_.free(block);
  checksums_.clear(block);
}

// Drops the uncommitted remaps of an open file from the given position on and frees the new blocks
// they point to. An inode without an open file has nothing to drop.
void Volume::discard_writes(uint32_t n, uint32_t from) {
  OpenFile* f = open_file(n);
  if (f == nullptr) return;
  size_t keep = f->find(from);
  // The blocks are freed before the entries are popped, as the entries are the only place here
  // that names them.
  for (size_t i = keep; i < f->remaps.size(); ++i) free_block(f->remaps[i].new_block);
  while (f->remaps.size() > keep) (void)f->remaps.pop_back();
  // A partial discard ends here and leaves the pending size alone. Only a discard from 0 clears
  // that as well.
  if (from > 0) return;
  f->has_pending_size = false;
  f->pending_size = 0;
  // Assigning an empty vector, and not just popping the entries, gives the storage back when
  // nobody has the file open.
  if (f->openers == 0) f->remaps = lib::Vector<Remap>();
}

// One bit for each inode: number 10 is bit 2 of byte 1, so 0x04 is set there. Numbers past the
// table are ignored, and inode_dirty answers false for them.
void Volume::mark_inode_dirty(uint32_t n) {
  if (n < kInodeCount) dirty_inodes_[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
}

bool Volume::inode_dirty(uint32_t n) const {
  return n < kInodeCount && (dirty_inodes_[n / 8] & (1u << (n % 8))) != 0;
}

int32_t Volume::commit_metadata(const uint32_t* inodes, size_t count) {
  if (failed_) return -fd::kEIO;
  // File data is written before the metadata that refers to it is committed. In the other order a
  // stop in between could leave an inode pointing at blocks whose contents never arrived.
  if (int32_t status = data_.write_back(disk_); status != 0) return fail(status);
  JournalTx tx;
  tx.seq = journal_.next_seq;
  // Up to the clearing of the flags below, running out of memory or a failed inode read returns
  // without fail: the cache and the inode flags are still dirty, so the commit can be tried again.
  if (!cache_.collect_dirty(&tx)) return -fd::kENOMEM;
  for (size_t i = 0; i < count; ++i) {
    if (inodes[i] >= kInodeCount) continue;
    uint64_t home = inode_block(layout_.inode_table_start, inodes[i]);
    const uint8_t* image = cache_.get(disk_, home);
    if (image == nullptr) return -fd::kEIO;
    if (!tx.add(home, image)) return -fd::kENOMEM;
  }
  // A loop of its own, run only after all inode images are in the transaction. Clearing flags in
  // the loop above would lose the changes of earlier inodes if a later one failed.
  for (size_t i = 0; i < count; ++i) {
    if (inodes[i] < kInodeCount)
      dirty_inodes_[inodes[i] / 8] &= static_cast<uint8_t>(~(1u << (inodes[i] % 8)));
  }
  // Without an inode or a cached block there is no transaction. Changes to the bitmaps or
  // checksums alone keep their flags and go out with the next commit that has one.
  if (tx.size() == 0) return 0;
  // From here the flags are taken: a failure leaves memory ahead of the disk.
  uint8_t inode_bitmap[kBlockSize] = {};
  for (uint32_t i = 0; i < kInodeBitmapBytes; ++i) inode_bitmap[i] = inodes_.bytes()[i];
  if (!blocks_.collect_dirty(&tx) || !tx.add(layout_.inode_bitmap_block, inode_bitmap) ||
      !checksums_.collect_dirty(&tx))
    return fail(-fd::kENOMEM);
  if (int32_t status = journal_.commit(disk_, &tx); status != 0) return fail(status);
  // Only a successful commit gets here. The cached images may be dropped from memory from now on,
  // because the journal has them.
  cache_.mark_all_clean();
  // Blocks freed by this transaction become available now. Earlier reuse could overwrite contents
  // that the state on the disk still refers to.
  blocks_.release_pending();
  return 0;
}

int32_t Volume::commit_inode(uint32_t n) {
  if (!inode_dirty(n)) return 0;
  // One inode is named, but commit_metadata collects all dirty cached blocks too, so other pending
  // metadata goes along in the same transaction.
  return commit_metadata(&n, 1);
}

int32_t Volume::commit_dirty() {
  // Room for every inode number, so the list cannot overflow even when all of them are dirty. With
  // none dirty the call below still commits cached blocks that have changed.
  uint32_t list[kInodeCount];
  size_t count = 0;
  for (uint32_t n = 0; n < kInodeCount; ++n) {
    if (inode_dirty(n)) list[count++] = n;
  }
  return commit_metadata(list, count);
}

int32_t Volume::sync() {
  if (failed_) return -fd::kEIO;
  if (int32_t status = data_.write_back(disk_); status != 0) return fail(status);
  return commit_dirty();
}

// Each step runs only if those before it succeeded. After a failure earlier than the superblock
// writes, block 1 still says in use and the next mount replays the journal. The Volume object
// itself is not deleted here.
int32_t Volume::unmount() {
  int32_t status = sync();
  if (status == 0) status = cache_.write_dirty_home(disk_);
  // The last transaction's home writes are durable before the superblocks
  // say that no replay is needed.
  if (status == 0) status = disk_.settle();
  if (status == 0) {
    superblock_.dirty = 0;
    // The free counts are taken after the sync, so they match the bitmaps that its commit put on
    // the disk.
    superblock_.free_blocks = blocks_.free_blocks();
    superblock_.free_inodes = inodes_.free_inodes();
    status = write_superblocks(disk_, superblock_, true);
  }
  if (status == 0) status = disk_.flush();
  if (status != 0) {
    say("DorvaniFS: unmount failed ({}), the journal replays at the next mount", status);
    return fail(status);
  }
  cache_.clear();
  say("DorvaniFS: unmounted cleanly");
  return 0;
}

}  // namespace kernel::fs::disk
