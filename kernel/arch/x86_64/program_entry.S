// syscall_entry: the target of the program's `syscall`. The processor left
// the program's stack pointer alone, the return address in rcx, the flags
// in r11 and interrupts off. The program may keep data in the 128 bytes
// below its stack pointer, so nothing is pushed there: the entry moves to
// the running task's kernel stack first (to its top, or below the current
// stack pointer when a handler of a signal, running inside a system call on
// that stack, makes a call of its own), builds a ProgramFrame, and calls
// dorvani_syscall_dispatch(frame) with interrupts on. The way back is iretq
// from the frame.

#define CORE_KERNEL_STACK_TOP 8
#define CORE_KERNEL_STACK_BOTTOM 16
#define CORE_PROGRAM_SCRATCH 24

  .text
  .globl syscall_entry
syscall_entry:
  mov %rsp, %gs:CORE_PROGRAM_SCRATCH
  cmp %gs:CORE_KERNEL_STACK_TOP, %rsp
  ja 1f
  cmp %gs:CORE_KERNEL_STACK_BOTTOM, %rsp
  jb 1f
  sub $128, %rsp                    // nested: keep the caller's red zone
  and $~15, %rsp
  jmp 2f
1:
  mov %gs:CORE_KERNEL_STACK_TOP, %rsp
2:
  pushq $0x10                       // ss
  pushq %gs:CORE_PROGRAM_SCRATCH    // rsp
  push %r11                         // rflags
  pushq $0x08                       // cs
  push %rcx                         // rip
  push %rax
  push %rcx
  push %rdx
  push %rsi
  push %rdi
  push %r8
  push %r9
  push %r10
  push %r11
  push %rbx
  push %rbp
  push %r12
  push %r13
  push %r14
  push %r15
  mov %rsp, %rdi
  cld
  sti
  call dorvani_syscall_dispatch
  cli
  mov %rsp, %rdi
  jmp enter_program

// enter_program(frame): loads the frame's registers and returns into the
// program with iretq.
  .globl enter_program
enter_program:
  mov %rdi, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbp
  pop %rbx
  pop %r11
  pop %r10
  pop %r9
  pop %r8
  pop %rdi
  pop %rsi
  pop %rdx
  pop %rcx
  pop %rax
  iretq

  .section .note.GNU-stack, "", @progbits
