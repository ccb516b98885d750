/*
 * Two caches of disk blocks. BlockCache keeps its entries sorted by block number and holds dirty
 * ones until they are marked clean, written home or forgotten; collect_dirty hands them to a
 * journal transaction. DataCache has a fixed table in which a block can sit in just one slot, and
 * it writes its dirty slots back in runs of consecutive blocks.
 */
#include "kernel/fs/disk/cache.h"

#include "kernel/fd/records.h"
#include "kernel/fs/disk/sort.h"

namespace kernel::fs::disk {

size_t BlockCache::lower_bound(uint64_t block) const {
  return disk::lower_bound(entries_.data(), entries_.size(), block, [](const Entry& e) { return e.block; });
}

bool BlockCache::contains(uint64_t block) const {
  size_t at = lower_bound(block);
  return at < entries_.size() && entries_[at].block == block;
}

void BlockCache::forget(uint64_t block) {
  size_t at = lower_bound(block);
  if (at < entries_.size() && entries_[at].block == block) entries_.erase(at);
}

size_t BlockCache::dirty_count() const {
  size_t n = 0;
  for (const Entry& e : entries_) n += e.dirty ? 1 : 0;
  return n;
}

// Drops clean entries from the highest block down while above the limit;
// dirty entries stay whatever the count.
void BlockCache::trim() {
  size_t at = entries_.size();
  while (entries_.size() > kSoftLimit && at > 0) {
    // Going downwards, an erase shifts only entries that have already been looked at.
    --at;
    if (!entries_[at].dirty) entries_.erase(at);
  }
}

// Null means that memory ran out or the read failed, and nothing is cached then. The pointer is
// good only while the entry stays: a later miss or put may trim a clean entry.
const uint8_t* BlockCache::get(Disk& disk, uint64_t block) {
  size_t at = lower_bound(block);
  if (at < entries_.size() && entries_[at].block == block) return entries_[at].data.data();
  trim();
  Entry entry;
  entry.block = block;
  if (!entry.data.allocate() || disk.read(block, 1, entry.data.data()) != 0) return nullptr;
  // trim may have erased entries below this place, so the index is looked up again. Trimming
  // before the insert also keeps the new clean entry from being dropped at once.
  at = lower_bound(block);
  if (!entries_.insert(at, static_cast<Entry&&>(entry))) return nullptr;
  return entries_[at].data.data();
}

bool BlockCache::put(uint64_t block, const uint8_t* image) {
  size_t at = lower_bound(block);
  if (at < entries_.size() && entries_[at].block == block) {
    if (!entries_[at].data.assign(image)) return false;
    entries_[at].dirty = true;
  } else {
    Entry entry;
    entry.block = block;
    entry.dirty = true;
    if (!entry.data.assign(image) || !entries_.insert(at, static_cast<Entry&&>(entry))) return false;
  }
  trim();
  return true;
}

// Leaves the dirty flags set; mark_all_clean clears them as a separate step.
bool BlockCache::collect_dirty(JournalTx* tx) const {
  for (const Entry& e : entries_) {
    if (e.dirty && !tx->add(e.block, e.data.data())) return false;
  }
  return true;
}

void BlockCache::mark_all_clean() {
  for (Entry& e : entries_) e.dirty = false;
}

// Goes on after a failed write and returns the first error. Entries that failed stay dirty, so a
// later call tries them again.
int32_t BlockCache::write_dirty_home(Disk& disk) {
  int32_t first = 0;
  for (Entry& e : entries_) {
    if (!e.dirty) continue;
    int32_t status = disk.write(e.block, 1, e.data.data());
    if (status != 0 && first == 0) first = status;
    if (status == 0) e.dirty = false;
  }
  return first;
}

bool DataCache::lookup(uint64_t block, uint8_t* out) const {
  if (slots_ == nullptr) return false;
  const Slot& slot = slots_[block % kSlots];
  if (slot.state == kEmpty || slot.block != block) return false;
  for (uint32_t i = 0; i < kBlockSize; ++i) out[i] = slot.data.data()[i];
  return true;
}

int32_t DataCache::put(Disk& disk, uint64_t block, const uint8_t* data, uint8_t state) {
  if (slots_ == nullptr) slots_ = new (std::nothrow) Slot[kSlots];
  if (slots_ == nullptr) return -fd::kENOMEM;
  Slot& slot = slots_[block % kSlots];
  // The slot holds another block's unwritten data, which must reach the disk before it is
  // overwritten. All dirty slots are written, not just this one, so neighbours can share a write.
  if (slot.state == kDirty && slot.block != block) {
    int32_t status = write_back(disk);
    if (status != 0) return status;
  }
  if (!slot.data.assign(data)) return -fd::kENOMEM;
  // Takes the old content out of the count first, so rewriting a dirty block leaves dirty_
  // unchanged.
  if (slot.state == kDirty) --dirty_;
  slot.block = block;
  slot.state = state;
  if (state == kDirty) ++dirty_;
  return 0;
}

// Discards the block's data even when dirty, without writing it.
void DataCache::invalidate(uint64_t block) {
  if (slots_ == nullptr) return;
  Slot& slot = slots_[block % kSlots];
  if (slot.state == kEmpty || slot.block != block) return;
  if (slot.state == kDirty) --dirty_;
  slot.data.reset();
  slot.state = kEmpty;
}

int32_t DataCache::write_back(Disk& disk) {
  // Also covers a table that was never allocated, since dirty_ is still 0 then.
  if (dirty_ == 0) return 0;
  lib::Vector<uint64_t> order;  // block numbers of the dirty slots
  // Room for all dirty slots is reserved up front, which is why the push_back results below can be
  // ignored.
  if (!order.reserve(dirty_)) return -fd::kENOMEM;
  for (size_t i = 0; i < kSlots; ++i) {
    if (slots_[i].state == kDirty) (void)order.push_back(slots_[i].block);
  }
  sort_blocks(order.data(), order.size());
  size_t i = 0;
  while (i < order.size()) {
    // Blocks 7, 8, 9 and 12 become two writes: three blocks at 7 and one at 12.
    size_t run = 1;
    while (i + run < order.size() && order[i + run] == order[i] + run) ++run;
    auto* buffer = new (std::nothrow) uint8_t[run * kBlockSize];
    int32_t status = 0;
    if (buffer != nullptr) {
      for (size_t k = 0; k < run; ++k) {
        const uint8_t* src = slots_[order[i + k] % kSlots].data.data();
        for (uint32_t b = 0; b < kBlockSize; ++b) buffer[k * kBlockSize + b] = src[b];
      }
      status = disk.write(order[i], run, buffer);
      delete[] buffer;
    } else {
      // Without memory for a joined buffer, the run is written block by block straight from the
      // slots.
      for (size_t k = 0; k < run && status == 0; ++k)
        status = disk.write(order[i + k], 1, slots_[order[i + k] % kSlots].data.data());
    }
    // This run and the later ones stay dirty and counted; runs already written are clean, so a
    // retry resumes with the rest.
    if (status != 0) return status;
    for (size_t k = 0; k < run; ++k) slots_[order[i + k] % kSlots].state = kClean;
    dirty_ -= run;
    i += run;
  }
  return 0;
}

}  // namespace kernel::fs::disk
