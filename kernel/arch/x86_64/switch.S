// The task switch and the first frame of a new task.
//
// switch_context(rdi old context block, rsi new stack pointer, rdx new FS
// base, rcx old save area or 0, r8 new save area or 0, r9 use XSAVE): saves
// the FS base, the extended state and the callee-saved registers of the
// running task, loads the new task's, and returns into it. It returns on
// the old stack when a later switch selects the old task again.

  .text
  .globl switch_context
switch_context:
  mov %rdx, %r10                    // xsave takes its mask in edx:eax
  rdfsbase %rax
  mov %rax, 8(%rdi)
  mov $-1, %eax
  mov $-1, %edx
  test %rcx, %rcx
  jz 2f
  test %r9, %r9
  jz 1f
  xsave64 (%rcx)
  jmp 2f
1:
  fxsave64 (%rcx)
2:
  test %r8, %r8
  jz 4f
  test %r9, %r9
  jz 3f
  xrstor64 (%r8)
  jmp 4f
3:
  fxrstor64 (%r8)
4:
  wrfsbase %r10
  push %rbp
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  mov %rsp, 0(%rdi)
  mov %rsi, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbx
  pop %rbp
  cmpq $0x100000, (%rsp)            // a return address in the first MiB is no task's
  jb 5f
  ret
5:
  ud2

// A new task's first frame returns here with its entry in r12 and its
// argument in r13.
  .globl task_entry_trampoline
task_entry_trampoline:
  mov %r12, %rdi
  mov %r13, %rsi
  call dorvani_task_entry
  ud2

  .section .note.GNU-stack, "", @progbits
