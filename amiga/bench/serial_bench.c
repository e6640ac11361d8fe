/* SerialBench SPEED:COUNT...: proves serial.device on the emulator's bench.
   At each speed in turn it sets the line (SDCMD_SETPARAMS), says
   "AT <speed>" three times, waits for the PC's start byte (02) with a read
   that is queued before its byte arrives, reads COUNT bytes in two halves
   (the first waits in the queue while the bytes come, the second is taken
   from the buffer once SDCMD_QUERY shows it there with the 16 bytes after
   it), drops the rest with CMD_CLEAR, and sends back "ECHO:", the COUNT
   bytes and "DONE <speed>"; whether the device saw an overrun is reported
   too. At the end a read that nothing answers is aborted. Each step prints
   one line on standard output; the return code is 0 only when every step
   went as expected. */
#include "os/dos.h"
#include "os/serial.h"
#include "runtime.h"
#include "startup.h"

enum { kTrailing = 16, kLargest = 8192 };

static struct MsgPort* port;
static struct IOExtSer* reader;
static struct IOExtSer* writer;
static UBYTE data[kLargest + kTrailing];

static void Print(const char* text) { Write(Output(), text, (LONG)strlen(text)); }

static void PrintNumber(LONG n) {
  char text[12];
  char* p = text + sizeof text;
  *--p = 0;
  ULONG u = n < 0 ? (ULONG)-n : (ULONG)n;
  do *--p = (char)('0' + u % 10);
  while (u /= 10);
  if (n < 0) *--p = '-';
  Print(p);
}

static void Report(ULONG speed, const char* what, LONG value) {
  PrintNumber((LONG)speed);
  Print(" ");
  Print(what);
  Print("=");
  PrintNumber(value);
  Print("\n");
}

static BYTE Command(struct IOExtSer* io, UWORD command, APTR buffer, ULONG length) {
  io->IOSer.io_Command = command;
  io->IOSer.io_Data = buffer;
  io->IOSer.io_Length = length;
  return DoIO((struct IORequest*)io);
}

/* The status bits SDCMD_QUERY has shown since the last Report of them. */
static UWORD status_seen;

static LONG Waiting(void) {
  if (Command(writer, SDCMD_QUERY, NULL, 0) != 0) return -1;
  status_seen |= writer->io_Status;
  return (LONG)writer->IOSer.io_Actual;
}

/* |prefix|, |n| in decimal and CR LF, into |line|. */
static char line[32];
static void FormatLine(const char* prefix, ULONG n) {
  char* p = line;
  while (*prefix) *p++ = *prefix++;
  char digits[12];
  char* d = digits + sizeof digits;
  *--d = 0;
  do *--d = (char)('0' + n % 10);
  while (n /= 10);
  while (*d) *p++ = *d++;
  *p++ = '\r';
  *p++ = '\n';
  *p = 0;
}

static const char* ParseNumber(const char* p, ULONG* n) {
  *n = 0;
  while (*p >= '0' && *p <= '9') *n = *n * 10 + (ULONG)(*p++ - '0');
  return p;
}

/* One speed's round; true when it went as expected. */
static BOOL Round(ULONG speed, ULONG count) {
  writer->io_Baud = speed;
  writer->io_RBufLen = kLargest + 2 * kTrailing;
  const BYTE set = Command(writer, SDCMD_SETPARAMS, NULL, 0);
  Report(speed, "setparams", set);
  if (set != 0) return 0;

  FormatLine("AT ", speed);
  UBYTE start = 0;
  /* The PC sets its end to the new speed when it sees DONE: give it a moment. */
  Delay(25);
  for (int i = 0; i < 3; ++i) {
    Command(writer, CMD_WRITE, line, (ULONG)-1); /* up to the NUL */
    Delay(10);
  }
  /* Waits in the device's queue until the byte comes. */
  Command(reader, CMD_READ, &start, 1);
  Report(speed, "start", reader->IOSer.io_Error == 0 ? start : -1);
  if (start != 2) return 0;

  const ULONG half = count / 2;
  const BYTE first = Command(reader, CMD_READ, data, half);
  Report(speed, "first", first == 0 ? (LONG)reader->IOSer.io_Actual : first);
  LONG waiting = 0;
  /* At most 30 s of the Amiga's time: a lost byte shows as a short count. */
  for (LONG ticks = 0; ticks < 1500 && (waiting = Waiting()) < (LONG)(count - half + kTrailing); ++ticks)
    Delay(1);
  Report(speed, "query", waiting);
  Report(speed, "overrun", (status_seen & IO_STATF_OVERRUN) != 0);
  status_seen = 0;
  const BYTE second = Command(reader, CMD_READ, data + half, count - half);
  Report(speed, "second", second == 0 ? (LONG)reader->IOSer.io_Actual : second);
  Command(writer, CMD_CLEAR, NULL, 0);
  Report(speed, "cleared", Waiting());

  Command(writer, CMD_WRITE, "ECHO:", 5);
  Command(writer, CMD_WRITE, data, count);
  FormatLine("\r\nDONE ", speed);
  Command(writer, CMD_WRITE, line, (ULONG)-1);
  /* The emulator hands the last bytes to the host's pty, where the cable
     relays them at the line's speed in real time, while the Amiga's time
     runs faster: the next round's speed must wait until they are across. */
  Delay(50);
  return first == 0 && second == 0 && waiting >= (LONG)(count - half + kTrailing);
}

LONG AmigaMain(const char* args, ULONG length) {
  (void)length;
  LONG rc = RETURN_FAIL;
  port = CreateOwnPort();
  reader = (struct IOExtSer*)CreateOwnIORequest(port, sizeof(struct IOExtSer));
  writer = (struct IOExtSer*)CreateOwnIORequest(port, sizeof(struct IOExtSer));
  if (reader == NULL || writer == NULL) {
    Print("no memory\n");
  } else {
    const BYTE opened = OpenDevice(SERIALNAME, 0, (struct IORequest*)reader, 0);
    Report(0, "open", opened);
    if (opened == 0) {
      /* The writer is the same open unit: a copy of the opened request. */
      memcpy(writer, reader, sizeof *writer);
      BOOL ok = 1;
      for (const char* p = args; *p >= ' ';) {
        ULONG speed = 0, count = 0;
        p = ParseNumber(p, &speed);
        if (*p == ':') p = ParseNumber(p + 1, &count);
        if (count > kLargest) count = kLargest;
        if (!Round(speed, count)) ok = 0;
        while (*p == ' ') ++p;
      }
      /* A read that nothing answers, aborted. */
      reader->IOSer.io_Command = CMD_READ;
      reader->IOSer.io_Data = data;
      reader->IOSer.io_Length = 10;
      SendIO((struct IORequest*)reader);
      Delay(10);
      const BOOL was_waiting = CheckIO((struct IORequest*)reader) == NULL;
      AbortIO((struct IORequest*)reader);
      WaitIO((struct IORequest*)reader);
      Report(0, "aborted", was_waiting ? reader->IOSer.io_Error : 1);
      if (!was_waiting || reader->IOSer.io_Error != IOERR_ABORTED) ok = 0;
      CloseDevice((struct IORequest*)reader);
      rc = ok ? RETURN_OK : RETURN_ERROR;
    }
  }
  DeleteOwnIORequest((struct IORequest*)writer);
  DeleteOwnIORequest((struct IORequest*)reader);
  DeleteOwnPort(port);
  Report(0, "rc", rc);
  return rc;
}
