#include "kernel/mm/program_memory.h"

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/tlb.h"
#include "kernel/mm/pages.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::mm {

namespace {
namespace x86 = arch::x86_64;

constexpr int64_t kNoMemory = -12;    // ENOMEM
constexpr int64_t kBadAddress = -14;  // EFAULT

constexpr uint64_t kPresent = 1;
constexpr uint64_t kWritable = 2;
constexpr uint64_t kNoExecute = uint64_t{1} << 63;
// A page kept while its range allows no access: not present, its frame
// still in the entry (bit 9 is free for software).
constexpr uint64_t kKept = uint64_t{1} << 9;
constexpr uint64_t kFrameMask = 0x000FFFFFFFFFF000;

// Taken with interrupts masked: the page-fault handler takes it too, and a
// task preempted while holding it must not be waited for by a fault on its
// own core.
sync::SpinLock lock;
MappingTable table(kProgramMemoryBase, kProgramMemoryLimit);

uint64_t* table_at(uint64_t entry) { return reinterpret_cast<uint64_t*>(entry & kFrameMask); }

uint64_t zeroed_page(PageCache* cache) {
  uint64_t page = page_allocator().alloc_page(cache);
  if (page != 0) {
    auto* words = reinterpret_cast<uint64_t*>(page);
    for (uint64_t i = 0; i < kPageSize / 8; ++i) words[i] = 0;
  }
  return page;
}

// The last-level entry of address; null when a table on the way is missing
// and create is false (then *missing, when given, is the size of the range
// that entry would have covered), or when no page can be had for a table.
// Tables of this area are never freed: a later reservation reuses them.
uint64_t* entry_of(uint64_t address, bool create, PageCache* cache, uint64_t* missing = nullptr) {
  uint64_t* entry = &table_at(x86::read_cr3())[(address >> 39) & 511];
  for (uint32_t shift = 39; shift > 12; shift -= 9) {
    if ((*entry & kPresent) == 0) {
      if (!create) {
        if (missing != nullptr) *missing = uint64_t{1} << shift;
        return nullptr;
      }
      uint64_t page = zeroed_page(cache);
      if (page == 0) return nullptr;
      *entry = page | kPresent | kWritable;
    }
    entry = &table_at(*entry)[(address >> (shift - 9)) & 511];
  }
  return entry;
}

// The first address after a that the missing table of span does not cover.
uint64_t after_missing(uint64_t a, uint64_t span) { return (a / span + 1) * span; }

uint64_t leaf_flags(uint32_t prot) {
  uint64_t flags = kPresent;
  if ((prot & kProtWrite) != 0) flags |= kWritable;
  if ((prot & kProtExec) == 0) flags |= kNoExecute;
  return flags;
}

uint64_t page_floor(uint64_t a) { return a & ~(kPageSize - 1); }
uint64_t page_ceil(uint64_t a) { return (a + kPageSize - 1) & ~(kPageSize - 1); }

bool in_area(uint64_t start, uint64_t bytes) {
  return start >= kProgramMemoryBase && start < kProgramMemoryLimit && bytes <= kProgramMemoryLimit - start;
}

// Frames taken out of the tables, freed once no processor can reach them
// through a stale TLB entry.
class Frames {
 public:
  static constexpr uint32_t kBatch = 256;
  [[nodiscard]] bool full() const { return count_ == kBatch; }
  void add(uint64_t frame) { frames_[count_++] = frame; }
  // Flushes every TLB, then frees the frames.
  void free_all() {
    if (count_ == 0) return;
    x86::flush_tlbs();
    for (uint32_t i = 0; i < count_; ++i) free_pages(frames_[i], 1);
    count_ = 0;
  }

 private:
  uint64_t frames_[kBatch];
  uint32_t count_ = 0;
};

// Clears the entries of [start, end) into frames, lock held; stops early
// when frames is full and returns where it stopped.
uint64_t clear_entries(uint64_t start, uint64_t end, Frames& frames) {
  uint64_t a = start;
  while (a < end && !frames.full()) {
    uint64_t missing = 0;
    uint64_t* entry = entry_of(a, false, nullptr, &missing);
    if (entry == nullptr) {
      a = after_missing(a, missing);
      continue;
    }
    if ((*entry & (kPresent | kKept)) != 0) frames.add(*entry & kFrameMask);
    *entry = 0;
    a += kPageSize;
  }
  return a < end ? a : end;
}

// Drops the pages of [start, end), lock not held: in batches, each cleared
// under the lock and freed after the shootdown outside it.
void drop_pages(uint64_t start, uint64_t end) {
  Frames frames;
  while (start < end) {
    {
      sync::IrqSpinGuard guard(lock);
      start = clear_entries(start, end, frames);
    }
    frames.free_all();
  }
}

// Rewrites the entries of touched pages of [start, end) for prot, lock
// held. True when rights were taken away (other TLBs must forget them).
bool apply_prot(uint64_t start, uint64_t end, uint32_t prot) {
  bool reduced = false;
  for (uint64_t a = start; a < end;) {
    uint64_t missing = 0;
    uint64_t* entry = entry_of(a, false, nullptr, &missing);
    if (entry == nullptr) {
      a = after_missing(a, missing);
      continue;
    }
    uint64_t e = *entry;
    if ((e & (kPresent | kKept)) != 0) {
      uint64_t frame = e & kFrameMask;
      uint64_t updated =
          (prot & (kProtRead | kProtWrite | kProtExec)) == 0 ? frame | kKept : frame | leaf_flags(prot);
      bool had_write = (e & (kPresent | kWritable)) == (kPresent | kWritable);
      bool had_exec = (e & kPresent) != 0 && (e & kNoExecute) == 0;
      if ((had_write && (updated & kWritable) == 0) || (had_exec && (updated & kNoExecute) != 0) ||
          ((e & kPresent) != 0 && (updated & kPresent) == 0))
        reduced = true;
      *entry = updated;
    }
    a += kPageSize;
  }
  return reduced;
}
}  // namespace

bool program_memory_reserved(uint64_t address, uint64_t bytes) {
  uint64_t start = page_floor(address), end = page_ceil(address + bytes);
  if (!in_area(start, end - start)) return false;
  sync::IrqSpinGuard guard(lock);
  return table.covers(start, end);
}

int64_t reserve_program_memory(uint64_t bytes, uint32_t prot) {
  bytes = page_ceil(bytes);
  if (bytes == 0) return kNoMemory;
  sync::IrqSpinGuard guard(lock);
  uint64_t start = table.find_free(bytes);
  if (start == 0 || !table.add(start, start + bytes, prot)) return kNoMemory;
  return static_cast<int64_t>(start);
}

int64_t release_program_memory(uint64_t address, uint64_t bytes) {
  uint64_t start = page_floor(address), end = page_ceil(address + bytes);
  if (!in_area(start, end - start)) return 0;
  {
    // Marked first, so that neither a fault nor a new reservation uses the
    // range while its pages go.
    sync::IrqSpinGuard guard(lock);
    if (!table.set_prot(start, end, kProtReleasing)) return kNoMemory;
    // Only the mapped parts were marked; the gaps between them have no pages.
  }
  drop_pages(start, end);
  sync::IrqSpinGuard guard(lock);
  return table.remove(start, end) ? 0 : kNoMemory;
}

int64_t protect_program_memory(uint64_t address, uint64_t bytes, uint32_t prot) {
  uint64_t start = page_floor(address), end = page_ceil(address + bytes);
  if (!in_area(start, end - start)) return kNoMemory;
  bool reduced;
  {
    sync::IrqSpinGuard guard(lock);
    if (!table.covers(start, end)) return kNoMemory;
    if (!table.set_prot(start, end, prot & (kProtRead | kProtWrite | kProtExec))) return kNoMemory;
    reduced = apply_prot(start, end, prot);
  }
  if (reduced) x86::flush_tlbs();
  return 0;
}

int64_t discard_program_memory(uint64_t address, uint64_t bytes, bool prot_change, uint32_t prot) {
  uint64_t start = page_floor(address), end = page_ceil(address + bytes);
  if (!in_area(start, end - start)) return kNoMemory;
  {
    sync::IrqSpinGuard guard(lock);
    if (!table.covers(start, end)) return kNoMemory;
    if (prot_change && !table.set_prot(start, end, prot & (kProtRead | kProtWrite | kProtExec)))
      return kNoMemory;
  }
  // A touch between the batches maps a fresh page that a later batch may
  // drop again: zeros either way, as for a touch after the call.
  drop_pages(start, end);
  return 0;
}

int64_t resize_program_memory(uint64_t address, uint64_t old_bytes, uint64_t new_bytes, bool may_move) {
  uint64_t start = page_floor(address);
  old_bytes = page_ceil(old_bytes);
  new_bytes = page_ceil(new_bytes);
  if (start != address || new_bytes == 0 || !in_area(start, old_bytes)) return kBadAddress;
  {
    sync::IrqSpinGuard guard(lock);
    if (!table.covers(start, start + old_bytes)) return kBadAddress;
  }
  if (new_bytes <= old_bytes) {
    int64_t r = release_program_memory(start + new_bytes, old_bytes - new_bytes);
    return r < 0 ? r : static_cast<int64_t>(start);
  }
  uint32_t prot;
  {
    sync::IrqSpinGuard guard(lock);
    const Mapping* m = table.find(start);
    if (m == nullptr || m->start != start || m->end != start + old_bytes) return kNoMemory;
    prot = m->prot;
    if (table.resize(start, start + old_bytes, start + new_bytes)) return static_cast<int64_t>(start);
  }
  if (!may_move) return kNoMemory;
  int64_t moved = reserve_program_memory(new_bytes, prot);
  if (moved < 0) return moved;
  {
    // The touched pages change their address; the old range keeps no page.
    sync::IrqSpinGuard guard(lock);
    for (uint64_t offset = 0; offset < old_bytes; offset += kPageSize) {
      uint64_t* from = entry_of(start + offset, false, nullptr);
      if (from == nullptr || (*from & (kPresent | kKept)) == 0) continue;
      uint64_t* to = entry_of(static_cast<uint64_t>(moved) + offset, true, nullptr);
      if (to == nullptr) break;  // out of page tables: the rest stays behind and goes below
      *to = *from;
      *from = 0;
    }
  }
  x86::flush_tlbs();
  int64_t r = release_program_memory(start, old_bytes);
  return r < 0 ? r : moved;
}

bool resolve_program_fault(uint64_t address, uint64_t error, PageCache* cache) {
  if (address < kProgramMemoryBase || address >= kProgramMemoryLimit) return false;
  constexpr uint64_t kErrorWrite = 2, kErrorFetch = 16;
  sync::IrqSpinGuard guard(lock);
  const Mapping* m = table.find(address);
  if (m == nullptr) return false;
  uint32_t prot = m->prot;
  if ((prot & (kProtRead | kProtWrite | kProtExec)) == 0 || prot == kProtReleasing) return false;
  if ((error & kErrorWrite) != 0 && (prot & kProtWrite) == 0) return false;
  if ((error & kErrorFetch) != 0 && (prot & kProtExec) == 0) return false;
  uint64_t page = page_floor(address);
  uint64_t* entry = entry_of(page, true, cache);
  if (entry == nullptr) return false;
  uint64_t e = *entry;
  if ((e & kPresent) != 0) {
    // Mapped meanwhile by another processor, or rights raised after this
    // processor cached the entry: the access is allowed now.
    x86::invlpg(page);
    return true;
  }
  uint64_t frame = (e & kKept) != 0 ? e & kFrameMask : zeroed_page(cache);
  if (frame == 0) return false;
  *entry = frame | leaf_flags(prot);
  return true;
}

bool in_guard_page(uint64_t address) {
  if (address < kProgramMemoryBase || address >= kProgramMemoryLimit) return false;
  if (!lock.try_lock()) return false;  // the report must not wait
  const Mapping* m = table.find(address);
  bool guard = m != nullptr && m->prot == 0;
  lock.unlock();
  return guard;
}

}  // namespace kernel::mm
