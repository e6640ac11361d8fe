/* The custom chips' registers the serial port uses (Paula's UART and the
   interrupt control), at their documented addresses. */
#ifndef GLIMBREL_AMIGA_OS_HARDWARE_H
#define GLIMBREL_AMIGA_OS_HARDWARE_H

#include "os/types.h"

#define CUSTOM_REG(offset) (*(volatile UWORD*)(0xDFF000UL + (offset)))
#define SERDATR CUSTOM_REG(0x018) /* read: received byte and status */
#define INTENAR CUSTOM_REG(0x01C)
#define INTREQR CUSTOM_REG(0x01E)
#define SERDAT CUSTOM_REG(0x030)  /* write: stop bits and data */
#define SERPER CUSTOM_REG(0x032)  /* write: bit 15 long (9 bits), period - 1 */
#define INTENA CUSTOM_REG(0x09A)
#define INTREQ CUSTOM_REG(0x09C)

#define SERDATR_OVRUN (1 << 15)
#define SERDATR_RBF (1 << 14)
#define SERDATR_TBE (1 << 13)
#define SERDATR_TSRE (1 << 12)
#define SERPER_LONG (1 << 15)

#define INTF_SETCLR (1 << 15)
#define INTF_INTEN (1 << 14)
#define INTF_RBF (1 << 11)
#define INTF_TBE (1 << 0)

/* The colour clock of a PAL machine, in Hz: the UART's time base. */
#define PAL_COLOUR_CLOCK 3546895UL

#endif
