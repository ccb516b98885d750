// Entry stubs of the exceptions and interrupts. Every stub leaves the same
// frame for C (see InterruptFrame in interrupts.h): XMM0-15, the caller-saved
// registers, the vector, the error code (0 when the processor pushes none)
// and the processor's frame.

#define CORE_KERNEL_STACK_TOP 8
#define CORE_KERNEL_STACK_BOTTOM 16

  .text

.macro SAVE_REST_AND_CALL handler
  push %rdx
  push %rsi
  push %rdi
  push %r8
  push %r9
  push %r10
  push %r11
  sub $256, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movdqu %xmm8, 128(%rsp)
  movdqu %xmm9, 144(%rsp)
  movdqu %xmm10, 160(%rsp)
  movdqu %xmm11, 176(%rsp)
  movdqu %xmm12, 192(%rsp)
  movdqu %xmm13, 208(%rsp)
  movdqu %xmm14, 224(%rsp)
  movdqu %xmm15, 240(%rsp)
  cld
  mov %rsp, %rdi
  call \handler
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  movdqu 128(%rsp), %xmm8
  movdqu 144(%rsp), %xmm9
  movdqu 160(%rsp), %xmm10
  movdqu 176(%rsp), %xmm11
  movdqu 192(%rsp), %xmm12
  movdqu 208(%rsp), %xmm13
  movdqu 224(%rsp), %xmm14
  movdqu 240(%rsp), %xmm15
  add $256, %rsp
  pop %r11
  pop %r10
  pop %r9
  pop %r8
  pop %rdi
  pop %rsi
  pop %rdx
  pop %rcx
  pop %rax
  add $16, %rsp                     // vector and error code
  iretq
.endm

// Exceptions run on the stack they interrupted (or their IST stack).
exception_common:
  push %rax
  push %rcx
  SAVE_REST_AND_CALL dorvani_exception_dispatch

.macro EXCEPTION vector, has_error
  .p2align 4
exception_stub_\vector:
  .if \has_error == 0
  pushq $0
  .endif
  pushq $\vector
  jmp exception_common
.endm

EXCEPTION 0, 0
EXCEPTION 1, 0
EXCEPTION 2, 0
EXCEPTION 3, 0
EXCEPTION 4, 0
EXCEPTION 5, 0
EXCEPTION 6, 0
EXCEPTION 7, 0
EXCEPTION 8, 1
EXCEPTION 10, 1
EXCEPTION 11, 1
EXCEPTION 12, 1
EXCEPTION 13, 1
EXCEPTION 14, 1
EXCEPTION 16, 0
EXCEPTION 17, 1
EXCEPTION 18, 0
EXCEPTION 19, 0
EXCEPTION 20, 0
EXCEPTION 21, 1

  .section .rodata
  .p2align 3
  .globl dorvani_exception_stubs
dorvani_exception_stubs:
  .quad exception_stub_0, exception_stub_1, exception_stub_2, exception_stub_3
  .quad exception_stub_4, exception_stub_5, exception_stub_6, exception_stub_7
  .quad exception_stub_8, 0, exception_stub_10, exception_stub_11
  .quad exception_stub_12, exception_stub_13, exception_stub_14, 0
  .quad exception_stub_16, exception_stub_17, exception_stub_18, exception_stub_19
  .quad exception_stub_20, exception_stub_21
  .text

// Interrupts arrive on IST3, because the code they interrupt may keep data
// below its stack pointer (the red zone of prebuilt code). The frame moves
// to the running task's kernel stack: to its top when the interrupted code
// ran elsewhere, else below the interrupted stack pointer. A handler may
// then switch tasks and leave its frame there, and IST3 is free again.
irq_common:
  push %rax
  push %rcx
  // rcx rax vector error rip cs rflags rsp ss
  mov 56(%rsp), %rax                // the interrupted stack pointer
  mov %gs:CORE_KERNEL_STACK_TOP, %rcx
  test %rcx, %rcx
  jz 2f                             // no task stack yet: stay on IST3
  cmp %rcx, %rax
  ja 1f
  cmp %gs:CORE_KERNEL_STACK_BOTTOM, %rax
  jb 1f
  lea -128(%rax), %rcx
1:
  and $~15, %rcx
  sub $72, %rcx                     // nine quadwords, ending 8 below a 16-byte boundary as on IST3
  mov 0(%rsp), %rax
  mov %rax, 0(%rcx)
  mov 8(%rsp), %rax
  mov %rax, 8(%rcx)
  mov 16(%rsp), %rax
  mov %rax, 16(%rcx)
  mov 24(%rsp), %rax
  mov %rax, 24(%rcx)
  mov 32(%rsp), %rax
  mov %rax, 32(%rcx)
  mov 40(%rsp), %rax
  mov %rax, 40(%rcx)
  mov 48(%rsp), %rax
  mov %rax, 48(%rcx)
  mov 56(%rsp), %rax
  mov %rax, 56(%rcx)
  mov 64(%rsp), %rax
  mov %rax, 64(%rcx)
  mov 8(%rcx), %rax
  mov %rcx, %rsp
  mov 0(%rsp), %rcx
2:
  SAVE_REST_AND_CALL dorvani_interrupt_dispatch

.macro IRQ vector
  .p2align 4
  .globl dorvani_irq_stub_\vector
dorvani_irq_stub_\vector:
  pushq $0
  pushq $0x\vector
  jmp irq_common
.endm

IRQ 20
IRQ 21
IRQ 22
IRQ 23
IRQ 24
IRQ 25

// Spurious interrupts get no end-of-interrupt and touch nothing.
  .p2align 4
  .globl dorvani_spurious_stub
dorvani_spurious_stub:
  iretq

  .section .note.GNU-stack, "", @progbits
