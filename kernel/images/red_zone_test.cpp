// Proves that interrupts leave the 128 bytes below the interrupted stack
// pointer alone (prebuilt code keeps data there): on the boot stack, which is
// the running context's kernel stack, and on a stack of its own, as a
// program thread's would be.

#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/interrupts/dispatch.h"
#include "kernel/logging/kprint.h"
#include "kernel/mm/pages.h"
#include "kernel/sched/core_local.h"

namespace kernel::boot {

namespace {
// Fills the red zone, waits for 30 timer ticks with interrupts on, and counts
// the quadwords of the red zone that changed. With stack_top non-zero it
// runs on that stack.
uint64_t red_zone_damage(uint64_t stack_top) {
  uint64_t damaged;
  asm volatile(
      "mov %%rsp, %%r9\n\t"
      "test %[top], %[top]\n\t"
      "cmovnz %[top], %%rsp\n\t"
      "mov $16, %%ecx\n"
      "1:\n\t"
      "mov %[pattern], %%rax\n\t"
      "mov %%rax, -136(%%rsp,%%rcx,8)\n\t"
      "loop 1b\n\t"
      "mov (%[ticks]), %%rax\n\t"
      "add $30, %%rax\n"
      "2:\n\t"
      "pause\n\t"
      "cmp (%[ticks]), %%rax\n\t"
      "ja 2b\n\t"
      "xor %%r8d, %%r8d\n\t"
      "mov $16, %%ecx\n"
      "3:\n\t"
      "mov %[pattern], %%rax\n\t"
      "cmp %%rax, -136(%%rsp,%%rcx,8)\n\t"
      "setne %%al\n\t"
      "movzbl %%al, %%eax\n\t"
      "add %%rax, %%r8\n\t"
      "loop 3b\n\t"
      "mov %%r9, %%rsp\n\t"
      "mov %%r8, %[damaged]"
      : [damaged] "=r"(damaged)
      : [top] "r"(stack_top), [pattern] "i"(0x5A5A5A5A), [ticks] "r"(&interrupts::tick_mark_counter)
      : "rax", "rcx", "r8", "r9", "memory", "cc");
  return damaged;
}
}  // namespace

void run_program(int, char**, char**) {
  logging::kprint("test: red zone on the boot stack: {} damaged\n", red_zone_damage(0));
  // Leaving for a stack of its own, the context keeps its live frames: its
  // kernel stack is what lies below them.
  sched::CoreLocal* core = sched::current_core();
  uint64_t saved_top = core->kernel_stack_top;
  uint64_t here;
  asm volatile("mov %%rsp, %0" : "=r"(here));
  core->kernel_stack_top = (here - 512) & ~uint64_t{15};
  uint64_t stack = mm::page_allocator().alloc_run(4);
  uint64_t damaged = red_zone_damage(stack + 4 * 4096);
  core->kernel_stack_top = saved_top;
  logging::kprint("test: red zone on a program stack: {} damaged\n", damaged);
  arch::x86_64::reset_machine();
}

}  // namespace kernel::boot
