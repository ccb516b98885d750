/* The image is loaded at its physical addresses (identity-mapped from the
   entry on), starting at 1 MiB. The PVH note must sit in a PT_NOTE segment
   for the loader to find the 32-bit entry. */
ENTRY(pvh_entry)

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  tls PT_TLS;
  note PT_NOTE;
}

SECTIONS {
  . = 0x100000;
  __image_start = .;

  .note.pvh : { KEEP(*(.note.pvh)) } :text :note
  .text : { *(.text.boot) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } :text

  . = ALIGN(4096);
  .data : { *(.data .data.*) } :data
  /* The TLS template, 64-byte aligned so that the block size the boot
     rounds to 64 is the one the linker used for the offsets. */
  .tdata : ALIGN(64) { __tdata_start = .; *(.tdata .tdata.*) __tdata_end = .; } :data :tls
  .tbss : ALIGN(64) { *(.tbss .tbss.*) . = ALIGN(64); __tbss_end = .; } :data :tls

  .bss (NOLOAD) : ALIGN(4096) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4096);
    /* The boot stack lies at the top of the zero-initialised data; it stays
       the boot context's (task 0's) stack for the life of the machine. */
    __boot_stack_bottom = .;
    . += 256K;
    __boot_stack_top = .;
  } :data
  __image_end = .;

  /DISCARD/ : { *(.comment) *(.eh_frame*) *(.note.GNU-stack) *(.note.gnu.*) }
}
