/*
 * Turns the vectors the entry stubs deliver into kernel work. A page fault is first offered to the
 * program-memory resolver; other exceptions, and faults it does not resolve, go to the fault
 * report, and the machine resets unless the report lets the code go on. An interrupt is switched
 * on its vector to its handler. The timer tick checks the watchdog on core 0, wakes sleepers, runs
 * the registered tick work, re-arms its deadline and preempts last. Both hooks are stored with
 * release and loaded with acquire, so they can be set while ticks already run.
 */
#include "kernel/interrupts/dispatch.h"

#include "kernel/acpi/machine.h"
#include "kernel/arch/x86_64/apic.h"
#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/fault_report.h"
#include "kernel/arch/x86_64/interrupts.h"
#include "kernel/arch/x86_64/reset.h"
#include "kernel/arch/x86_64/serial.h"
#include "kernel/arch/x86_64/tlb.h"
#include "kernel/clock/clock.h"
#include "kernel/mm/pages.h"
#include "kernel/mm/paging.h"
#include "kernel/mm/program_memory.h"
#include "kernel/sched/core_local.h"
#include "kernel/sched/scheduler.h"

namespace kernel::interrupts {

std::atomic<uint64_t> tick_mark_counter{0};

namespace {
std::atomic<bool (*)()> tick_work{nullptr};

using namespace arch::x86_64;
using sched::watchdog_last_progress_ms;
using sched::watchdog_timeout_ms;

bool readable(uint64_t address) { return mm::page_mapped(address); }
uint8_t read_byte(uint64_t address) { return *reinterpret_cast<const volatile uint8_t*>(address); }
uint64_t read_qword(uint64_t address) { return *reinterpret_cast<const volatile uint64_t*>(address); }

// False for an index past the table or a core without an entry; *tid is then left as it was.
bool core_task(uint32_t index, uint64_t* tid) {
  sched::CoreLocal* core = index < sched::kMaxCores ? sched::core_table[index] : nullptr;
  if (core == nullptr) return false;
  *tid = core->current_tid;
  return true;
}

std::atomic<bool (*)(uint16_t*)> disk_fs_probe{nullptr};

// Before the disk file system is there, nothing can hold its lock.
bool disk_fs_free(uint16_t* holder) {
  bool (*probe)(uint16_t*) = disk_fs_probe.load(std::memory_order_acquire);
  return probe == nullptr || probe(holder);
}

// The report and the machine stop.
[[noreturn]] void watchdog_expired(uint64_t idle_ms) {
  // Clamped to 1..kMaxCores: a limit still at 0 counts as one core, and a larger one would run
  // past core_table.
  uint32_t slots = sched::core_slot_limit.load();
  if (slots == 0) slots = 1;
  if (slots > sched::kMaxCores) slots = sched::kMaxCores;
  write_watchdog_report(raw_sink(), idle_ms,
                        {slots, core_task, disk_fs_free, mm::page_allocator().counters().heap_pages.load()});
  // Other cores see the flag at their next tick and halt there; the 5 ms spin below gives them
  // time for it before the machine goes down.
  halt_flag.store(1, std::memory_order_relaxed);
  uint64_t start = clock::monotonic_ns();
  while (clock::monotonic_ns() - start < 5'000'000) pause();
  power_off_or_reset();
}

// An idle core ticks every 10 ms, but no later than its next deadline,
// unless the tick's work expects more at once.
uint64_t next_tick_delay(sched::CoreLocal* core, bool work_pending) {
  // TSC cycles in a millisecond: at 3 GHz 3,000,000, so a full idle delay is 30,000,000.
  uint64_t per_ms = clock::state.tsc_hz / 1000;
  bool idle = !work_pending && core != nullptr &&
              (core->idling || (core->idle_task != nullptr && core->current_task == core->idle_task));
  if (!idle) return per_ms;
  uint64_t ms = 10;
  // Only tried, because the timer interrupt must not wait for a holder; when the lock is taken the
  // delay stays at 10 ms.
  if (core->sleepers_lock.try_lock()) {
    uint64_t first = core->sleepers.first_deadline();
    core->sleepers_lock.unlock();
    uint64_t now = clock::uptime_ms();
    // With now at 1000, a deadline of 1004 gives 4 ms and one of 1500 leaves 10. One at or before
    // 1000 gives 1, which also keeps the subtraction below from wrapping.
    if (first <= now) {
      ms = 1;
    } else if (first - now < ms) {
      ms = first - now;
    }
  }
  return per_ms * ms;
}

void timer_interrupt() {
  if (halt_flag.load(std::memory_order_relaxed) != 0) {
    lapic_eoi();
    halt_forever();
  }
  sched::CoreLocal* core = sched::current_core();
  // A core without per-core data yet counts as core 0.
  if (core == nullptr || core->core_index == 0) {
    if (watchdog_timeout_ms != 0) {
      uint64_t now = clock::uptime_ms();
      uint64_t last = watchdog_last_progress_ms.load(std::memory_order_relaxed);
      // A progress stamp later than now counts as no idle time; the unsigned difference would wrap
      // and fire the watchdog.
      uint64_t idle = now > last ? now - last : 0;
      if (idle > watchdog_timeout_ms) watchdog_expired(idle);
    }
    uint64_t before = tick_mark_counter.fetch_add(1, std::memory_order_relaxed);
    // A liveness mark on the console every 10,000 ticks, only when the port is idle.
    if (before % 10000 == 0 && (inb(kCom1LineStatus) & kTransmitEmpty) != 0) outb(kCom1, 'T');
  }
  sched::tick_sleepers();
  bool (*work)() = tick_work.load(std::memory_order_acquire);
  bool work_pending = work != nullptr && work();
  // Acknowledged before preempt, which may switch to another task: until then the local APIC holds
  // back further timer interrupts on this core.
  lapic_eoi();
  // A TSC deadline fires once per write, so without this line the core would get no further tick.
  if (tsc_deadline_mode) wrmsr(kMsrTscDeadline, rdtsc() + next_tick_delay(core, work_pending));
  sched::preempt();
}

// The legacy timer route stays masked after boot; a stray one still does the
// tick's work, without preempting.
void legacy_timer_interrupt() {
  sched::tick_sleepers();
  lapic_eoi();
}

void reschedule_interrupt() {
  lapic_eoi();
  sched::preempt();
}

void lapic_error_interrupt() {
  // The write makes the APIC latch the errors gathered so far into the register, which the read
  // then returns.
  mmio_write32(kLapicBase + 0x280, 0);
  uint32_t esr = mmio_read32(kLapicBase + 0x280);
  serial_write_raw("\n!!! LAPIC ERROR ESR=");
  serial_write_hex(esr);
  serial_write_raw("\n");
  lapic_eoi();
}

}  // namespace

void set_tick_work(bool (*work)()) { tick_work.store(work, std::memory_order_release); }

void set_watchdog_disk_probe(bool (*probe)(uint16_t* holder)) {
  disk_fs_probe.store(probe, std::memory_order_release);
}

}  // namespace kernel::interrupts

using kernel::arch::x86_64::InterruptFrame;

extern "C" void dorvani_exception_dispatch(InterruptFrame* frame) {
  namespace x86 = kernel::arch::x86_64;
  namespace irq = kernel::interrupts;
  kernel::sched::CoreLocal* core = kernel::sched::current_core();
  // Read early, since another page fault on this core would overwrite it.
  uint64_t cr2 = x86::read_cr2();
  if (frame->vector == 14) {
    // A first touch of the program's memory: map the page and go on.
    kernel::mm::PageCache* cache =
        core != nullptr && kernel::sched::scheduler_running() ? &core->page_cache : nullptr;
    if (kernel::mm::resolve_program_fault(cr2, frame->error, cache)) return;
  }
  // CR2 belongs to page faults alone, so the guard-page test is made only for vector 14.
  x86::FaultInfo fault{frame->vector,
                       frame->error,
                       frame->rip,
                       frame->rsp,
                       cr2,
                       core != nullptr ? core->core_index : 0,
                       core != nullptr ? core->current_tid : 0,
                       core != nullptr ? core->previous_tid : 0,
                       frame->vector == 14 && kernel::mm::in_guard_page(cr2)};
  if (x86::write_fault_report(x86::raw_sink(), fault, {irq::readable, irq::read_byte, irq::read_qword}))
    return;
  x86::reset_machine();
}

extern "C" void dorvani_interrupt_dispatch(InterruptFrame* frame) {
  namespace x86 = kernel::arch::x86_64;
  namespace irq = kernel::interrupts;
  switch (frame->vector) {
    case x86::kVectorLegacyTimer:
      irq::legacy_timer_interrupt();
      break;
    case x86::kVectorTimer:
      irq::timer_interrupt();
      break;
    case x86::kVectorReschedule:
      irq::reschedule_interrupt();
      break;
    case x86::kVectorTlbShootdown:
      x86::tlb_shootdown_interrupt();
      break;
    case x86::kVectorLapicError:
      irq::lapic_error_interrupt();
      break;
    case x86::kVectorPowerButton:
      kernel::acpi::power_button_interrupt();
      break;
    // An unexpected vector is still acknowledged, or it would block those of its priority and
    // below.
    default:
      x86::lapic_eoi();
      break;
  }
}
