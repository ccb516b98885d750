// Memory of the program beyond the kernel's heaps: anonymous mappings in
// the program area of mm/program_memory, whose pages are taken on first
// touch; protections hold (a PROT_NONE guard page faults). The break never
// moves, so the C library falls back to mappings.

#include "kernel/fd/records.h"
#include "kernel/linux_abi/calls.h"
#include "kernel/mm/program_memory.h"

namespace kernel::linux_abi {

namespace {
constexpr uint64_t kPage = 4096;
constexpr uint64_t kMapFixed = 0x10;
constexpr uint64_t kMapAnonymous = 0x20;
constexpr uint64_t kMapFixedNoReplace = 0x100000;
constexpr uint64_t kMremapMayMove = 1;
constexpr uint64_t kMadviseDontNeed = 4;
constexpr uint64_t kProtMask = mm::kProtRead | mm::kProtWrite | mm::kProtExec;
}  // namespace

int64_t sys_mmap(const Args& a) {
  uint64_t address = a.a[0], length = a.a[1], prot = a.a[2], flags = a.a[3];
  if (length == 0 || length > (uint64_t{1} << 46)) return -fd::kEINVAL;
  if ((flags & kMapAnonymous) == 0) return -19;  // ENODEV: no file can be mapped
  if ((flags & (kMapFixed | kMapFixedNoReplace)) != 0) {
    // A fixed address is served only inside a mapping already made: its
    // pages there read as zeros again.
    if (address % kPage != 0) return -fd::kEINVAL;
    if ((flags & kMapFixedNoReplace) != 0)
      return mm::program_memory_reserved(address, length) ? -fd::kEEXIST : -fd::kENOMEM;
    int64_t r = mm::discard_program_memory(address, length, true, static_cast<uint32_t>(prot & kProtMask));
    return r < 0 ? r : static_cast<int64_t>(address);
  }
  return mm::reserve_program_memory(length, static_cast<uint32_t>(prot & kProtMask));
}

int64_t sys_munmap(const Args& a) {
  uint64_t address = a.a[0], length = a.a[1];
  if (address % kPage != 0 || length == 0) return -fd::kEINVAL;
  return mm::release_program_memory(address, length);
}

int64_t sys_mprotect(const Args& a) {
  uint64_t address = a.a[0], length = a.a[1], prot = a.a[2];
  if (address % kPage != 0) return -fd::kEINVAL;
  // Memory outside the program area (the image, whose read-only part the C
  // library protects after relocating it) keeps its rights.
  if (length == 0 || !mm::in_program_memory(address)) return 0;
  return mm::protect_program_memory(address, length, static_cast<uint32_t>(prot & kProtMask));
}

int64_t sys_madvise(const Args& a) {
  uint64_t address = a.a[0], length = a.a[1], advice = a.a[2];
  if (address % kPage != 0) return -fd::kEINVAL;
  // Dropped pages read as zeros at their next touch, as Linux gives them.
  if (advice == kMadviseDontNeed && length != 0 && mm::in_program_memory(address)) {
    int64_t r = mm::discard_program_memory(address, length, false, 0);
    return r < 0 ? r : 0;
  }
  return 0;
}

int64_t sys_brk(const Args&) { return 0; }

int64_t sys_mremap(const Args& a) {
  uint64_t old_address = a.a[0], old_length = a.a[1], new_length = a.a[2], flags = a.a[3];
  if (old_address % kPage != 0 || new_length == 0) return -fd::kEINVAL;
  return mm::resize_program_memory(old_address, old_length, new_length, (flags & kMremapMayMove) != 0);
}

}  // namespace kernel::linux_abi
