#pragma once
// The text of the processor-exception reports. Written straight to COM1 by
// the exception handlers (no lock, no allocation); kept apart from them so
// the texts can be checked without a machine.

#include <cstdint>

#include "kernel/lib/text.h"

namespace kernel::arch::x86_64 {

struct FaultInfo {
  uint64_t vector;
  uint64_t error;
  uint64_t rip;
  uint64_t rsp;
  uint64_t cr2;
  uint64_t core;
  uint64_t tid;
  uint64_t prev;
  // The page fault's address lies in a range mapped without access.
  bool guard_page = false;
};

// How a report reads memory around RIP and RSP. Addresses at or above 64 GiB
// are never read; below that, readable decides (an unmapped page would fault
// again inside the report).
struct MemoryView {
  bool (*readable)(uint64_t address);
  uint8_t (*byte)(uint64_t address);
  uint64_t (*qword)(uint64_t address);
};

// The name in a vector's report; null for vectors without a report.
const char* fault_name(uint64_t vector);
// Writes the vector's report. True when the interrupted code goes on (the
// debug, NMI and breakpoint traps); false when the machine must stop.
bool write_fault_report(const lib::Sink& out, const FaultInfo& fault, const MemoryView& memory);

// What the watchdog's report reads of the machine, without a lock.
struct WatchdogView {
  // One past the highest core index in use: a processor that did not start
  // leaves its index empty, and the cores above it must still be listed.
  uint32_t core_slots;
  // The current task of core i; false when the core has no record.
  bool (*current_task)(uint32_t core, uint64_t* tid);
  // One attempt at the DISK_FS lock, released at once: true when it was
  // free, else false with its holder's location number (0 if the holder let
  // go meanwhile).
  bool (*disk_fs_free)(uint16_t* holder);
  uint64_t heap_pages;
};

// The watchdog's report of a machine idle for idle_ms.
void write_watchdog_report(const lib::Sink& out, uint64_t idle_ms, const WatchdogView& view);

}  // namespace kernel::arch::x86_64
