/*
 * Runs the fault and watchdog report writers over made-up memory and probes and compares the text
 * they produce. report() hands a FaultInfo to write_fault_report together with kMemory and a
 * string sink, so the expected values follow from the addresses alone. The watchdog test passes
 * plain functions as its core and disk-lock probes in the same way. No real fault, core or disk
 * takes part.
 */
#include "kernel/arch/x86_64/fault_report.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel/tests/string_sink.h"

namespace kernel::arch::x86_64::tests::fault_report_test {
namespace {

// Memory below 64 GiB reads as its address's low byte (bytes) or the address
// itself (quadwords), except one unmapped page.
constexpr uint64_t kUnmapped = 0x5000;
// Compares page numbers, so 0x5000 to 0x5fff is refused. Addresses beyond 64 GiB get true here, so
// the tests of that limit rest on the writer's own check.
bool readable(uint64_t a) { return a / 4096 != kUnmapped / 4096; }
uint8_t byte(uint64_t a) { return static_cast<uint8_t>(a); }
uint64_t qword(uint64_t a) { return a; }
constexpr MemoryView kMemory{readable, byte, qword};

std::string report(FaultInfo f, bool* goes_on = nullptr) {
  testing::StringSink out;
  bool on = write_fault_report(out.sink(), f, kMemory);
  if (goes_on != nullptr) *goes_on = on;
  return out.text;
}

TEST(FaultReport, ShortFormsAndWhetherTheMachineGoesOn) {
  bool on;
  // The braces fill FaultInfo in order: vector, error code, RIP, RSP, fault address, core, task
  // id, previous task id.
  EXPECT_EQ(report({3, 0, 0x1234, 0x8000}, &on),
            "\n!!! BREAKPOINT at RIP=0x0000000000001234 RSP=0x0000000000008000\n");
  EXPECT_TRUE(on);
  // The error code 0x55 must not show up: this form prints RIP and RSP alone.
  EXPECT_EQ(report({8, 0x55, 0x10, 0x20}, &on),
            "\n!!! DOUBLE FAULT at RIP=0x0000000000000010 RSP=0x0000000000000020\n");
  EXPECT_FALSE(on);
  EXPECT_EQ(report({11, 0x18, 0x10, 0x20}),
            "\n!!! SEGMENT NOT PRESENT at RIP=0x0000000000000010 RSP=0x0000000000000020 "
            "error=0x0000000000000018\n");
  EXPECT_EQ(report({19, 0, 0x10, 0x20}), "\n!!! SIMD FLOATING POINT at RIP=0x0000000000000010\n");
  EXPECT_EQ(report({17, 0, 0x10, 0x20}),
            "\n!!! ALIGNMENT CHECK error=0x0000000000000000 at RIP=0x0000000000000010\n");
}

TEST(FaultReport, InvalidOpcodeShowsBytesAndStackWithQuestionMarksWhereUnreadable) {
  // The stack window starts at 0x5010 - 32 = 0x4ff0 and holds 96 / 8 = 12 quadwords: two are
  // readable, and the ten from 0x5000 on become question marks.
  std::string text = report({6, 0, 0x100, 0x5010, 0, 1, 7, 3});
  EXPECT_EQ(text,
            "\n!!! INVALID OPCODE at RIP=0x0000000000000100 RSP=0x0000000000005010 core=0x0000000000000001"
            " tid=0x0000000000000007 prev=0x0000000000000003"
            "\n  bytes@RIP: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "
            "\n  stack[RSP-32..RSP+64]: 0x0000000000004ff0 0x0000000000004ff8 "
            "???????????????? ???????????????? ???????????????? ???????????????? ???????????????? "
            "???????????????? ???????????????? ???????????????? ???????????????? ???????????????? \n");
  // A stack pointer beyond 64 GiB: nothing is read, no nested fault.
  text = report({6, 0, uint64_t{1} << 40, uint64_t{1} << 40});
  EXPECT_EQ(text.find("bytes@RIP"), std::string::npos);
  EXPECT_NE(text.find("stack[RSP-32..RSP+64]: ????????????????"), std::string::npos);
}

TEST(FaultReport, PageFaultOnFetchHasNoBytesLine) {
  // Error 0x11 sets bit 0 (present) and bit 4 (instruction fetch); the clear bits 1 and 2 read as
  // READ and KERNEL.
  std::string text = report({14, 0x11, 0x9000, 0x2000, 0x9000});
  EXPECT_NE(text.find("\n!!! PAGE FAULT addr=0x0000000000009000 error=0x0000000000000011 at RIP="),
            std::string::npos);
  EXPECT_NE(text.find("\n  error bits: PRESENT READ KERNEL INSTR_FETCH \n  stack[RSP-128..RSP+768]:\n"),
            std::string::npos);
  EXPECT_EQ(text.find("bytes@RIP"), std::string::npos);
  // A data access to 0x40 from code at 0x9000: the code itself is readable, so its bytes are
  // shown.
  text = report({14, 0x6, 0x9000, 0x2000, 0x40});
  EXPECT_NE(text.find("error bits: NOT_PRESENT WRITE USER \n  bytes@RIP: 00 01"), std::string::npos);
  EXPECT_EQ(text.find("guard page"), std::string::npos);
  // A touch of a guard page (an overflowing stack) says so after the dump.
  FaultInfo overflow{14, 0x2, 0x9000, 0x2000, 0x1ff8};
  overflow.guard_page = true;
  text = report(overflow);
  // 70 is the length of the expected ending, both newlines included; it must change with that
  // text.
  EXPECT_EQ(text.substr(text.size() - 70),
            "\n  in a guard page: a stack overflow, or memory mapped without access\n");
}

TEST(FaultReport, StackDumpSkipsWhatCannotBeRead) {
  // The window begins at 0x4f80 - 128 = 0x4f00, so the last readable quadword before the unmapped
  // page is at 0x4ff8.
  std::string text = report({13, 0, 0x100, 0x4f80});  // dump runs into the unmapped page at 0x5000
  EXPECT_NE(
      text.find("\n!!! GP FAULT error=0x0000000000000000 at RIP=0x0000000000000100 RSP=0x0000000000004f80"),
      std::string::npos);
  EXPECT_NE(text.find("    0x0000000000004f00: 0x0000000000004f00\n"), std::string::npos);
  EXPECT_NE(text.find("    0x0000000000004ff8: 0x0000000000004ff8\n"), std::string::npos);
  EXPECT_EQ(text.find("    0x0000000000005000"), std::string::npos);
  // Near 64 GiB the dump stops at the limit; beyond it there are no lines at all.
  text = report({13, 0, 0x100, (uint64_t{1} << 36) + 256});
  EXPECT_EQ(text.find("    0x"), std::string::npos);
  // RSP is 0xfffffffc0 here; the line looked for is the one at RSP - 8, and the window crosses the
  // limit.
  text = report({13, 0, 0x100, (uint64_t{1} << 36) - 64});
  EXPECT_NE(text.find("    0x0000000fffffffb8: "), std::string::npos);
  EXPECT_EQ(text.find("    0x0000001000000000"), std::string::npos);
}

// Cores 0 and 2 started, core 1 did not (its stacks could not be had): the
// report must still reach core 2. The lock is held by location 2 or free.
bool two_of_three(uint32_t core, uint64_t* tid) {
  if (core == 1) return false;
  *tid = 0x10 + core;
  return true;
}
// True means the lock is free; the holder is then left unwritten.
bool disk_free(uint16_t*) { return true; }
bool disk_held(uint16_t* holder) {
  *holder = 2;
  return false;
}

TEST(WatchdogReport, ListsEveryCoreUpToTheHighestAndTheDiskLockAsItIs) {
  testing::StringSink held;
  write_watchdog_report(held.sink(), 3012, {3, two_of_three, disk_held, 1024});
  EXPECT_EQ(held.text,
            "\n!!! WATCHDOG TIMEOUT (3012ms idle)\n"
            "  CPU 0: tid=0x0000000000000010\n"
            "  CPU 1: (not initialized)\n"
            "  CPU 2: tid=0x0000000000000012\n"
            "  DISK_FS: locked (loc=2)\n"
            "  heap_pages=1024\n");
  testing::StringSink free;
  write_watchdog_report(free.sink(), 5, {1, two_of_three, disk_free, 7});
  EXPECT_EQ(free.text,
            "\n!!! WATCHDOG TIMEOUT (5ms idle)\n"
            "  CPU 0: tid=0x0000000000000010\n"
            "  DISK_FS: free\n"
            "  heap_pages=7\n");
}

}  // namespace
}  // namespace kernel::arch::x86_64::tests::fault_report_test
