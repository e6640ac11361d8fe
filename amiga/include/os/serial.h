/* serial.device: the extended I/O request, its commands, flags and errors,
   as documented for AmigaOS. */
#ifndef GLIMBREL_AMIGA_OS_SERIAL_H
#define GLIMBREL_AMIGA_OS_SERIAL_H

#include "os/exec.h"

#define SERIALNAME "serial.device"

struct IOTArray {
  ULONG TermArray0;
  ULONG TermArray1;
};

struct IOExtSer {
  struct IOStdReq IOSer;
  ULONG io_CtlChar;  /* xON, xOFF, INQ, ACK */
  ULONG io_RBufLen;  /* the receive buffer's size */
  ULONG io_ExtFlags;
  ULONG io_Baud;
  ULONG io_BrkTime;  /* microseconds */
  struct IOTArray io_TermArray;
  UBYTE io_ReadLen;  /* bits per character read */
  UBYTE io_WriteLen;
  UBYTE io_StopBits;
  UBYTE io_SerFlags;
  UWORD io_Status;
};
OS_CHECK_LAYOUT(OS_OFFSET(struct IOExtSer, io_Baud) == 60, "IOExtSer.io_Baud");
OS_CHECK_LAYOUT(OS_OFFSET(struct IOExtSer, io_SerFlags) == 79, "IOExtSer.io_SerFlags");
OS_CHECK_LAYOUT(sizeof(struct IOExtSer) == 82, "IOExtSer");

/* Device-specific commands. */
#define SDCMD_QUERY CMD_NONSTD
#define SDCMD_BREAK (CMD_NONSTD + 1)
#define SDCMD_SETPARAMS (CMD_NONSTD + 2)

/* io_SerFlags */
#define SERF_PARTY_ON (1 << 0)
#define SERF_PARTY_ODD (1 << 1)
#define SERF_7WIRE (1 << 2)
#define SERF_QUEUEDBRK (1 << 3)
#define SERF_RAD_BOOGIE (1 << 4)
#define SERF_SHARED (1 << 5)
#define SERF_EOFMODE (1 << 6)
#define SERF_XDISABLED (1 << 7)

/* io_ExtFlags */
#define SEXTF_MARK (1 << 0)
#define SEXTF_MSPON (1 << 1)

/* io_Status bits (SDCMD_QUERY) */
#define IO_STATF_OVERRUN (1 << 8)
#define IO_STATF_WROTEBREAK (1 << 9)
#define IO_STATF_READBREAK (1 << 10)
#define IO_STATF_XOFFWRITE (1 << 11)
#define IO_STATF_XOFFREAD (1 << 12)

/* io_Error values */
#define SerErr_DevBusy 1
#define SerErr_BaudMismatch 2
#define SerErr_BufErr 4
#define SerErr_InvParam 5
#define SerErr_LineErr 6
#define SerErr_ParityErr 9
#define SerErr_TimerErr 11
#define SerErr_BufOverflow 12
#define SerErr_NoDSR 13
#define SerErr_DetectedBreak 15

#endif
