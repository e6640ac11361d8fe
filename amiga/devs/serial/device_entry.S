| The first bytes of serial.device: a harmless return for anyone who runs the
| file, the RomTag that OpenDevice's loader looks for, and the entry points
| exec calls with arguments in registers, passed on to the C functions in
| serial_device.c on the stack. Every entry keeps D2-D7 and A2-A6.
        .section .text.entry,"ax"
        .globl  _start
_start:
        moveq   #-1,%d0
        rts

RomTag:
        .word   0x4AFC                  | RTC_MATCHWORD
        .long   RomTag
        .long   EndSkip
        .byte   0x80                    | RTF_AUTOINIT
        .byte   1                       | version
        .byte   3                       | NT_DEVICE
        .byte   0                       | priority
        .long   DeviceName
        .long   DeviceIdString
        .long   AutoInit

| The auto-init table and the vectors are in serial_device.c.
        .globl  InitEntry, OpenEntry, CloseEntry, ExpungeEntry, NullEntry, BeginIOEntry
        .globl  AbortIOEntry

| D0 device, A0 segment list, A6 SysBase.
InitEntry:
        movem.l %d2-%d7/%a2-%a6,-(%sp)
        move.l  %a6,-(%sp)
        move.l  %a0,-(%sp)
        move.l  %d0,-(%sp)
        jsr     DeviceInit
        lea     12(%sp),%sp
        movem.l (%sp)+,%d2-%d7/%a2-%a6
        rts

| A1 request, D0 unit, D1 flags, A6 device.
OpenEntry:
        movem.l %d2-%d7/%a2-%a6,-(%sp)
        move.l  %a6,-(%sp)
        move.l  %d1,-(%sp)
        move.l  %d0,-(%sp)
        move.l  %a1,-(%sp)
        jsr     DeviceOpen
        lea     16(%sp),%sp
        movem.l (%sp)+,%d2-%d7/%a2-%a6
        rts

| A1 request, A6 device: the next four.
CloseEntry:
        lea     DeviceClose,%a0
        bra.s   CallWithRequest
BeginIOEntry:
        lea     DeviceBeginIO,%a0
        bra.s   CallWithRequest
AbortIOEntry:
        lea     DeviceAbortIO,%a0
        bra.s   CallWithRequest
ExpungeEntry:
        lea     DeviceExpunge,%a0
CallWithRequest:
        movem.l %d2-%d7/%a2-%a6,-(%sp)
        move.l  %a6,-(%sp)
        move.l  %a1,-(%sp)
        jsr     (%a0)
        addq.l  #8,%sp
        movem.l (%sp)+,%d2-%d7/%a2-%a6
        rts

NullEntry:
        moveq   #0,%d0
        rts

| The receive interrupt (a vector of its own, level 5): A1 is_Data. D0, D1,
| A0, A1, A5 and A6 may be changed; the C function keeps the rest.
        .globl  RbfEntry
RbfEntry:
        move.l  %a1,-(%sp)
        jsr     RbfInterrupt
        addq.l  #4,%sp
        rts
EndSkip:
        .section .note.GNU-stack,"",%progbits
