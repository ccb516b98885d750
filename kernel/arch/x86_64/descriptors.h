#pragma once
// Segment descriptors, the task-state segment and the interrupt descriptor
// table. Interrupt stacks: IST1 double fault, IST2 NMI, IST3 the interrupts
// that may land in code using the red zone (their entry moves the frame to
// the task's kernel stack), IST4 the debug and breakpoint traps, IST5 page
// faults (a stack that grows into a page not mapped yet, or overflows into
// its guard page, has no room for the fault's frame).

#include <cstdint>

namespace kernel::arch::x86_64 {

struct [[gnu::packed]] Tss {
  uint32_t reserved0;
  uint64_t rsp[3];
  uint64_t reserved1;
  uint64_t ist[7];
  uint64_t reserved2;
  uint16_t reserved3;
  uint16_t iomap_base;
};
static_assert(sizeof(Tss) == 104);

class Gdt {
 public:
  static constexpr uint32_t kSlots = 8;
  // Stops with "GDT full" when no slot is left.
  uint16_t add(uint64_t descriptor);
  // Stops with "GDT requires two free spaces to hold a SystemSegment".
  uint16_t add_tss(const Tss* tss);
  // Loads the table, reloads CS (0x08), DS and ES (0x10) and SS (0), and
  // loads the task register (0x18).
  void load() const;

 private:
  uint64_t entries_[kSlots] = {};
  uint32_t used_ = 1;  // the null descriptor
};

struct IstStacks {
  uint64_t double_fault_top;
  uint64_t nmi_top;
  uint64_t interrupt_top;
  uint64_t trap_top;
  uint64_t page_fault_top;
};

// Fills gdt and tss (the kernel code, data and TSS descriptors) and loads them.
void setup_gdt(Gdt& gdt, Tss& tss, const IstStacks& stacks);
// The BSP's table and stacks, in static storage.
void setup_bsp_gdt();

// Builds the shared table on first use and loads it (limit 0xFFF).
void load_idt();

}  // namespace kernel::arch::x86_64
