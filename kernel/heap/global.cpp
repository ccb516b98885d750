/*
 * Holds the machine's one Heaps object and puts C++ new and delete and the program's allocator
 * calls in front of it. init_heaps has to run first, as instance is null until then. The wrappers
 * keep no state of their own: locking and the choice of heap by address happen in Heaps, and the
 * masked variants add an interrupt guard around the whole call.
 */
#include "kernel/heap/global.h"

#include <new>

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/panic.h"
#include "kernel/arch/x86_64/reset.h"
#include "kernel/logging/kprint.h"
#include "kernel/mm/pages.h"

namespace kernel::heap {

namespace {
// Static storage, because the heaps cannot be allocated from themselves; placement new in
// init_heaps builds the object here.
alignas(Heaps) unsigned char storage[sizeof(Heaps)];
Heaps* instance = nullptr;

void stop_machine() { arch::x86_64::reset_machine(); }
}  // namespace

bool init_heaps(uint64_t base, uint64_t pages) {
  instance = new (storage) Heaps(mm::page_allocator(), logging::console_sink(), stop_machine, 0);
  return instance->claim_initial(base, pages);
}

Heaps& heaps() { return *instance; }

void* global_alloc(uint64_t align, uint64_t size) { return instance->allocate(false, align, size); }
void global_dealloc(void* ptr, uint64_t align, uint64_t size) { instance->deallocate(ptr, align, size); }
// The guard also covers what Heaps::deallocate does outside its own: the bitmap lookup and the
// reports.
void global_dealloc_masked(void* ptr, uint64_t align, uint64_t size) {
  arch::x86_64::InterruptGuard irq;
  global_dealloc(ptr, align, size);
}
void* global_realloc(void* ptr, uint64_t align, uint64_t old_size, uint64_t new_size) {
  return instance->reallocate(false, ptr, align, old_size, new_size);
}
void* global_realloc_masked(void* ptr, uint64_t align, uint64_t old_size, uint64_t new_size) {
  arch::x86_64::InterruptGuard irq;
  return global_realloc(ptr, align, old_size, new_size);
}

void* program_alloc(bool db, uint64_t align, uint64_t size) { return instance->allocate(db, align, size); }
// db matters only when ptr is null and the call is a plain allocation; otherwise the address
// decides the heap.
void* program_realloc(bool db, void* ptr, uint64_t align, uint64_t old_size, uint64_t new_size) {
  return instance->reallocate(db, ptr, align, old_size, new_size);
}
uint64_t usable_size(const void* ptr) { return instance->usable_size(ptr); }

void release_unused() { (void)instance->release_unused(); }
void db_release_unused() { (void)instance->db_release_unused(); }
void db_shrink_regions() { (void)instance->db_shrink_regions(); }
uint64_t db_scan_for_errors() { return instance->db_scan_for_errors(); }
void print_db_stats() { instance->print_db_stats(); }
// Here the printing runs with interrupts masked too, not just the gathering of the figures.
void print_db_stats_masked() {
  arch::x86_64::InterruptGuard irq;
  instance->print_db_stats();
}

}  // namespace kernel::heap

// Kernel code allocates through the same heaps; it has no recovery from a
// failed allocation.
void* operator new(size_t size) {
  // 16 is the alignment each payload has anyway, so no padding is searched for. A size of 0 still
  // gets a block of its own.
  void* p = kernel::heap::global_alloc(16, size);
  if (p == nullptr) kernel::arch::x86_64::panic("kernel allocation failed");
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
// The 0 stands for a size that is not known here. It shows up in reports only; the amount freed
// comes from the chunk's header.
void operator delete(void* p) noexcept { kernel::heap::global_dealloc(p, 16, 0); }
void operator delete[](void* p) noexcept { kernel::heap::global_dealloc(p, 16, 0); }
void operator delete(void* p, size_t size) noexcept { kernel::heap::global_dealloc(p, 16, size); }
void operator delete[](void* p, size_t size) noexcept { kernel::heap::global_dealloc(p, 16, size); }
// Growth whose size a program decides asks without the stop and handles
// the refusal itself.
namespace std {
// Defines the object that <new> only declares, so that new (std::nothrow) links.
const nothrow_t nothrow{};
}  // namespace std
// Hands null back to the caller, where the plain form panics.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return kernel::heap::global_alloc(16, size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return kernel::heap::global_alloc(16, size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { kernel::heap::global_dealloc(p, 16, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kernel::heap::global_dealloc(p, 16, 0); }
