/*
 * Formats exception and watchdog reports into a caller's sink. write_fault_report looks up the
 * name, then picks the fields and memory dumps by vector; its result tells the caller whether the
 * interrupted code may go on. Memory around RIP and RSP is read through MemoryView's callbacks,
 * and only after can_read has accepted the address, because a fault while reporting would hide the
 * first one. The watchdog report gets its machine state through callbacks in the same way.
 */
#include "kernel/arch/x86_64/fault_report.h"

namespace kernel::arch::x86_64 {

namespace {
constexpr uint64_t kDumpLimit = uint64_t{1} << 36;  // 64 GiB

// Checking the first and last byte is enough because the sizes used here are 1 and 8, which span
// at most two pages: 8 bytes at 0x1FFC touch 0x1FFC and 0x2003. The limit is tested first, so
// readable is not asked about a start address beyond it.
bool can_read(const MemoryView& memory, uint64_t address, uint64_t size) {
  return address < kDumpLimit && memory.readable(address) && memory.readable(address + size - 1);
}

void bytes_at_rip(const lib::Sink& out, const FaultInfo& f, const MemoryView& memory) {
  if (f.rip >= kDumpLimit) return;
  static constexpr char kHex[] = "0123456789abcdef";
  out.put("\n  bytes@RIP: ");
  for (uint64_t i = 0; i < 16; ++i) {
    if (!can_read(memory, f.rip + i, 1)) {
      out.put("?? ");
      continue;
    }
    uint8_t b = memory.byte(f.rip + i);
    char text[3] = {kHex[b >> 4], kHex[b & 15], ' '};
    out.put(text, 3);
  }
}

void stack_lines(const lib::Sink& out, const FaultInfo& f, const MemoryView& memory) {
  out.put("\n  stack[RSP-128..RSP+768]:\n");
  // 112 words of 8 bytes are 896 bytes: 128 below RSP, where the red zone lies, and 768 from RSP
  // up. With an RSP under 128 the subtraction wraps to a huge address, which can_read refuses, so
  // those lines are left out.
  for (uint64_t i = 0; i < 112; ++i) {
    uint64_t address = f.rsp - 128 + i * 8;
    if (!can_read(memory, address, 8)) continue;
    out.put("    ");
    out.hex16(address);
    out.put(": ");
    out.hex16(memory.qword(address));
    out.put("\n");
  }
}

void who(const lib::Sink& out, const FaultInfo& f) {
  out.put(" core=");
  out.hex16(f.core);
  out.put(" tid=");
  out.hex16(f.tid);
}

void at_rip_rsp(const lib::Sink& out, const FaultInfo& f) {
  out.put(" at RIP=");
  out.hex16(f.rip);
  out.put(" RSP=");
  out.hex16(f.rsp);
}
}  // namespace

// Vectors 9, 15 and those above 21 give null, which write_fault_report replaces with its own text.
const char* fault_name(uint64_t vector) {
  switch (vector) {
    case 0:
      return "DIVIDE ERROR";
    case 1:
      return "DEBUG";
    case 2:
      return "NMI";
    case 3:
      return "BREAKPOINT";
    case 4:
      return "OVERFLOW";
    case 5:
      return "BOUND RANGE EXCEEDED";
    case 6:
      return "INVALID OPCODE";
    case 7:
      return "DEVICE NOT AVAILABLE";
    case 8:
      return "DOUBLE FAULT";
    case 10:
      return "INVALID TSS";
    case 11:
      return "SEGMENT NOT PRESENT";
    case 12:
      return "STACK SEGMENT FAULT";
    case 13:
      return "GP FAULT";
    case 14:
      return "PAGE FAULT";
    case 16:
      return "X87 FLOATING POINT";
    case 17:
      return "ALIGNMENT CHECK";
    case 18:
      return "MACHINE CHECK";
    case 19:
      return "SIMD FLOATING POINT";
    case 20:
      return "VIRTUALIZATION EXCEPTION";
    case 21:
      return "CP PROTECTION";
    default:
      return nullptr;
  }
}

bool write_fault_report(const lib::Sink& out, const FaultInfo& f, const MemoryView& memory) {
  const char* name = fault_name(f.vector);
  if (name == nullptr) name = "UNEXPECTED VECTOR";
  out.put("\n!!! ");
  out.put(name);
  switch (f.vector) {
    case 6:
      at_rip_rsp(out, f);
      who(out, f);
      out.put(" prev=");
      out.hex16(f.prev);
      bytes_at_rip(out, f, memory);
      out.put("\n  stack[RSP-32..RSP+64]: ");
      // 12 words cover 32 bytes below RSP and 64 from it up. Unreadable ones print a placeholder
      // instead of being skipped, because this line shows no addresses and position alone
      // identifies a word.
      for (uint64_t i = 0; i < 12; ++i) {
        uint64_t address = f.rsp - 32 + i * 8;
        if (can_read(memory, address, 8)) {
          out.hex16(memory.qword(address));
        } else {
          out.put("????????????????");
        }
        out.put(" ");
      }
      out.put("\n");
      return false;
    case 13:
      out.put(" error=");
      out.hex16(f.error);
      at_rip_rsp(out, f);
      who(out, f);
      bytes_at_rip(out, f, memory);
      stack_lines(out, f, memory);
      return false;
    case 14: {
      out.put(" addr=");
      out.hex16(f.cr2);
      out.put(" error=");
      out.hex16(f.error);
      at_rip_rsp(out, f);
      who(out, f);
      out.put("\n  error bits: ");
      // Error 2, for example, prints NOT_PRESENT WRITE KERNEL.
      out.put((f.error & 1) ? "PRESENT " : "NOT_PRESENT ");
      out.put((f.error & 2) ? "WRITE " : "READ ");
      out.put((f.error & 4) ? "USER " : "KERNEL ");
      bool fetch = (f.error & 16) != 0;
      if (fetch) out.put("INSTR_FETCH ");
      // On an instruction fetch the fault concerns the code page itself, so the bytes at RIP are
      // not dumped.
      if (!fetch) bytes_at_rip(out, f, memory);
      stack_lines(out, f, memory);
      if (f.guard_page) out.put("  in a guard page: a stack overflow, or memory mapped without access\n");
      return false;
    }
    case 10:
    case 11:
    case 12:
      at_rip_rsp(out, f);
      out.put(" error=");
      out.hex16(f.error);
      out.put("\n");
      return false;
    case 16:
    case 18:
    case 19:
    case 20:
      out.put(" at RIP=");
      out.hex16(f.rip);
      out.put("\n");
      return false;
    case 17:
    case 21:
      out.put(" error=");
      out.hex16(f.error);
      out.put(" at RIP=");
      out.hex16(f.rip);
      out.put("\n");
      return false;
    default:
      at_rip_rsp(out, f);
      out.put("\n");
      // Vectors 0, 4, 5, 7 and 8 and the unnamed ones also end here and return false; only debug,
      // NMI and breakpoint let the code resume.
      return f.vector == 1 || f.vector == 2 || f.vector == 3;
  }
}

void write_watchdog_report(const lib::Sink& out, uint64_t idle_ms, const WatchdogView& view) {
  out.put("\n!!! WATCHDOG TIMEOUT (");
  out.dec(idle_ms);
  out.put("ms idle)\n");
  for (uint32_t i = 0; i < view.core_slots; ++i) {
    out.put("  CPU ");
    out.dec(i);
    out.put(": ");
    uint64_t tid = 0;
    // tid is printed only when the callback returns true, so a core without a record still gets
    // its line.
    if (view.current_task(i, &tid)) {
      out.put("tid=");
      out.hex16(tid);
    } else {
      out.put("(not initialized)");
    }
    out.put("\n");
  }
  uint16_t holder = 0;
  if (view.disk_fs_free(&holder)) {
    out.put("  DISK_FS: free\n");
  } else {
    out.put("  DISK_FS: locked (loc=");
    out.dec(holder);
    out.put(")\n");
  }
  out.put("  heap_pages=");
  out.dec(view.heap_pages);
  out.put("\n");
}

}  // namespace kernel::arch::x86_64
