/*
 * Builds and loads the segment and interrupt tables. setup_gdt fills a GDT and TSS owned by the
 * caller, and setup_bsp_gdt passes it static ones; the processor keeps using both after the load,
 * so they must stay in place. The IDT is a single shared table: the first load_idt builds it, and
 * each call loads it. The gates name code selector 0x08 and IST stacks from the TSS, so the GDT
 * has to be loaded before an interrupt arrives.
 */
#include "kernel/arch/x86_64/descriptors.h"

#include <atomic>

#include "kernel/arch/x86_64/panic.h"

extern "C" {
// Entry stubs (vectors.S), one per installed vector.
extern void (*const dorvani_exception_stubs[22])();
void dorvani_irq_stub_20();
void dorvani_irq_stub_21();
void dorvani_irq_stub_22();
void dorvani_irq_stub_23();
void dorvani_irq_stub_24();
void dorvani_irq_stub_25();
void dorvani_spurious_stub();
}

namespace kernel::arch::x86_64 {

namespace {
constexpr uint64_t kKernelCode = 0x00AF9B000000FFFF;
constexpr uint64_t kKernelData = 0x00CF93000000FFFF;

// Packed because lgdt and lidt read the base directly after the 2-byte limit; padding would shift
// it.
struct [[gnu::packed]] TablePointer {
  uint16_t limit;
  uint64_t base;
};

struct Gate {
  uint64_t low;
  uint64_t high;
};
// Vectors that build_idt leaves out stay zero, which is a gate marked not present.
Gate idt[256];
std::atomic<uint8_t> idt_state{0};  // 0 not built, 1 building, 2 built

// Splits the handler address over the gate: 0xFFFF800012345678 puts 0x5678 in bits 0-15 and 0x1234
// in bits 48-63 of low, and 0xFFFF8000 in high. Type 0x8E is a ring 0 interrupt gate, which clears
// IF on entry.
Gate interrupt_gate(void (*handler)(), uint8_t ist) {
  auto a = reinterpret_cast<uint64_t>(handler);
  uint64_t low = (a & 0xFFFF) | (uint64_t{0x08} << 16) | (uint64_t{ist} << 32) | (uint64_t{0x8E} << 40) |
                 ((a >> 16) & 0xFFFF) << 48;
  return Gate{low, a >> 32};
}

void build_idt() {
  for (uint64_t v = 0; v < 22; ++v) {
    if (v == 9 || v == 15) continue;
    // IST 0 means no stack switch for a fault taken in ring 0.
    uint8_t ist = 0;
    if (v == 8) ist = 1;
    if (v == 2) ist = 2;
    if (v == 1 || v == 3) ist = 4;
    if (v == 14) ist = 5;
    idt[v] = interrupt_gate(dorvani_exception_stubs[v], ist);
  }
  idt[0x20] = interrupt_gate(dorvani_irq_stub_20, 3);
  idt[0x21] = interrupt_gate(dorvani_irq_stub_21, 3);
  idt[0x22] = interrupt_gate(dorvani_irq_stub_22, 3);
  idt[0x23] = interrupt_gate(dorvani_irq_stub_23, 3);
  idt[0x24] = interrupt_gate(dorvani_irq_stub_24, 3);
  idt[0x25] = interrupt_gate(dorvani_irq_stub_25, 3);
  idt[0xFF] = interrupt_gate(dorvani_spurious_stub, 3);
}

alignas(16) uint8_t bsp_double_fault_stack[16384];
alignas(16) uint8_t bsp_nmi_stack[8192];
alignas(16) uint8_t bsp_interrupt_stack[16384];
alignas(16) uint8_t bsp_trap_stack[8192];
alignas(16) uint8_t bsp_page_fault_stack[16384];
Gdt bsp_gdt;
Tss bsp_tss;

template <size_t N>
uint64_t top_of(uint8_t (&stack)[N]) {
  return reinterpret_cast<uint64_t>(stack + N);
}
}  // namespace

// The selector is the slot index times 8; slot 0 is the null descriptor, so the first add returns
// 0x08.
uint16_t Gdt::add(uint64_t descriptor) {
  if (used_ >= kSlots) arch::x86_64::panic("GDT full");
  entries_[used_] = descriptor;
  return static_cast<uint16_t>(used_++ * 8);
}

// A 64-bit TSS descriptor is 16 bytes and takes two slots, the second holding the upper half of
// the base. With iomap_base 0x68 the limit is 0x67, which leaves no room for an I/O bitmap.
uint16_t Gdt::add_tss(const Tss* tss) {
  if (kSlots - used_ < 2) arch::x86_64::panic("GDT requires two free spaces to hold a SystemSegment");
  auto base = reinterpret_cast<uint64_t>(tss);
  uint64_t limit = (tss->iomap_base > 0x68 ? tss->iomap_base : 0x68) - 1;
  uint64_t low = (limit & 0xFFFF) | ((base & 0xFFFFFF) << 16) | (uint64_t{0x89} << 40) |
                 ((limit >> 16) & 0xF) << 48 | ((base >> 24) & 0xFF) << 56;
  uint16_t selector = static_cast<uint16_t>(used_ * 8);
  entries_[used_++] = low;
  entries_[used_++] = base >> 32;
  return selector;
}

// CS cannot be loaded with a mov, so a far return to label 1 does it. ltr marks the TSS descriptor
// busy in entries_, and a second load of the same table would fault there.
void Gdt::load() const {
  TablePointer pointer{static_cast<uint16_t>(used_ * 8 - 1), reinterpret_cast<uint64_t>(entries_)};
  asm volatile(
      "lgdt %0\n\t"
      "pushq $0x08\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      "pushq %%rax\n\t"
      "lretq\n"
      "1:\n\t"
      "movw $0x10, %%ax\n\t"
      "movw %%ax, %%ds\n\t"
      "movw %%ax, %%es\n\t"
      "xorl %%eax, %%eax\n\t"
      "movw %%ax, %%ss\n\t"
      "movw $0x18, %%ax\n\t"
      "ltr %%ax"
      :
      : "m"(pointer)
      : "rax", "memory");
}

void setup_gdt(Gdt& gdt, Tss& tss, const IstStacks& stacks) {
  tss.iomap_base = 0x68;
  tss.ist[0] = stacks.double_fault_top;
  tss.ist[1] = stacks.nmi_top;
  tss.ist[2] = stacks.interrupt_top;
  tss.ist[3] = stacks.trap_top;
  tss.ist[4] = stacks.page_fault_top;
  // The order is fixed: load has the resulting selectors 0x08, 0x10 and 0x18 written into its
  // assembly.
  gdt.add(kKernelCode);
  gdt.add(kKernelData);
  gdt.add_tss(&tss);
  gdt.load();
}

void setup_bsp_gdt() {
  setup_gdt(bsp_gdt, bsp_tss,
            IstStacks{top_of(bsp_double_fault_stack), top_of(bsp_nmi_stack), top_of(bsp_interrupt_stack),
                      top_of(bsp_trap_stack), top_of(bsp_page_fault_stack)});
}

void load_idt() {
  uint8_t expected = 0;
  // One caller wins the exchange and builds; the others spin until state 2, whose release store
  // makes the finished gates visible to them before lidt.
  if (idt_state.compare_exchange_strong(expected, 1)) {
    build_idt();
    idt_state.store(2, std::memory_order_release);
  }
  while (idt_state.load(std::memory_order_acquire) != 2) __builtin_ia32_pause();
  TablePointer pointer{0xFFF, reinterpret_cast<uint64_t>(idt)};
  asm volatile("lidt %0" : : "m"(pointer) : "memory");
}

}  // namespace kernel::arch::x86_64
