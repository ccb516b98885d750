#include "kernel/arch/x86_64/program_entry.h"

#include "kernel/arch/x86_64/cpu.h"

extern "C" void syscall_entry();

namespace kernel::arch::x86_64 {

namespace {
constexpr uint32_t kMsrEfer = 0xC0000080;
constexpr uint32_t kMsrStar = 0xC0000081;
constexpr uint32_t kMsrLstar = 0xC0000082;
constexpr uint32_t kMsrFmask = 0xC0000084;
constexpr uint64_t kEferSyscall = 1;
// TF, IF, DF, IOPL, NT and AC: the entry runs with interrupts off until it
// stands on the kernel stack.
constexpr uint64_t kEntryMask = 0x47700;
}  // namespace

void setup_program_entry() {
  wrmsr(kMsrEfer, rdmsr(kMsrEfer) | kEferSyscall);
  wrmsr(kMsrStar, kKernelCode << 32);
  wrmsr(kMsrLstar, reinterpret_cast<uint64_t>(&syscall_entry));
  wrmsr(kMsrFmask, kEntryMask);
}

}  // namespace kernel::arch::x86_64
