// Proves the way into the kernel by `syscall`: the 128 bytes below the
// caller's stack pointer survive (prebuilt code keeps data there), every
// register but rax, rcx and r11 comes back as it was, and the call's result
// arrives in rax. Once from a stack of its own, as a program thread's, and
// once from the kernel stack itself, as a signal handler's call inside a
// call would be.

#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/logging/kprint.h"
#include "kernel/mm/pages.h"
#include "kernel/sched/core_local.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/task.h"

// Named from the probe's assembly.
extern "C" {
uint64_t saved_rsp, probe_top, result_rax, result_changed, result_damaged;
}

namespace kernel::boot {

namespace {
// getpid by `syscall` with every other register and the red zone filled
// with known values; on stack_top when it is not 0.
void probe(uint64_t stack_top) {
  probe_top = stack_top;
  asm volatile(
      "mov %%rsp, saved_rsp(%%rip)\n\t"
      "mov probe_top(%%rip), %%rax\n\t"
      "test %%rax, %%rax\n\t"
      "cmovnz %%rax, %%rsp\n\t"
      "mov $16, %%ecx\n"
      "1:\n\t"
      "mov $0x5A5A5A5A, %%rax\n\t"
      "mov %%rax, -136(%%rsp,%%rcx,8)\n\t"
      "loop 1b\n\t"
      "mov $0x1101, %%ebx\n\t"
      "mov $0x1102, %%edi\n\t"
      "mov $0x1103, %%esi\n\t"
      "mov $0x1104, %%edx\n\t"
      "mov $0x1105, %%r8d\n\t"
      "mov $0x1106, %%r9d\n\t"
      "mov $0x1107, %%r10d\n\t"
      "mov $0x1108, %%r12d\n\t"
      "mov $0x1109, %%r13d\n\t"
      "mov $0x110A, %%r14d\n\t"
      "mov $0x110B, %%r15d\n\t"
      "mov $39, %%eax\n\t"
      "syscall\n\t"
      "mov %%rax, result_rax(%%rip)\n\t"
      "xor %%ecx, %%ecx\n\t"
      "cmp $0x1101, %%rbx\n\tsetne %%r11b\n\tmovzbl %%r11b, %%r11d\n\tadd %%r11, %%rcx\n\t"
      "cmp $0x1102, %%rdi\n\tsetne %%r11b\n\tmovzbl %%r11b, %%r11d\n\tadd %%r11, %%rcx\n\t"
      "cmp $0x1103, %%rsi\n\tsetne %%r11b\n\tmovzbl %%r11b, %%r11d\n\tadd %%r11, %%rcx\n\t"
      "cmp $0x1104, %%rdx\n\tsetne %%r11b\n\tmovzbl %%r11b, %%r11d\n\tadd %%r11, %%rcx\n\t"
      "cmp $0x1105, %%r8\n\tsetne %%r11b\n\tmovzbl %%r11b, %%r11d\n\tadd %%r11, %%rcx\n\t"
      "cmp $0x1106, %%r9\n\tsetne %%r11b\n\tmovzbl %%r11b, %%r11d\n\tadd %%r11, %%rcx\n\t"
      "cmp $0x1107, %%r10\n\tsetne %%r11b\n\tmovzbl %%r11b, %%r11d\n\tadd %%r11, %%rcx\n\t"
      "cmp $0x1108, %%r12\n\tsetne %%r11b\n\tmovzbl %%r11b, %%r11d\n\tadd %%r11, %%rcx\n\t"
      "cmp $0x1109, %%r13\n\tsetne %%r11b\n\tmovzbl %%r11b, %%r11d\n\tadd %%r11, %%rcx\n\t"
      "cmp $0x110A, %%r14\n\tsetne %%r11b\n\tmovzbl %%r11b, %%r11d\n\tadd %%r11, %%rcx\n\t"
      "cmp $0x110B, %%r15\n\tsetne %%r11b\n\tmovzbl %%r11b, %%r11d\n\tadd %%r11, %%rcx\n\t"
      "mov %%rcx, result_changed(%%rip)\n\t"
      "xor %%r8d, %%r8d\n\t"
      "mov $16, %%ecx\n"
      "2:\n\t"
      "mov $0x5A5A5A5A, %%rax\n\t"
      "cmp %%rax, -136(%%rsp,%%rcx,8)\n\t"
      "setne %%al\n\t"
      "movzbl %%al, %%eax\n\t"
      "add %%rax, %%r8\n\t"
      "loop 2b\n\t"
      "mov %%r8, result_damaged(%%rip)\n\t"
      "mov saved_rsp(%%rip), %%rsp"
      :
      :
      : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
        "memory", "cc");
}

void report(const char* where) {
  logging::kprint("test: {}: result {}, registers changed {}, red zone damaged {}\n", where, result_rax,
                  result_changed, result_damaged);
}
}  // namespace

void run_program(int, char**, char**) {
  // From a stack of its own: the kernel stack lies below every live frame
  // of this context, as it would below nothing for a program thread.
  sched::CoreLocal* core = sched::current_core();
  sched::Task* self = sched::current_task();
  uint64_t here;
  asm volatile("mov %%rsp, %0" : "=r"(here));
  uint64_t saved_top = core->kernel_stack_top;
  uint64_t lowered = (here - 1024) & ~uint64_t{15};
  {
    arch::x86_64::InterruptGuard irq;
    core->kernel_stack_top = lowered;
    self->kernel_stack_top = lowered;
  }
  uint64_t stack = mm::page_allocator().alloc_run(4);
  probe(stack + 4 * 4096);
  {
    arch::x86_64::InterruptGuard irq;
    core->kernel_stack_top = saved_top;
    self->kernel_stack_top = saved_top;
  }
  report("from a program stack");
  probe(0);
  report("from the kernel stack");
  arch::x86_64::reset_machine();
}

}  // namespace kernel::boot
