/* A small serial.device for the emulated Amiga of the test bench. Its free
   ROM has none (a real Amiga has its own in ROM), so this one offers the
   documented serial.device API on Paula's UART, unit 0 only: CMD_READ,
   CMD_WRITE, SDCMD_QUERY, SDCMD_SETPARAMS, CMD_CLEAR, CMD_FLUSH, CMD_RESET,
   CMD_START/CMD_STOP (nothing to do without flow control) and AbortIO.

   Bytes are received on the RBF interrupt into a ring buffer: Paula holds
   one byte, and a byte that comes while nobody reads it is lost otherwise.
   A read that the buffer cannot fill waits in a queue and is replied from
   the interrupt once its bytes have come. A write sends byte by byte as the
   transmit buffer empties (SERDATR's TBE bit), in the caller's task. */
#include "os/exec.h"
#include "os/hardware.h"
#include "os/serial.h"
#include "runtime.h"

struct ExecBase* SysBase;

const char DeviceName[] = SERIALNAME;
const char DeviceIdString[] = "serial.device 1.0 (Glimbrel test bench)\r\n";

/* The entry points in device_entry.S, and what the RomTag's auto-init gives
   MakeLibrary. */
void InitEntry(void);
void OpenEntry(void);
void CloseEntry(void);
void ExpungeEntry(void);
void NullEntry(void);
void BeginIOEntry(void);
void AbortIOEntry(void);
static const APTR kVectors[] = {(APTR)OpenEntry,    (APTR)CloseEntry,   (APTR)ExpungeEntry,
                                (APTR)NullEntry,    (APTR)BeginIOEntry, (APTR)AbortIOEntry,
                                (APTR)-1};
const struct AutoInitTable AutoInit = {sizeof(struct Device), kVectors, NULL, (APTR)InitEntry};

enum {
  kDefaultBaud = 9600,
  kDefaultBufferSize = 512,
  kSmallestBuffer = 64,
  kDefaultCtlChar = 0x11130000,
  kDefaultBreakTime = 250000
};

static BPTR seg_list;
static struct Unit unit;

/* What SDCMD_SETPARAMS set, as a request shows it. */
static struct {
  ULONG baud, ctl_char, rbuf_len, ext_flags, brk_time;
  struct IOTArray term_array;
  UBYTE read_len, write_len, stop_bits, ser_flags;
} params;

/* The ring buffer: the interrupt adds at |ring_in|, readers take at
   |ring_out|; |ring_count| bytes are waiting. Changed by tasks only with
   interrupts disabled. */
static UBYTE* ring;
static ULONG ring_size, ring_in, ring_out;
static volatile ULONG ring_count;
static volatile UWORD overrun;

static struct List pending_reads;
static struct Interrupt rbf_interrupt;
static struct Interrupt* previous_rbf;
void RbfEntry(void);

static void SetDefaults(void) {
  params.baud = kDefaultBaud;
  params.ctl_char = kDefaultCtlChar;
  params.rbuf_len = kDefaultBufferSize;
  params.ext_flags = 0;
  params.brk_time = kDefaultBreakTime;
  params.term_array.TermArray0 = params.term_array.TermArray1 = 0;
  params.read_len = params.write_len = 8;
  params.stop_bits = 1;
  params.ser_flags = SERF_XDISABLED;
}

/* SERPER for |baud| on a PAL machine: the colour clocks per bit, less one. */
static ULONG PeriodOf(ULONG baud) { return (PAL_COLOUR_CLOCK + baud / 2) / baud - 1; }

static void ShowParams(struct IOExtSer* io) {
  io->io_Baud = params.baud;
  io->io_CtlChar = params.ctl_char;
  io->io_RBufLen = params.rbuf_len;
  io->io_ExtFlags = params.ext_flags;
  io->io_BrkTime = params.brk_time;
  io->io_TermArray = params.term_array;
  io->io_ReadLen = params.read_len;
  io->io_WriteLen = params.write_len;
  io->io_StopBits = params.stop_bits;
  io->io_SerFlags = params.ser_flags;
}

/* A request done: replied unless it was done at once with IOF_QUICK. */
static void Finish(struct IOExtSer* io) {
  if (!(io->IOSer.io_Flags & IOF_QUICK)) ReplyMsg(&io->IOSer.io_Message);
}

/* Moves waiting bytes into |io| until it is full. Interrupts disabled. */
static BOOL FillRead(struct IOStdReq* io) {
  UBYTE* data = (UBYTE*)io->io_Data;
  while (io->io_Actual < io->io_Length && ring_count > 0) {
    data[io->io_Actual++] = ring[ring_out];
    ring_out = ring_out + 1 == ring_size ? 0 : ring_out + 1;
    --ring_count;
  }
  return io->io_Actual == io->io_Length;
}

/* A received byte (SERDATR as read) into the ring, then the waiting reads
   that it completes. Interrupts disabled, or in the interrupt. */
static void TakeByte(UWORD received) {
  if (received & SERDATR_OVRUN) overrun = 1;
  if (ring_count == ring_size) {
    overrun = 1;
  } else {
    ring[ring_in] = (UBYTE)received;
    ring_in = ring_in + 1 == ring_size ? 0 : ring_in + 1;
    ++ring_count;
  }
  while (pending_reads.lh_TailPred != (struct Node*)&pending_reads) {
    struct IOStdReq* io = (struct IOStdReq*)pending_reads.lh_Head;
    if (!FillRead(io)) break;
    Remove(&io->io_Message.mn_Node);
    ReplyMsg(&io->io_Message);
  }
}

/* SERDATR's RBF bit mirrors the interrupt request on Paula; the emulator
   also marks its receive buffer empty on every read of SERDATR, from
   anyone, and then puts the next byte over the unread one (a byte lost now
   and then at 115200 while the task waited to send). So whoever reads
   SERDATR and finds RBF set takes the byte: the interrupt, and the task
   through ReadStatus.

   The RBF interrupt takes every byte that has come, each request cleared
   before its byte is taken, so that one that comes meanwhile is seen on the
   next read. A request with no byte behind it is only cleared. */
void RbfInterrupt(APTR data);
void RbfInterrupt(APTR data) {
  (void)data;
  UWORD received = SERDATR;
  if (!(received & SERDATR_RBF)) {
    INTREQ = INTF_RBF;
    return;
  }
  do {
    INTREQ = INTF_RBF;
    TakeByte(received);
    received = SERDATR;
  } while (received & SERDATR_RBF);
}

/* SERDATR for the task's own use (the transmit bits), a byte in it taken. */
static UWORD ReadStatus(void) {
  Disable();
  const UWORD status = SERDATR;
  if (status & SERDATR_RBF) {
    INTREQ = INTF_RBF;
    TakeByte(status);
  }
  Enable();
  return status;
}

/* Makes the ring |size| bytes, keeping what waits in it that fits. */
static BOOL ResizeRing(ULONG size) {
  if (size < kSmallestBuffer) size = kSmallestBuffer;
  size = (size + 3) & ~3UL;
  if (ring != NULL && size == ring_size) return 1;
  UBYTE* fresh = (UBYTE*)AllocMem(size, MEMF_PUBLIC);
  if (fresh == NULL) return 0;
  UBYTE* old = ring;
  const ULONG old_size = ring_size;
  Disable();
  ULONG kept = 0;
  while (ring_count > 0 && kept < size) {
    fresh[kept++] = ring[ring_out];
    ring_out = ring_out + 1 == ring_size ? 0 : ring_out + 1;
    --ring_count;
  }
  ring = fresh;
  ring_size = size;
  ring_out = 0;
  ring_in = kept == size ? 0 : kept;
  ring_count = kept;
  Enable();
  if (old != NULL) FreeMem(old, old_size);
  params.rbuf_len = size;
  return 1;
}

/* Replies every waiting read as aborted. */
static void AbortReads(void) {
  Disable();
  struct Node* node;
  while ((node = RemHead(&pending_reads)) != NULL) {
    struct IOStdReq* io = (struct IOStdReq*)node;
    io->io_Error = IOERR_ABORTED;
    ReplyMsg(&io->io_Message);
  }
  Enable();
}

static void ClearRing(void) {
  Disable();
  ring_in = ring_out = ring_count = 0;
  overrun = 0;
  Enable();
}

/* The last bytes of a write may still be in Paula's buffer and shift
   register: a new period would send them at the new speed, garbled. So the
   line is changed only once they are out (at most two characters' time). */
static void SetPeriod(void) {
  while ((ReadStatus() & (SERDATR_TBE | SERDATR_TSRE)) != (SERDATR_TBE | SERDATR_TSRE)) {
  }
  SERPER = (UWORD)PeriodOf(params.baud);
}

static BYTE SetParams(struct IOExtSer* io) {
  if (io->io_Baud < 110 || io->io_Baud > 1000000 || PeriodOf(io->io_Baud) > 0x7FFF)
    return SerErr_BaudMismatch;
  if (io->io_ReadLen != 8 || io->io_WriteLen != 8 || io->io_StopBits != 1 ||
      (io->io_SerFlags & (SERF_PARTY_ON | SERF_7WIRE)))
    return SerErr_InvParam; /* only 8N1 on three wires */
  if (!ResizeRing(io->io_RBufLen)) return SerErr_BufErr;
  params.baud = io->io_Baud;
  params.ctl_char = io->io_CtlChar;
  params.ext_flags = io->io_ExtFlags;
  params.brk_time = io->io_BrkTime;
  params.term_array = io->io_TermArray;
  params.ser_flags = io->io_SerFlags;
  SetPeriod();
  return 0;
}

static void Send(struct IOStdReq* io) {
  const UBYTE* data = (const UBYTE*)io->io_Data;
  ULONG length = io->io_Length;
  if (length == (ULONG)-1) length = strlen((const char*)data); /* up to a NUL */
  for (ULONG i = 0; i < length; ++i) {
    while (!(ReadStatus() & SERDATR_TBE)) {
    }
    SERDAT = (UWORD)(0x100 | data[i]); /* one stop bit after 8 data bits */
  }
  io->io_Actual = length;
}

struct Library* DeviceInit(struct Library* device, BPTR segments, struct ExecBase* sys);
struct Library* DeviceInit(struct Library* device, BPTR segments, struct ExecBase* sys) {
  SysBase = sys;
  seg_list = segments;
  device->lib_Node.ln_Type = NT_DEVICE;
  device->lib_Node.ln_Name = (char*)DeviceName;
  device->lib_Flags = LIBF_SUMUSED | LIBF_CHANGED;
  device->lib_Version = 1;
  device->lib_Revision = 0;
  device->lib_IdString = (APTR)DeviceIdString;
  NewList(&pending_reads);
  unit.unit_MsgPort.mp_Node.ln_Type = NT_MSGPORT;
  unit.unit_MsgPort.mp_Flags = PA_IGNORE;
  NewList(&unit.unit_MsgPort.mp_MsgList);
  SetDefaults();
  return device;
}

void DeviceOpen(struct IOExtSer* io, ULONG unit_number, ULONG flags, struct Library* device);
void DeviceOpen(struct IOExtSer* io, ULONG unit_number, ULONG flags, struct Library* device) {
  (void)flags;
  io->IOSer.io_Error = 0;
  if (unit_number != 0) {
    io->IOSer.io_Error = IOERR_OPENFAIL;
    return;
  }
  if (unit.unit_OpenCnt > 0 &&
      (!(params.ser_flags & SERF_SHARED) || !(io->io_SerFlags & SERF_SHARED))) {
    io->IOSer.io_Error = SerErr_DevBusy;
    return;
  }
  if (unit.unit_OpenCnt == 0) {
    SetDefaults();
    params.ser_flags |= io->io_SerFlags & SERF_SHARED;
    if (!ResizeRing(kDefaultBufferSize)) {
      io->IOSer.io_Error = IOERR_OPENFAIL;
      return;
    }
    ClearRing();
    SERPER = (UWORD)PeriodOf(params.baud);
    rbf_interrupt.is_Node.ln_Type = NT_INTERRUPT;
    rbf_interrupt.is_Node.ln_Name = (char*)DeviceName;
    rbf_interrupt.is_Data = NULL;
    rbf_interrupt.is_Code = RbfEntry;
    Disable();
    previous_rbf = SetIntVector(INTB_RBF, &rbf_interrupt);
    INTREQ = INTF_RBF;
    INTENA = INTF_SETCLR | INTF_RBF;
    Enable();
  }
  ++unit.unit_OpenCnt;
  ++device->lib_OpenCnt;
  device->lib_Flags &= (UBYTE)~LIBF_DELEXP;
  ShowParams(io);
  io->IOSer.io_Unit = &unit;
  io->IOSer.io_Message.mn_Node.ln_Type = NT_REPLYMSG;
}

BPTR DeviceExpunge(APTR unused, struct Library* device);
BPTR DeviceExpunge(APTR unused, struct Library* device) {
  (void)unused;
  if (device->lib_OpenCnt > 0) {
    device->lib_Flags |= LIBF_DELEXP;
    return 0;
  }
  const BPTR segments = seg_list;
  Remove(&device->lib_Node);
  FreeMem((UBYTE*)device - device->lib_NegSize, (ULONG)device->lib_NegSize + device->lib_PosSize);
  return segments;
}

BPTR DeviceClose(struct IOExtSer* io, struct Library* device);
BPTR DeviceClose(struct IOExtSer* io, struct Library* device) {
  io->IOSer.io_Unit = (struct Unit*)-1;
  io->IOSer.io_Device = (struct Device*)-1;
  if (--unit.unit_OpenCnt == 0) {
    AbortReads();
    Disable();
    INTENA = INTF_RBF;
    SetIntVector(INTB_RBF, previous_rbf);
    Enable();
    FreeMem(ring, ring_size);
    ring = NULL;
    ring_size = 0;
  }
  if (--device->lib_OpenCnt == 0 && (device->lib_Flags & LIBF_DELEXP))
    return DeviceExpunge(NULL, device);
  return 0;
}

void DeviceBeginIO(struct IOExtSer* io, struct Library* device);
void DeviceBeginIO(struct IOExtSer* io, struct Library* device) {
  (void)device;
  struct IOStdReq* std = &io->IOSer;
  std->io_Message.mn_Node.ln_Type = NT_MESSAGE;
  std->io_Error = 0;
  switch (std->io_Command) {
    case CMD_READ:
      std->io_Actual = 0;
      Disable();
      /* A read goes behind those already waiting, so bytes stay in order. */
      if (pending_reads.lh_TailPred == (struct Node*)&pending_reads && FillRead(std)) {
        Enable();
        break;
      }
      std->io_Flags &= (UBYTE)~IOF_QUICK;
      AddTail(&pending_reads, &std->io_Message.mn_Node);
      Enable();
      return;
    case CMD_WRITE:
      Send(std);
      break;
    case SDCMD_QUERY:
      Disable();
      std->io_Actual = ring_count;
      io->io_Status = overrun ? IO_STATF_OVERRUN : 0;
      overrun = 0;
      Enable();
      break;
    case SDCMD_SETPARAMS:
      std->io_Error = SetParams(io);
      break;
    case CMD_CLEAR:
      ClearRing();
      break;
    case CMD_FLUSH:
      AbortReads();
      break;
    case CMD_RESET:
      AbortReads();
      ClearRing();
      SetDefaults();
      ResizeRing(kDefaultBufferSize);
      SetPeriod();
      ShowParams(io);
      break;
    case CMD_START:
    case CMD_STOP:
    case CMD_UPDATE:
      break; /* no flow control, no write buffer */
    default:
      std->io_Error = IOERR_NOCMD; /* SDCMD_BREAK among them */
      break;
  }
  Finish(io);
}

LONG DeviceAbortIO(struct IOExtSer* io, struct Library* device);
LONG DeviceAbortIO(struct IOExtSer* io, struct Library* device) {
  (void)device;
  Disable();
  for (struct Node* node = pending_reads.lh_Head; node->ln_Succ != NULL; node = node->ln_Succ) {
    if (node == &io->IOSer.io_Message.mn_Node) {
      Remove(node);
      io->IOSer.io_Error = IOERR_ABORTED;
      ReplyMsg(&io->IOSer.io_Message);
      break;
    }
  }
  Enable();
  return 0;
}
