// Memory of the program beyond the kernel's heaps: anonymous mappings of
// whole pages, allocated at once (there is no demand paging) and zeroed.
// Protections are not applied (one address space at one privilege level);
// the break never moves, so the C library falls back to mappings.

#include "kernel/fd/records.h"
#include "kernel/lib/vector.h"
#include "kernel/linux_abi/calls.h"
#include "kernel/mm/pages.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::linux_abi {

namespace {
constexpr uint64_t kPage = mm::kPageSize;
constexpr uint64_t kMapFixed = 0x10;
constexpr uint64_t kMapAnonymous = 0x20;
constexpr uint64_t kMapFixedNoReplace = 0x100000;
constexpr uint64_t kMremapMayMove = 1;

// The mappings made so far, ordered by address: munmap and mremap only ever
// give back pages that came from here.
struct Mapping {
  uint64_t start;
  uint64_t pages;
  [[nodiscard]] uint64_t end() const { return start + pages * kPage; }
};
sync::SpinLock mappings_lock;
lib::Vector<Mapping> mappings;

uint64_t pages_for(uint64_t length) { return length / kPage + (length % kPage != 0 ? 1 : 0); }

void zero(uint64_t start, uint64_t bytes) {
  auto* p = reinterpret_cast<uint64_t*>(start);
  for (uint64_t i = 0; i < bytes / 8; ++i) p[i] = 0;
}

// The mapping that holds [start, start + bytes) entirely, or the end index.
size_t holding(uint64_t start, uint64_t bytes) {
  for (size_t i = 0; i < mappings.size(); ++i) {
    if (start >= mappings[i].start && start + bytes <= mappings[i].end()) return i;
  }
  return mappings.size();
}

bool record(uint64_t start, uint64_t pages) {
  size_t at = 0;
  while (at < mappings.size() && mappings[at].start < start) ++at;
  return mappings.insert(at, Mapping{start, pages});
}

// Gives back the pages of [start, end) that belong to mappings (mappings
// lock held).
void release_range(uint64_t start, uint64_t end) {
  for (size_t i = 0; i < mappings.size();) {
    Mapping m = mappings[i];
    uint64_t from = start > m.start ? start : m.start;
    uint64_t to = end < m.end() ? end : m.end();
    if (from >= to) {
      ++i;
      continue;
    }
    mm::free_pages(from, (to - from) / kPage);
    bool head = from > m.start, tail = to < m.end();
    if (head && tail) {
      mappings[i].pages = (from - m.start) / kPage;
      // The tail after the hole: when no room is left for its entry its pages
      // stay mapped until the program unmaps them again.
      (void)mappings.insert(i + 1, Mapping{to, (m.end() - to) / kPage});
      i += 2;
    } else if (head) {
      mappings[i].pages = (from - m.start) / kPage;
      ++i;
    } else if (tail) {
      mappings[i] = Mapping{to, (m.end() - to) / kPage};
      ++i;
    } else {
      mappings.erase(i);
    }
  }
}

int64_t map_new(uint64_t length) {
  uint64_t pages = pages_for(length);
  uint64_t start = mm::page_allocator().alloc_run(pages);
  if (start == 0) return -fd::kENOMEM;
  zero(start, pages * kPage);
  sync::SpinGuard guard(mappings_lock);
  if (!record(start, pages)) {
    mm::free_pages(start, pages);
    return -fd::kENOMEM;
  }
  return static_cast<int64_t>(start);
}
}  // namespace

int64_t sys_mmap(const Args& a) {
  uint64_t address = a.a[0], length = a.a[1], flags = a.a[3];
  if (length == 0 || length > (uint64_t{1} << 46)) return -fd::kEINVAL;
  if ((flags & kMapAnonymous) == 0) return -19;  // ENODEV: no file can be mapped
  if ((flags & (kMapFixed | kMapFixedNoReplace)) != 0) {
    // A fixed address is served only inside a mapping already made: the
    // pages there are zeroed again.
    if (address % kPage != 0) return -fd::kEINVAL;
    sync::SpinGuard guard(mappings_lock);
    if (holding(address, length) == mappings.size()) return -fd::kENOMEM;
    if ((flags & kMapFixedNoReplace) != 0) return -fd::kEEXIST;
    zero(address, pages_for(length) * kPage);
    return static_cast<int64_t>(address);
  }
  return map_new(length);
}

int64_t sys_munmap(const Args& a) {
  uint64_t address = a.a[0], length = a.a[1];
  if (address % kPage != 0 || length == 0) return -fd::kEINVAL;
  sync::SpinGuard guard(mappings_lock);
  release_range(address, address + pages_for(length) * kPage);
  return 0;
}

int64_t sys_mprotect(const Args& a) { return a.a[0] % kPage == 0 ? 0 : -fd::kEINVAL; }

int64_t sys_madvise(const Args&) { return 0; }

int64_t sys_brk(const Args&) { return 0; }

int64_t sys_mremap(const Args& a) {
  uint64_t old_address = a.a[0], old_length = a.a[1], new_length = a.a[2], flags = a.a[3];
  if (old_address % kPage != 0 || new_length == 0) return -fd::kEINVAL;
  uint64_t old_bytes = pages_for(old_length) * kPage, new_bytes = pages_for(new_length) * kPage;
  {
    sync::SpinGuard guard(mappings_lock);
    if (holding(old_address, old_bytes) == mappings.size()) return -14;  // EFAULT: not a mapping
    if (new_bytes <= old_bytes) {
      release_range(old_address + new_bytes, old_address + old_bytes);
      return static_cast<int64_t>(old_address);
    }
  }
  if ((flags & kMremapMayMove) == 0) return -fd::kENOMEM;
  int64_t moved = map_new(new_bytes);
  if (moved < 0) return moved;
  const auto* from = reinterpret_cast<const uint64_t*>(old_address);
  auto* to = reinterpret_cast<uint64_t*>(moved);
  for (uint64_t i = 0; i < old_bytes / 8; ++i) to[i] = from[i];
  sync::SpinGuard guard(mappings_lock);
  release_range(old_address, old_address + old_bytes);
  return moved;
}

}  // namespace kernel::linux_abi
