/*
 * Edits the live page tables that CR3 points to, following table addresses as plain pointers
 * because physical and virtual addresses are equal here. One path changes mappings below 512 GiB,
 * splitting larger pages on its way down; the other fills absent 1 GiB slots for devices. Both
 * change tables under one lock and fill a new table before an entry points to it. The query walks
 * the same tables without the lock.
 */
#include "kernel/mm/paging.h"

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/tlb.h"
#include "kernel/mm/pages.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::mm {

namespace {
constexpr uint64_t kPresent = 1;
constexpr uint64_t kWritable = 2;
constexpr uint64_t kLarge = 0x80;
constexpr uint64_t kNoExecute = uint64_t{1} << 63;
constexpr uint64_t kAddressMask = 0x000FFFFFFFFFF000;
constexpr uint64_t k2M = uint64_t{1} << 21;
constexpr uint64_t k1G = uint64_t{1} << 30;
constexpr uint64_t kLimit = uint64_t{512} << 30;

sync::SpinLock paging_lock;

uint64_t* table(uint64_t entry) { return reinterpret_cast<uint64_t*>(entry & kAddressMask); }

// Returns 0 when no page is left. The clearing matters: a leftover bit 0 in an entry would count
// as a present mapping.
uint64_t new_table() {
  uint64_t page = alloc_page();
  if (page != 0) {
    auto* t = reinterpret_cast<uint64_t*>(page);
    for (int i = 0; i < 512; ++i) t[i] = 0;
  }
  return page;
}

// Any nonzero flags give a present entry. Execute permission is inverted: kMapPresent |
// kMapWritable (3) yields present, writable and no-execute.
uint64_t entry_flags(uint64_t flags) {
  if (flags == 0) return 0;
  uint64_t f = kPresent;
  if (flags & kMapWritable) f |= kWritable;
  if ((flags & kMapExecutable) == 0) f |= kNoExecute;
  return f;
}

}  // namespace

int32_t map_pages(uint64_t address, uint64_t size, uint64_t flags) {
  // One change of the tables and its shootdown at a time. Waiters keep
  // interrupts on, so that they acknowledge the holder's shootdown.
  sync::SpinGuard guard(paging_lock);
  uint64_t* pml4 = table(arch::x86_64::read_cr3());
  uint64_t end = address + size;
  uint64_t leaf = entry_flags(flags);
  int32_t result = 0;
  // Only the start is rounded, yet partly covered pages count whole: address 0x1800 with size
  // 0x1000 touches pages 0x1000 and 0x2000.
  for (uint64_t a = address & ~uint64_t{0xFFF}; a < end;) {
    if (a >= kLimit || (pml4[0] & kPresent) == 0) {
      result = -22;
      break;
    }
    uint64_t& gib = table(pml4[0])[a / k1G];
    if ((gib & kPresent) == 0) {
      result = -22;
      break;
    }
    if (gib & kLarge) {
      uint64_t pd = new_table();
      if (pd == 0) {
        result = -22;
        break;
      }
      uint64_t base = gib & kAddressMask & ~(k1G - 1);
      auto* entries = reinterpret_cast<uint64_t*>(pd);
      for (uint64_t i = 0; i < 512; ++i) entries[i] = (base + i * k2M) | kPresent | kWritable | kLarge;
      gib = pd | kPresent | kWritable;
    }
    uint64_t& mib = table(gib)[(a / k2M) % 512];
    if ((mib & kPresent) == 0) {
      if (flags == 0) {
        // Nothing is mapped in these 2 MiB, so unmapping jumps to the next boundary, from 0x201000
        // to 0x400000.
        a = (a / k2M + 1) * k2M;
        continue;
      }
      uint64_t pt = new_table();
      if (pt == 0) {
        result = -12;
        break;
      }
      mib = pt | kPresent | kWritable;
    } else if (mib & kLarge) {
      if (a % k2M == 0 && a + k2M <= end) {
        mib = flags == 0 ? 0 : (a | leaf | kLarge);
        a += k2M;
        continue;
      }
      uint64_t pt = new_table();
      if (pt == 0) {
        result = -12;
        break;
      }
      uint64_t base = mib & kAddressMask & ~(k2M - 1);
      // The small entries start with the large page's rights, so neighbours outside the range keep
      // theirs. kLarge is left out because bit 7 has another meaning at this level.
      uint64_t inherited = mib & (kPresent | kWritable | kNoExecute);
      auto* entries = reinterpret_cast<uint64_t*>(pt);
      for (uint64_t i = 0; i < 512; ++i) entries[i] = (base + i * 4096) | inherited;
      mib = pt | kPresent | kWritable | (mib & kNoExecute);
    }
    uint64_t& page = table(mib)[(a / 4096) % 512];
    if (flags == 0) {
      if (page & kPresent) page = 0;
    } else {
      page = a | leaf;
    }
    a += 4096;
  }
  // Reached after a break too, since pages changed before the failure stay changed.
  arch::x86_64::flush_tlbs();
  return result;
}

int32_t map_device_memory(uint64_t address, uint64_t size, void (*report)(const DeviceSlot& slot)) {
  // Between the boot's map and the program's area (64 TiB up).
  constexpr uint64_t kDeviceLimit = uint64_t{1} << 46;
  if (size == 0 || address >= kDeviceLimit || size > kDeviceLimit - address) return kNotDeviceRange;
  sync::SpinGuard guard(paging_lock);
  uint64_t* pml4 = table(arch::x86_64::read_cr3());
  // Subtracting one keeps a range that ends on a boundary out of the next slot: 1 GiB at 512 GiB
  // gives slot 512 alone, PML4 index 1, PDPT index 0.
  for (uint64_t slot = address / k1G; slot <= (address + size - 1) / k1G; ++slot) {
    auto pml4_index = static_cast<uint32_t>(slot >> 9), pdpt_index = static_cast<uint32_t>(slot & 511);
    bool new_pdpt = false;
    if ((pml4[pml4_index] & kPresent) == 0) {
      uint64_t page = new_table();
      if (page == 0) return kNoPageForPdpt;
      pml4[pml4_index] = page | kPresent | kWritable;
      new_pdpt = true;
    }
    uint64_t& gib = table(pml4[pml4_index])[pdpt_index];
    if ((gib & kPresent) != 0) continue;
    uint64_t pd = new_table();
    if (pd == 0) return kNoPageForDirectory;
    auto* entries = reinterpret_cast<uint64_t*>(pd);
    for (uint64_t i = 0; i < 512; ++i) entries[i] = (slot * k1G + i * k2M) | kPresent | kWritable | kLarge;
    gib = pd | kPresent | kWritable;
    if (report != nullptr) report(DeviceSlot{pml4_index, pdpt_index, slot * k1G, (slot + 1) * k1G, new_pdpt});
  }
  arch::x86_64::write_cr3(arch::x86_64::read_cr3());
  return 0;
}

// Stops at the first absent or large entry. Without the lock, the answer may be outdated once a
// mapping changes.
bool page_mapped(uint64_t address) {
  if (address >= kLimit) return false;
  uint64_t pml4e = table(arch::x86_64::read_cr3())[0];
  if ((pml4e & kPresent) == 0) return false;
  uint64_t gib = table(pml4e)[address / k1G];
  if ((gib & kPresent) == 0) return false;
  if (gib & kLarge) return true;
  uint64_t mib = table(gib)[(address / k2M) % 512];
  if ((mib & kPresent) == 0) return false;
  if (mib & kLarge) return true;
  return (table(mib)[(address / 4096) % 512] & kPresent) != 0;
}

}  // namespace kernel::mm
