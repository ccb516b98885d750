// The PVH entry: 32-bit protected mode, paging off, EBX = start info.
// Builds identity page tables for the first 512 GiB with 1 GiB pages,
// enters long mode and calls the boot with the start-info address.

#define XEN_ELFNOTE_PHYS32_ENTRY 18

  .section .note.pvh, "a"
  .p2align 2
  .long 4                           // name size
  .long 8                           // descriptor size
  .long XEN_ELFNOTE_PHYS32_ENTRY
  .asciz "Xen"
  .p2align 2
  .quad pvh_entry                   // the loader reads 8 bytes from a 64-bit image

  .section .bss.boot_tables, "aw", @nobits
  .p2align 12
  .globl boot_pml4
boot_pml4:
  .skip 4096
  .globl boot_pdpt
boot_pdpt:
  .skip 4096

  .section .rodata.entry_gdt, "a"
  .p2align 3
entry_gdt:
  .quad 0
  .quad 0x00AF9A000000FFFF          // 64-bit code, selector 0x08
  .quad 0x00CF92000000FFFF          // data, selector 0x10
entry_gdt_ptr:
  .word 0x17
  .long entry_gdt

msg_no_long_mode:
  .asciz "FATAL: CPU does not support long mode\n"
msg_no_nx:
  .asciz "FATAL: CPU does not support the no-execute bit\n"
msg_no_1g_pages:
  .asciz "FATAL: CPU does not support 1 GiB pages\n"

  .section .text.boot, "ax"
  .code32
  .globl pvh_entry
pvh_entry:
  cli
  cld
  mov %ebx, %esi                    // cpuid clobbers ebx
  mov $__boot_stack_top, %esp

  // A processor that lacks what the page tables need gets a clear line
  // instead of a triple fault.
  mov $0x80000000, %eax
  cpuid
  mov $msg_no_long_mode, %edi
  cmp $0x80000001, %eax
  jb fatal32
  mov $0x80000001, %eax
  cpuid
  bt $29, %edx
  jnc fatal32
  mov $msg_no_nx, %edi
  bt $20, %edx
  jnc fatal32
  mov $msg_no_1g_pages, %edi
  bt $26, %edx
  jnc fatal32

  mov $boot_pml4, %edi              // PML4 and PDPT are adjacent: zero both
  xor %eax, %eax
  mov $2048, %ecx
  rep stosl
  mov $boot_pdpt, %eax
  or $0x3, %eax
  mov %eax, boot_pml4
  mov $boot_pdpt, %edi
  xor %ecx, %ecx
1:
  mov %ecx, %eax                    // entry i = i << 30 | 0x83
  shl $30, %eax
  or $0x83, %eax
  mov %eax, (%edi,%ecx,8)
  mov %ecx, %edx
  shr $2, %edx
  mov %edx, 4(%edi,%ecx,8)
  inc %ecx
  cmp $512, %ecx
  jb 1b

  mov $boot_pml4, %eax
  mov %eax, %cr3
  mov %cr4, %eax
  or $0x20, %eax                    // PAE
  mov %eax, %cr4
  mov $0xC0000080, %ecx             // EFER: long mode, no-execute
  rdmsr
  or $0x900, %eax
  wrmsr
  mov %cr0, %eax
  or $0x80000000, %eax              // paging
  mov %eax, %cr0

  lgdt entry_gdt_ptr
  mov $0x10, %ax
  mov %ax, %ds
  mov %ax, %es
  mov %ax, %ss
  mov %ax, %fs
  mov %ax, %gs
  push $0x08
  push $long_mode
  lret

// edi = message; written by polling COM1, then the keyboard-controller reset.
fatal32:
  movzbl (%edi), %eax
  test %al, %al
  jz 3f
  mov %eax, %ebx
2:
  mov $0x3FD, %dx
  inb %dx, %al
  test $0x20, %al
  jz 2b
  mov %ebx, %eax
  mov $0x3F8, %dx
  outb %al, %dx
  inc %edi
  jmp fatal32
3:
  mov $0xFE, %al
  outb %al, $0x64
4:
  hlt
  jmp 4b

  .code64
long_mode:
  mov $__boot_stack_top, %rsp
  mov %cr0, %rax
  and $~0x4, %rax                   // EM off
  or $0x2, %rax                     // MP on
  mov %rax, %cr0
  mov %cr4, %rax
  or $0x600, %rax                   // OSFXSR, OSXMMEXCPT
  mov %rax, %cr4
  mov %esi, %edi
  xor %ebp, %ebp
  call dorvani_boot_main
5:
  hlt
  jmp 5b

  .section .note.GNU-stack, "", @progbits
