/* An Amiga program or device as one section linked at 0: code, read-only
   data, data and zeroed bss in that order, so that it becomes one code hunk
   whose absolute references (kept by -Wl,-q) are its HUNK_RELOC32 entries. */
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
  }
  /DISCARD/ : {
    *(.comment) *(.note .note.*) *(.eh_frame) *(.eh_frame_hdr) *(.fini_array .fini_array.*)
    *(.dtors) *(.gnu.attributes)
  }
}
/* libgcc's 64-bit arithmetic and its 32-bit division are built for the
   68020 and go wrong on a 68000; runtime.c has the 32-bit helpers. */
ASSERT(!DEFINED(__udivdi3) && !DEFINED(__divdi3) && !DEFINED(__umoddi3) && !DEFINED(__moddi3)
       && !DEFINED(__muldi3), "64-bit division or multiplication is not 68000 code: use 32 bits")
ASSERT(!DEFINED(__udivsi3_internal) && !DEFINED(__mulsi3_internal),
       "libgcc's 32-bit helpers were linked in place of runtime.c's: they are 68020 code")
