#pragma once
// Processor instructions the kernel needs, as inline functions. Host test
// builds (DORVANI_HOSTED) compile the portable kernel modules against this
// same header: privileged instructions become no-ops there, while the pure
// arithmetic helpers stay real so the tests run the kernel's own code.

#include <cstdint>

namespace kernel::arch::x86_64 {

inline void pause() { __builtin_ia32_pause(); }
// A full barrier: stores before it are visible before loads after it (what
// a driver needs between publishing a ring index and reading the device's
// wish to be told).
inline void memory_fence() { asm volatile("mfence" ::: "memory"); }

// a × b / c for c > 0 when the quotient fits 64 bits (the 128-bit product
// never overflows). One mul and one div instead of libgcc's 128-bit divide.
inline uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t quotient, remainder;
  asm("mulq %[b]\n\tdivq %[c]" : "=a"(quotient), "=&d"(remainder) : "a"(a), [b] "rm"(b), [c] "rm"(c) : "cc");
  (void)remainder;
  return quotient;
}

#ifdef DORVANI_HOSTED

inline uint64_t interrupts_save_disable() { return 0; }
inline void interrupts_restore(uint64_t) {}
inline bool interrupts_enabled() { return false; }

#else

inline void outb(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline void io_delay() { outb(0x80, 0); }
inline void outw(uint16_t port, uint16_t value) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
inline uint16_t inw(uint16_t port) {
  uint16_t v;
  asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

inline uint64_t rdtsc() {
  uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (uint64_t(hi) << 32) | lo;
}

struct CpuidResult {
  uint32_t eax, ebx, ecx, edx;
};
inline CpuidResult cpuid(uint32_t leaf, uint32_t subleaf = 0) {
  CpuidResult r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

inline uint64_t rdmsr(uint32_t msr) {
  uint32_t lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (uint64_t(hi) << 32) | lo;
}
inline void wrmsr(uint32_t msr, uint64_t value) {
  asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}

inline uint64_t read_cr0() {
  uint64_t v;
  asm volatile("mov %%cr0, %0" : "=r"(v));
  return v;
}
inline void write_cr0(uint64_t v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
// CR0.WP: writes at ring 0 respect read-only pages too.
constexpr uint64_t kCr0WriteProtect = uint64_t{1} << 16;
inline void invlpg(uint64_t address) { asm volatile("invlpg (%0)" : : "r"(address) : "memory"); }
inline uint64_t read_cr2() {
  uint64_t v;
  asm volatile("mov %%cr2, %0" : "=r"(v));
  return v;
}
inline uint64_t read_cr3() {
  uint64_t v;
  asm volatile("mov %%cr3, %0" : "=r"(v));
  return v;
}
inline void write_cr3(uint64_t v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
inline uint64_t read_cr4() {
  uint64_t v;
  asm volatile("mov %%cr4, %0" : "=r"(v));
  return v;
}
inline void write_cr4(uint64_t v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }
inline void xsetbv(uint32_t index, uint64_t value) {
  asm volatile("xsetbv" : : "c"(index), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)));
}

inline uint64_t read_rflags() {
  uint64_t f;
  asm volatile("pushfq; popq %0" : "=r"(f));
  return f;
}
inline bool interrupts_enabled() { return (read_rflags() & 0x200) != 0; }
inline void enable_interrupts() { asm volatile("sti" ::: "memory"); }
inline void disable_interrupts() { asm volatile("cli" ::: "memory"); }
// Returns the flags to hand back to interrupts_restore.
inline uint64_t interrupts_save_disable() {
  uint64_t f = read_rflags();
  disable_interrupts();
  return f;
}
inline void interrupts_restore(uint64_t flags) {
  if (flags & 0x200) enable_interrupts();
}
inline void halt() { asm volatile("hlt" ::: "memory"); }
[[noreturn]] inline void halt_forever() {
  for (;;) {
    disable_interrupts();
    halt();
  }
}

// One 64-bit value from the processor's random source; false when it had
// none ready (or the processor has no RDRAND, CPUID.1:ECX bit 30).
inline bool has_rdrand() { return (cpuid(1).ecx & (1u << 30)) != 0; }
inline bool rdrand64(uint64_t* value) {
  unsigned char ok;
  asm volatile("rdrand %0; setc %1" : "=r"(*value), "=qm"(ok)::"cc");
  return ok != 0;
}

inline void write_fs_base(uint64_t v) { asm volatile("wrfsbase %0" : : "r"(v) : "memory"); }
inline uint64_t read_fs_base() {
  uint64_t v;
  asm volatile("rdfsbase %0" : "=r"(v));
  return v;
}
constexpr uint32_t kMsrGsBase = 0xC0000101;
constexpr uint32_t kMsrTscDeadline = 0x6E0;

inline uint32_t mmio_read32(uint64_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }
inline void mmio_write32(uint64_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(address) = value;
}

#endif

// Interrupts masked for a scope, restored to what they were.
class InterruptGuard {
 public:
  InterruptGuard() : flags_(interrupts_save_disable()) {}
  ~InterruptGuard() { interrupts_restore(flags_); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  uint64_t flags_;
};

}  // namespace kernel::arch::x86_64
