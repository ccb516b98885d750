#include "core/platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace core::platform::mem {

namespace {

thread_local bool tls_use_db_heap = false;

uint64_t resident_pages() {
  // /proc/self/statm: size resident shared text lib data dt (in pages).
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * static_cast<uint64_t>(page) / kPageSize : 0;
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
  const uint64_t used = resident_pages();
  return {total, used > total ? 0 : total - used};
}

uint64_t memory_in_use() {
  const PageTotals t = page_totals();
  return t.free > t.total ? 0 : (t.total - t.free) * kPageSize;
}

DbHeapScope::DbHeapScope(bool use) : previous_(tls_use_db_heap) { tls_use_db_heap = use; }
DbHeapScope::~DbHeapScope() { tls_use_db_heap = previous_; }

bool use_db_heap() { return tls_use_db_heap; }

void advise_large_pages(void* p, size_t bytes) { static_cast<void>(madvise(p, bytes, MADV_HUGEPAGE)); }

std::atomic<uint64_t>& db_loaded_count() {
  static std::atomic<uint64_t> count{0};
  return count;
}

void db_release_unused() { malloc_trim(0); }

}  // namespace core::platform::mem
