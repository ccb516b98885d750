/*
 * Brings up the application processors (APs) one at a time. The boot processor fills the
 * trampoline page once, then for each AP allocates stacks, writes their tops and the AP's numbers
 * into shared slots, sends the INIT and STARTUP interrupts and waits for online_aps to rise. The
 * AP arrives in ap_entry, copies the shared values, builds its own descriptor tables, stacks and
 * scheduler records, counts itself and idles. Because the slots are reused for the next AP, they
 * must be read before the count goes up.
 */
#include "kernel/smp/smp.h"

#include <atomic>

#include "kernel/acpi/machine.h"
#include "kernel/arch/x86_64/apic.h"
#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/descriptors.h"
#include "kernel/arch/x86_64/extended_state.h"
#include "kernel/arch/x86_64/panic.h"
#include "kernel/arch/x86_64/program_entry.h"
#include "kernel/clock/clock.h"
#include "kernel/logging/kprint.h"
#include "kernel/mm/pages.h"
#include "kernel/sched/core_local.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/task.h"
#include "kernel/sched/tls.h"

extern "C" {
extern const char ap_trampoline_start[];
extern const char ap_trampoline_end[];
}

namespace kernel::smp {

namespace {
namespace x86 = arch::x86_64;
using logging::kprint;

// STARTUP carries only a page number, so this address must be page-aligned and below 1 MiB. The
// tables and slots below share the page from offset 0xE00, so trampoline code longer than 3584
// bytes would be overwritten by them.
constexpr uint64_t kTrampoline = 0x8000;
constexpr uint64_t kGdt32 = 0x8E00;
constexpr uint64_t kGdt32Pointer = 0x8E18;
constexpr uint64_t kGdt64 = 0x8E20;
constexpr uint64_t kGdt64Pointer = 0x8E38;
constexpr uint64_t kStackTop = 0x8F00;
constexpr uint64_t kCr3 = 0x8F08;
constexpr uint64_t kEntry = 0x8F10;
constexpr uint64_t kIndex = 0x8F18;
constexpr uint64_t kApicId = 0x8F1C;

constexpr uint64_t kStackPages = 17;
constexpr uint64_t kDoubleFaultPages = 5;
constexpr uint64_t kNmiPages = 3;
constexpr uint64_t kInterruptPages = 4;  // IST3: interrupts before their frame moves
constexpr uint64_t kTrapPages = 2;       // IST4: debug and breakpoint traps
constexpr uint64_t kPageFaultPages = 4;  // IST5: page faults

// Handed to the starting AP; one AP starts at a time.
uint64_t ist_double_fault_top = 0;
uint64_t ist_nmi_top = 0;
// Raised by each AP at the end of its setup; the boot processor watches it for a change.
std::atomic<uint32_t> online_aps{0};

// Volatile keeps the compiler from dropping stores that no C++ code here may ever read back.
template <typename T>
void poke(uint64_t address, T value) {
  *reinterpret_cast<volatile T*>(address) = value;
}

void prepare_trampoline() {
  auto* page = reinterpret_cast<volatile uint8_t*>(kTrampoline);
  // Clearing the page also supplies entry 0 of both descriptor tables, the null descriptor, which
  // is not written below.
  for (uint64_t i = 0; i < 4096; ++i) page[i] = 0;
  uint64_t size = static_cast<uint64_t>(ap_trampoline_end - ap_trampoline_start);
  for (uint64_t i = 0; i < size; ++i) page[i] = static_cast<uint8_t>(ap_trampoline_start[i]);
  poke<uint64_t>(kGdt32 + 8, 0x00CF9A000000FFFF);
  poke<uint64_t>(kGdt32 + 16, 0x00CF92000000FFFF);
  // A table limit is its size less one: three 8-byte entries give 24 - 1 = 0x17.
  poke<uint16_t>(kGdt32Pointer, 0x17);
  poke<uint32_t>(kGdt32Pointer + 2, static_cast<uint32_t>(kGdt32));
  poke<uint64_t>(kGdt64 + 8, 0x00AF9A000000FFFF);
  poke<uint64_t>(kGdt64 + 16, 0x00CF92000000FFFF);
  poke<uint16_t>(kGdt64Pointer, 0x17);
  poke<uint32_t>(kGdt64Pointer + 2, static_cast<uint32_t>(kGdt64));
  // The AP starts on the boot processor's page tables, so kernel addresses mean the same on both.
  poke<uint64_t>(kCr3, x86::read_cr3());
  poke<uint64_t>(kEntry, reinterpret_cast<uint64_t>(&ap_entry));
}

void wait_tsc(uint64_t ticks) {
  // The unsigned difference stays right even if the counter wraps during the wait.
  uint64_t start = x86::rdtsc();
  while (x86::rdtsc() - start < ticks) x86::pause();
}

// Starts the AP of table entry index; false when its stacks could not be had.
bool start_one(uint32_t index, uint32_t apic_id) {
  mm::PageAllocator& pages = mm::page_allocator();
  uint64_t stack = pages.alloc_run(kStackPages);
  if (stack == 0) {
    kprint("SMP: out of memory for AP {} stack, skipping\n", index);
    return false;
  }
  uint64_t ist = pages.alloc_run(kDoubleFaultPages);
  if (ist == 0) {
    kprint("SMP: out of memory for AP {} IST stack, skipping\n", index);
    // Each failure path returns the runs already obtained, so a skipped AP holds no pages.
    mm::free_pages(stack, kStackPages);
    return false;
  }
  uint64_t nmi = pages.alloc_run(kNmiPages);
  if (nmi == 0) {
    kprint("SMP: out of memory for AP {} NMI stack, skipping\n", index);
    mm::free_pages(stack, kStackPages);
    mm::free_pages(ist, kDoubleFaultPages);
    return false;
  }
  // Stacks grow downwards, so what is handed over is the address just past the run: 5 pages up
  // from ist, or ist + 20480.
  ist_double_fault_top = ist + kDoubleFaultPages * mm::kPageSize;
  ist_nmi_top = nmi + kNmiPages * mm::kPageSize;
  poke<uint64_t>(kStackTop, stack + kStackPages * mm::kPageSize);
  poke<uint32_t>(kIndex, index);
  poke<uint32_t>(kApicId, apic_id);
  // Orders the slot writes before the interrupts that start the AP reading them.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Sampled before the wake-up: an AP quick enough to count itself first would otherwise be part
  // of the baseline, and the wait would time out.
  uint32_t before = online_aps.load();

  uint64_t hz = clock::state.tsc_hz;
  x86::send_ipi_command(apic_id, 0x4500);  // INIT, assert
  // A hundredth of a second, so 10 ms; at 3 GHz that is 30,000,000 ticks.
  wait_tsc(hz / 100);
  for (int i = 0; i < 2; ++i) {
    // The low byte is the page number, 0x8000 >> 12 = 8, giving 0x4608. The second round covers a
    // missed first one; a processor already started ignores it.
    x86::send_ipi_command(apic_id, 0x4600 | (kTrampoline >> 12));  // STARTUP at 0x8000
    wait_tsc(hz * 200 / 1'000'000);
  }
  uint64_t start = clock::uptime_ms();
  while (online_aps.load() == before && clock::uptime_ms() - start < 1000) x86::pause();
  if (online_aps.load() == before) {
    kprint("SMP: AP {} timeout (LAPIC ID {})\n", index, apic_id);
    if (online_aps.load() == before) return true;
  }
  kprint("SMP: AP {} online\n", index);
  return true;
}
}  // namespace

void start_application_processors() {
  const acpi::AcpiInfo& acpi = acpi::machine;
  if (acpi.processor_count < 2) {
    kprint("SMP: single CPU, no APs to boot\n");
    return;
  }
  kprint("SMP: BSP LAPIC ID = {}, total CPUs = {}\n", acpi.bsp_apic_id, acpi.processor_count);
  prepare_trampoline();
  for (uint32_t i = 1; i < acpi.processor_count; ++i) {
    uint32_t id = acpi.apic_ids[i];
    // INIT would reset the processor that is running this loop.
    if (id == acpi.bsp_apic_id) continue;
    kprint("SMP: booting AP {} (LAPIC ID {})\n", i, id);
    (void)start_one(i, id);
  }
  uint32_t online = online_aps.load();
  kprint("SMP: {} APs started ({} total CPUs active)\n", online, online + 1);
}

void ap_entry(uint32_t index) {
  // These three values live in places the boot processor refills for the next AP, so they are
  // copied before anything else.
  uint64_t double_fault_top = ist_double_fault_top;
  uint64_t nmi_top = ist_nmi_top;
  uint64_t stack_top = *reinterpret_cast<volatile uint64_t*>(kStackTop);

  sched::TlsBlock tls = sched::make_tls_block();
  x86::write_fs_base(tls.thread_pointer);

  // One run of 10 pages is cut into three stacks of 4, 2 and 4 pages, whose tops lie 0x4000,
  // 0x6000 and 0xA000 above its start.
  uint64_t interrupt_stack = mm::page_allocator().alloc_run(kInterruptPages + kTrapPages + kPageFaultPages);
  if (interrupt_stack == 0) arch::x86_64::panic("SMP: out of memory for interrupt stacks");
  // Each processor needs its own pair, because the TSS holds its private stack tops and the GDT
  // describes that TSS. They are never freed, as the processor refers to them for as long as it
  // runs.
  auto* tss = new x86::Tss{};
  auto* gdt = new x86::Gdt;
  x86::setup_gdt(
      *gdt, *tss,
      x86::IstStacks{double_fault_top, nmi_top, interrupt_stack + kInterruptPages * mm::kPageSize,
                     interrupt_stack + (kInterruptPages + kTrapPages) * mm::kPageSize,
                     interrupt_stack + (kInterruptPages + kTrapPages + kPageFaultPages) * mm::kPageSize});
  x86::load_idt();
  // Without write protection, kernel code could write to pages mapped read-only.
  x86::write_cr0(x86::read_cr0() | x86::kCr0WriteProtect);
  if (x86::extended_state.use_xsave) {
    // Bit 18 is OSXSAVE; xsetbv faults as an invalid instruction until it is set, so the order
    // matters.
    x86::write_cr4(x86::read_cr4() | (uint64_t{1} << 18));
    x86::xsetbv(0, x86::extended_state.xcr0);
  }
  x86::setup_program_entry();
  x86::lapic_timer_start(clock::state.tsc_hz);
  // Must use the same page count as the allocation in start_one, since only the top is handed
  // over.
  uint64_t stack_bottom = stack_top - kStackPages * mm::kPageSize;
  (void)sched::init_ap_core_local(index, x86::lapic_id(), stack_bottom, stack_top);
  sched::register_idle_task(stack_bottom, stack_top);
  // Releases the boot processor from its wait, so it comes after the shared slots are read and the
  // idle task is registered.
  online_aps.fetch_add(1);
  // From here a timer tick can enter the scheduler, which needs the core-local record and idle
  // task set up above.
  x86::enable_interrupts();
  sched::idle_loop();
}

}  // namespace kernel::smp

extern "C" [[noreturn]] void dorvani_ap_entry(uint32_t index) { kernel::smp::ap_entry(index); }
