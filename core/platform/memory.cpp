#include "core/platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

// The allocator of the bootable image (the kernel's program shim) defines
// these: the database-heap flag it routes by, the kernel's heap maintenance
// and its count of resident databases. An ordinary program has none of
// them.
extern "C" {
[[gnu::weak]] void dorvani_set_database_heap(bool on);
[[gnu::weak]] void dorvani_database_heap_release();
[[gnu::weak]] void dorvani_database_heap_shrink();
[[gnu::weak]] void dorvani_main_heap_release();
[[gnu::weak]] uint64_t dorvani_database_heap_scan();
[[gnu::weak]] void dorvani_database_heap_stats();
[[gnu::weak]] uint64_t* dorvani_database_count();
}

namespace core::platform::mem {

namespace {

thread_local bool tls_use_db_heap = false;

std::optional<uint64_t> resident_pages() {
  // /proc/self/statm: size resident shared text lib data dt (in pages).
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * static_cast<uint64_t>(page) / kPageSize : 0;
}

void set_heap_flag(bool use) {
  tls_use_db_heap = use;
  if (dorvani_set_database_heap != nullptr) dorvani_set_database_heap(use);
}

}  // namespace

uint64_t total_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

PageTotals page_totals() {
  const uint64_t total = total_memory() / kPageSize;
  if (const std::optional<uint64_t> used = resident_pages())
    return {total, *used > total ? 0 : total - *used};
  // No /proc: the bootable image, which owns the machine; its kernel's
  // figure of free pages is what the program has left.
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return {total, total};
  return {total, std::min<uint64_t>(total, uint64_t{info.freeram} * info.mem_unit / kPageSize)};
}

uint64_t memory_in_use() {
  const PageTotals t = page_totals();
  return t.free > t.total ? 0 : (t.total - t.free) * kPageSize;
}

DbHeapScope::DbHeapScope(bool use) : previous_(tls_use_db_heap) { set_heap_flag(use); }
DbHeapScope::~DbHeapScope() { set_heap_flag(previous_); }

bool use_db_heap() { return tls_use_db_heap; }

void advise_large_pages(void* p, size_t bytes) {
  // The system takes whole pages: those wholly inside the range (a block of
  // the C allocator starts just past its header).
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPageSize - 1) / kPageSize * kPageSize;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / kPageSize * kPageSize;
  if (end > begin) static_cast<void>(madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE));
}

size_t whole_pages(size_t bytes) { return (bytes + kPageSize - 1) / kPageSize * kPageSize; }

void* map_pages(size_t bytes) {
  const size_t length = whole_pages(bytes);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // From the mapping's first page to its last: the flag moves with the
  // pages when they are remapped.
  static_cast<void>(madvise(p, length, MADV_HUGEPAGE));
  return p;
}

void* remap_pages(void* p, size_t old_bytes, size_t new_bytes) {
  void* moved = mremap(p, whole_pages(old_bytes), whole_pages(new_bytes), MREMAP_MAYMOVE);
  return moved == MAP_FAILED ? nullptr : moved;
}

void unmap_pages(void* p, size_t bytes) {
  if (p != nullptr) static_cast<void>(munmap(p, whole_pages(bytes)));
}

std::atomic<uint64_t>& db_loaded_count() {
  // The kernel's count is the one its heap reports read.
  static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) &&
                std::atomic<uint64_t>::is_always_lock_free);
  if (dorvani_database_count != nullptr)
    return *reinterpret_cast<std::atomic<uint64_t>*>(dorvani_database_count());
  static std::atomic<uint64_t> count{0};
  return count;
}

void db_release_unused() {
  if (dorvani_database_heap_release != nullptr) {
    dorvani_database_heap_release();
    return;
  }
  std::atomic<uint64_t>& count = db_loaded_count();
  for (uint64_t n = count.load(); n > 0 && !count.compare_exchange_weak(n, n - 1);) {
  }
  malloc_trim(0);
}

void release_free_pages() {
  if (dorvani_database_heap_shrink != nullptr && dorvani_main_heap_release != nullptr) {
    dorvani_database_heap_shrink();
    dorvani_main_heap_release();
    return;
  }
  malloc_trim(0);
}

void release_unused() {
  if (dorvani_main_heap_release != nullptr) {
    dorvani_main_heap_release();
    return;
  }
  malloc_trim(0);
}

uint64_t db_scan_for_errors() {
  return dorvani_database_heap_scan != nullptr ? dorvani_database_heap_scan() : 0;
}

void print_db_stats() {
  if (dorvani_database_heap_stats != nullptr) dorvani_database_heap_stats();
}

}  // namespace core::platform::mem
