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
/* libgcc's 64-bit arithmetic is built for the 68020 and traps on a 68000. */
ASSERT(!DEFINED(__udivdi3) && !DEFINED(__divdi3) && !DEFINED(__umoddi3) && !DEFINED(__moddi3)
       && !DEFINED(__muldi3), "64-bit division or multiplication is not 68000 code: use 32 bits")
