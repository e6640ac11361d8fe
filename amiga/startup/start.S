| The entry of a CLI command: AmigaDOS jumps to the first byte of the first
| hunk with the command line in A0 and its length in D0 (the line ends in a
| newline). Registers other than D0 are kept for the shell, which reads the
| return code from D0.
        .section .text.entry,"ax"
        .globl  _start
_start:
        movem.l %d2-%d7/%a2-%a6,-(%sp)
        move.l  %d0,-(%sp)
        move.l  %a0,-(%sp)
        jsr     AmigaStart
        addq.l  #8,%sp
        movem.l (%sp)+,%d2-%d7/%a2-%a6
        rts
        .section .note.GNU-stack,"",%progbits
