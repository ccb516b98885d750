/*
 * Supplies the C library's allocation functions and passes each request to one of two sources.
 * When the auxiliary vector carries a services table of the expected version, blocks come from the
 * kernel's allocator through that table; otherwise each block is its own anonymous mapping. The
 * choice is made on first use and cached for the process, so a block is freed by the source that
 * made it. A per-thread flag travels with new allocations to pick the heap, and the dorvani
 * functions expose that flag and the table's upkeep calls.
 */
#include "kernel/programs/shim/heap_shim.h"

#include <sys/auxv.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/linux_abi/services.h"

namespace kernel::programs::shim {

namespace {
using linux_abi::Services;

// Per thread, so switching it redirects only the allocations this thread makes afterwards.
thread_local bool database_flag = false;

// The table, looked up on first use (0 while not yet looked up).
std::atomic<uintptr_t> table{0};
// Distinct from 0, so a lookup that found nothing is remembered and not repeated.
constexpr uintptr_t kNoTable = 1;

// Runs inside malloc itself, so nothing here may allocate. Threads racing on the first call
// compute the same value, which makes a second store harmless.
const Services* services() {
  uintptr_t t = table.load(std::memory_order_acquire);
  if (t == 0) {
    t = getauxval(linux_abi::kAuxServices);
    // A table of another version may be laid out differently, so it counts as absent and blocks
    // are mapped instead.
    if (t != 0 && reinterpret_cast<const Services*>(t)->version != linux_abi::kServicesVersion) t = 0;
    if (t == 0) t = kNoTable;
    table.store(t, std::memory_order_release);
  }
  return t == kNoTable ? nullptr : reinterpret_cast<const Services*>(t);
}

// Off the kernel: one mapping per block, its start and length kept in the
// 16 bytes before the block.
constexpr size_t kHeader = 16;
constexpr size_t kPage = 4096;

void* map_block(size_t align, size_t size) {
  if (align < kHeader) align = kHeader;
  // These bounds keep the sum below from wrapping around.
  if (size > SIZE_MAX / 2 || align > SIZE_MAX / 4) return nullptr;
  // Room for the header and the worst alignment gap, in whole pages: align 4096 and size 100 give
  // 8192 bytes, with the block at start + 4096 and its header just before it.
  size_t length = (size + align + kHeader + kPage - 1) / kPage * kPage;
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
  uintptr_t block = (start + kHeader + align - 1) / align * align;
  auto* header = reinterpret_cast<uintptr_t*>(block - kHeader);
  header[0] = start;
  header[1] = length;
  return reinterpret_cast<void*>(block);
}

const uintptr_t* header_of(const void* block) {
  return reinterpret_cast<const uintptr_t*>(reinterpret_cast<uintptr_t>(block) - kHeader);
}

size_t mapped_usable(const void* block) {
  const uintptr_t* header = header_of(block);
  // Counts to the end of the mapping, page rounding included: a 100-byte block aligned to 16
  // starts at start + 16 and has 4080 usable bytes.
  return header[0] + header[1] - reinterpret_cast<uintptr_t>(block);
}

void unmap_block(void* block) {
  const uintptr_t* header = header_of(block);
  munmap(reinterpret_cast<void*>(header[0]), header[1]);
}

void* allocate(size_t align, size_t size) {
  // A request for zero bytes still gets a block of its own.
  if (size == 0) size = 1;
  void* block;
  if (const Services* s = services(); s != nullptr) {
    // The flag matters only here; freeing and resizing pass just the block.
    block = s->allocate(database_flag, align, size);
  } else {
    block = map_block(align, size);
  }
  if (block == nullptr) errno = ENOMEM;
  return block;
}

bool power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }
}  // namespace

void set_database_heap(bool on) { database_flag = on; }
bool database_heap() { return database_flag; }
bool on_kernel() { return services() != nullptr; }

}  // namespace kernel::programs::shim

using namespace kernel::programs::shim;

extern "C" {

void* malloc(size_t size) { return kernel::programs::shim::allocate(16, size); }

void free(void* block) {
  if (block == nullptr) return;
  if (const kernel::linux_abi::Services* s = kernel::programs::shim::services(); s != nullptr) {
    s->deallocate(block);
  } else {
    kernel::programs::shim::unmap_block(block);
  }
}

void* calloc(size_t count, size_t size) {
  size_t bytes;
  // A wrapped product would yield a block smaller than the caller believes.
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = malloc(bytes);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

size_t malloc_usable_size(void* block) {
  if (block == nullptr) return 0;
  if (const kernel::linux_abi::Services* s = kernel::programs::shim::services(); s != nullptr)
    return s->usable_size(block);
  return kernel::programs::shim::mapped_usable(block);
}

void* realloc(void* block, size_t size) {
  if (block == nullptr) return malloc(size);
  if (size == 0) size = 1;
  if (const kernel::linux_abi::Services* s = kernel::programs::shim::services(); s != nullptr) {
    void* moved = s->reallocate(block, 16, size);
    if (moved == nullptr) errno = ENOMEM;
    return moved;
  }
  size_t usable = malloc_usable_size(block);
  // Shrinking, and growth within the page rounding, keep the block where it is.
  if (size <= usable) return block;
  void* moved = malloc(size);
  // The old block stays valid and owned by the caller.
  if (moved == nullptr) return nullptr;
  // Here usable is less than size, so the copy fits the new block.
  std::memcpy(moved, block, usable);
  free(block);
  return moved;
}

void* aligned_alloc(size_t align, size_t size) {
  if (!kernel::programs::shim::power_of_two(align)) {
    errno = EINVAL;
    return nullptr;
  }
  return kernel::programs::shim::allocate(align < 16 ? 16 : align, size);
}

void* memalign(size_t align, size_t size) { return aligned_alloc(align, size); }

int posix_memalign(void** out, size_t align, size_t size) {
  // Errors are returned, and *out is left untouched on failure.
  if (!kernel::programs::shim::power_of_two(align) || align % sizeof(void*) != 0) return EINVAL;
  void* block = aligned_alloc(align, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(size_t size) { return aligned_alloc(4096, size); }

// Rounds up to whole pages: 5000 becomes 8192.
void* pvalloc(size_t size) { return aligned_alloc(4096, (size + 4095) / 4096 * 4096); }

// Defined here so that a program that trims its heap does not pull the C
// library's allocator in beside this one.
int malloc_trim(size_t) {
  if (const kernel::linux_abi::Services* s = kernel::programs::shim::services(); s != nullptr)
    s->release_unused();
  return 0;
}

// What the server's memory layer asks of the allocator it runs on (it
// declares them weak, so an ordinary build runs without them).
void dorvani_set_database_heap(bool on) { kernel::programs::shim::set_database_heap(on); }

void dorvani_database_heap_release() {
  if (const kernel::linux_abi::Services* s = kernel::programs::shim::services(); s != nullptr)
    s->db_release_unused();
}

void dorvani_database_heap_shrink() {
  if (const kernel::linux_abi::Services* s = kernel::programs::shim::services(); s != nullptr)
    s->db_shrink_regions();
}

void dorvani_main_heap_release() {
  if (const kernel::linux_abi::Services* s = kernel::programs::shim::services(); s != nullptr)
    s->release_unused();
}

uint64_t dorvani_database_heap_scan() {
  const kernel::linux_abi::Services* s = kernel::programs::shim::services();
  return s != nullptr ? s->db_scan_for_errors() : 0;
}

void dorvani_database_heap_stats() {
  if (const kernel::linux_abi::Services* s = kernel::programs::shim::services(); s != nullptr)
    s->print_db_stats_masked();
}

// Never null: without a table it points to a local counter that starts at 0.
uint64_t* dorvani_database_count() {
  const kernel::linux_abi::Services* s = kernel::programs::shim::services();
  static uint64_t off_the_kernel = 0;
  return s != nullptr ? s->db_count : &off_the_kernel;
}

}  // extern "C"
