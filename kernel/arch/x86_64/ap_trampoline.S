// The start-up code of an application processor, assembled for address
// 0x8000 and copied there by the boot processor, which fills the data block
// at 0x8E00-0x8F1F first (GDTs, stack top, CR3, entry, index). Real mode,
// then protected mode, then long mode on the boot processor's page tables,
// then the kernel's entry with the processor index.

#define AT(label) ((label) - ap_trampoline_start + 0x8000)

  .section .rodata.ap_trampoline, "a"
  .globl ap_trampoline_start
  .globl ap_trampoline_end
  .code16
ap_trampoline_start:
  cli
  cld
  xor %ax, %ax
  mov %ax, %ds
  mov %ax, %es
  mov %ax, %ss
  lgdtl 0x8E18
  mov %cr0, %eax
  or $1, %eax
  mov %eax, %cr0
  ljmpl $0x08, $AT(protected_mode)

  .code32
protected_mode:
  mov $0x10, %ax
  mov %ax, %ds
  mov %ax, %es
  mov %ax, %ss
  mov %ax, %fs
  mov %ax, %gs
  mov 0x8F08, %eax
  mov %eax, %cr3
  mov %cr4, %eax
  or $0x20, %eax                    // PAE
  mov %eax, %cr4
  mov $0xC0000080, %ecx             // EFER: long mode, no-execute
  rdmsr
  or $0x900, %eax
  wrmsr
  mov %cr0, %eax
  or $0x80000000, %eax
  mov %eax, %cr0
  lgdt 0x8E38
  ljmp $0x08, $AT(long_mode)

  .code64
long_mode:
  mov $0x10, %ax
  mov %ax, %ds
  mov %ax, %es
  mov %ax, %ss
  mov 0x8F00, %rsp
  mov %cr0, %rax
  and $~0x4, %rax                   // EM off
  or $0x2, %rax                     // MP on
  mov %rax, %cr0
  mov %cr4, %rax
  or $0x10600, %rax                 // OSFXSR, OSXMMEXCPT, FSGSBASE
  mov %rax, %cr4
  mov 0x8F18, %edi
  mov 0x8F10, %rax
  xor %ebp, %ebp
  call *%rax
1:
  hlt
  jmp 1b
ap_trampoline_end:

  .section .note.GNU-stack, "", @progbits
