#pragma once
// The way in and out of the program's code: the `syscall` instruction (at
// ring 0, where the program runs too) enters the kernel through
// syscall_entry, which moves to the task's kernel stack, saves every
// register in a ProgramFrame and calls the Linux layer; the way back (and a
// new thread's or the program's first entry) is iretq from such a frame,
// never sysret, which would drop to ring 3.

#include <cstdint>

namespace kernel::arch::x86_64 {

// The registers of the program at a system call, in the order the entry
// pushes them (lowest address first); the tail is an iretq frame.
struct ProgramFrame {
  uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rdi, rsi, rdx, rcx, rax;
  uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(ProgramFrame) == 20 * 8);

constexpr uint64_t kKernelCode = 0x08;
constexpr uint64_t kKernelData = 0x10;
constexpr uint64_t kFlagInterrupts = 0x200;

// This processor: EFER.SCE, STAR (the kernel's code and data selectors),
// LSTAR (syscall_entry) and FMASK (interrupts, direction, trap, alignment
// check and nested task off on entry).
void setup_program_entry();

}  // namespace kernel::arch::x86_64

extern "C" {
// Loads the registers of frame and continues the program there; interrupts
// masked by the caller, restored from frame->rflags. The frame may lie on
// the caller's own stack: nothing of that stack is used afterwards.
[[noreturn]] void enter_program(const kernel::arch::x86_64::ProgramFrame* frame);
}
