#pragma once
// The program's anonymous memory (mmap and its family): an address area
// above everything the kernel maps one to one, whose pages are taken on
// first touch. A reservation costs page-table entries only; a thread stack
// of 8 MiB costs the few pages the thread touches, and a PROT_NONE page
// (the guard below a stack) is never mapped, so touching it faults.
//
// Addresses here are not physical addresses: memory of this area must not
// be handed to a device.

#include <cstdint>

#include "kernel/mm/mapping_table.h"
#include "kernel/mm/page_cache.h"

namespace kernel::mm {

// 64 TiB to the end of the lower canonical half (PML4 entries 128 to 255).
constexpr uint64_t kProgramMemoryBase = uint64_t{1} << 46;
constexpr uint64_t kProgramMemoryLimit = uint64_t{1} << 47;

[[nodiscard]] inline bool in_program_memory(uint64_t address) {
  return address >= kProgramMemoryBase && address < kProgramMemoryLimit;
}
// Whether all of [address, address + bytes) is reserved.
[[nodiscard]] bool program_memory_reserved(uint64_t address, uint64_t bytes);

// Each returns a negated errno value on failure.

// Reserves bytes (rounded up to pages) with prot; the address or -ENOMEM.
int64_t reserve_program_memory(uint64_t bytes, uint32_t prot);
// Gives back [address, address + bytes): pages, page-table entries and
// records; parts that were never reserved are skipped. 0 or -ENOMEM.
int64_t release_program_memory(uint64_t address, uint64_t bytes);
// Sets the protection of [address, address + bytes), which must be
// reserved entirely (else -ENOMEM); pages already touched keep their
// contents.
int64_t protect_program_memory(uint64_t address, uint64_t bytes, uint32_t prot);
// Drops the pages of [address, address + bytes), which must be reserved
// entirely (else -ENOMEM): the next touch finds zeros. With prot_change,
// the range takes prot as well.
int64_t discard_program_memory(uint64_t address, uint64_t bytes, bool prot_change, uint32_t prot);
// Resizes the reservation [address, address + old_bytes) (one whole
// mapping when it grows) to new_bytes: in place when it shrinks or the area
// after it is free, else moved when may_move (the pages move, not their
// contents). The new address, -EFAULT when the range is not reserved, or
// -ENOMEM.
int64_t resize_program_memory(uint64_t address, uint64_t old_bytes, uint64_t new_bytes, bool may_move);

// Called by the page-fault handler (interrupts masked): maps a page for a
// touch of a reserved page that its protection allows and returns true;
// false when the fault stands. cache: the core's page cache, or null.
bool resolve_program_fault(uint64_t address, uint64_t error, PageCache* cache);
// For the fault report: whether address lies in a reserved range without
// access (a guard page).
[[nodiscard]] bool in_guard_page(uint64_t address);

}  // namespace kernel::mm
