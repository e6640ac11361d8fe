// GWS's machine on AmigaOS (Kickstart 1.3 and later): serial.device for the
// line, timer.device for the time limits and the clock, dos.library for
// the console and the files, exec's signals for Ctrl-C. Every device,
// signal, request, lock and block of memory taken here is given back on
// every path: CloseLine at the end of each run, CloseDirectory per
// directory, CloseFile per file.
#include "gws_os.h"

#include "cli.h"
#include "os/dos.h"
#include "os/exec.h"
#include "os/serial.h"
#include "startup.h"

namespace {

// timer.device, as documented: a request is an IORequest and a time.
struct TimeVal {
  ULONG tv_secs;
  ULONG tv_micro;
};
struct TimeRequest {
  struct IORequest tr_node;
  TimeVal tr_time;
};
static_assert(sizeof(TimeRequest) == 40, "timerequest");
constexpr ULONG kUnitMicroHz = 0;
constexpr UWORD kTimerAddRequest = CMD_NONSTD;
constexpr UWORD kTimerGetSysTime = CMD_NONSTD + 1;

struct MsgPort* port = nullptr;          // every request replies here
struct IOExtSer* serial_io = nullptr;    // writes, queries, parameters
struct IOExtSer* read_io = nullptr;      // the one read that waits
TimeRequest* wait_io = nullptr;          // the time limit of that wait
TimeRequest* clock_io = nullptr;         // reads the clock
bool serial_open = false;
bool timer_open = false;
bool break_noted = false;

uint8_t input[256];
ULONG input_have = 0, input_at = 0;

void FreeRequests() {
  DeleteOwnIORequest(reinterpret_cast<struct IORequest*>(clock_io));
  DeleteOwnIORequest(reinterpret_cast<struct IORequest*>(wait_io));
  DeleteOwnIORequest(reinterpret_cast<struct IORequest*>(read_io));
  DeleteOwnIORequest(reinterpret_cast<struct IORequest*>(serial_io));
  DeleteOwnPort(port);
  clock_io = wait_io = nullptr;
  read_io = serial_io = nullptr;
  port = nullptr;
}

bool SetParameters(ULONG baud) {
  serial_io->IOSer.io_Command = SDCMD_SETPARAMS;
  serial_io->io_Baud = baud;
  serial_io->io_ReadLen = 8;
  serial_io->io_WriteLen = 8;
  serial_io->io_StopBits = 1;
  serial_io->io_RBufLen = 4096;
  // No XON/XOFF: every byte value is data on this link.
  serial_io->io_SerFlags = SERF_XDISABLED;
  return DoIO(reinterpret_cast<struct IORequest*>(serial_io)) == 0;
}

// Copies the fields the device filled in at OpenDevice into the read
// request, which then works on the same unit.
void CloneSerialRequest() {
  read_io->IOSer.io_Device = serial_io->IOSer.io_Device;
  read_io->IOSer.io_Unit = serial_io->IOSer.io_Unit;
}

void Copy(char* to, const char* from, size_t room) {
  size_t i = 0;
  for (; from[i] != 0 && i + 1 < room; ++i) to[i] = from[i];
  to[i] = 0;
}

bool NoteBreak() {
  if (SetSignal(0, SIGBREAKF_CTRL_C) & SIGBREAKF_CTRL_C) break_noted = true;
  return break_noted;
}

// Bytes the device holds already, taken without waiting.
bool FillFromDevice() {
  serial_io->IOSer.io_Command = SDCMD_QUERY;
  if (DoIO(reinterpret_cast<struct IORequest*>(serial_io)) != 0) return false;
  ULONG waiting = serial_io->IOSer.io_Actual;
  if (waiting == 0) return false;
  if (waiting > sizeof input) waiting = sizeof input;
  serial_io->IOSer.io_Command = CMD_READ;
  serial_io->IOSer.io_Data = input;
  serial_io->IOSer.io_Length = waiting;
  if (DoIO(reinterpret_cast<struct IORequest*>(serial_io)) != 0) return false;
  input_have = serial_io->IOSer.io_Actual;
  input_at = 0;
  return input_have > 0;
}

}  // namespace

namespace os {

bool OpenLine(const char* device, int unit, char* why) {
  port = CreateOwnPort();
  if (port != nullptr) {
    serial_io = reinterpret_cast<struct IOExtSer*>(CreateOwnIORequest(port, sizeof(struct IOExtSer)));
    read_io = reinterpret_cast<struct IOExtSer*>(CreateOwnIORequest(port, sizeof(struct IOExtSer)));
    wait_io = reinterpret_cast<TimeRequest*>(CreateOwnIORequest(port, sizeof(TimeRequest)));
    clock_io = reinterpret_cast<TimeRequest*>(CreateOwnIORequest(port, sizeof(TimeRequest)));
  }
  if (clock_io == nullptr) {
    Copy(why, "out of memory or signals", 80);
    FreeRequests();
    return false;
  }
  if (OpenDevice("timer.device", kUnitMicroHz, reinterpret_cast<struct IORequest*>(wait_io), 0) != 0) {
    Copy(why, "cannot open timer.device", 80);
    FreeRequests();
    return false;
  }
  timer_open = true;
  clock_io->tr_node.io_Device = wait_io->tr_node.io_Device;
  clock_io->tr_node.io_Unit = wait_io->tr_node.io_Unit;
  serial_io->io_SerFlags = SERF_XDISABLED;
  if (OpenDevice(device, static_cast<ULONG>(unit), reinterpret_cast<struct IORequest*>(serial_io), 0) != 0) {
    Copy(why, "the device cannot be opened (missing, or in use)", 80);
    CloseLine();
    return false;
  }
  serial_open = true;
  CloneSerialRequest();
  input_have = input_at = 0;
  if (!SetParameters(300)) {
    Copy(why, "the device refuses 300 baud 8N1", 80);
    CloseLine();
    return false;
  }
  // Whatever the device held from before this run is of no use.
  serial_io->IOSer.io_Command = CMD_CLEAR;
  DoIO(reinterpret_cast<struct IORequest*>(serial_io));
  return true;
}

void CloseLine() {
  if (serial_open) CloseDevice(reinterpret_cast<struct IORequest*>(serial_io));
  if (timer_open) CloseDevice(reinterpret_cast<struct IORequest*>(wait_io));
  serial_open = timer_open = false;
  FreeRequests();
}

bool SetBaud(uint32_t baud) {
  // Bytes that came at the old speed are noise at the new one.
  input_have = input_at = 0;
  return SetParameters(baud);
}

void Write(const uint8_t* data, size_t n) {
  if (n == 0) return;
  serial_io->IOSer.io_Command = CMD_WRITE;
  serial_io->IOSer.io_Data = const_cast<uint8_t*>(data);
  serial_io->IOSer.io_Length = n;
  DoIO(reinterpret_cast<struct IORequest*>(serial_io));
}

int ReadByte(int32_t timeout_us) {
  if (input_at < input_have) return input[input_at++];
  if (NoteBreak()) return kBroken;
  if (FillFromDevice()) return input[input_at++];
  if (timeout_us <= 0) return kTimedOut;
  // Nothing yet: a read of one byte and a time limit, whichever ends first;
  // Ctrl-C ends the wait too.
  uint8_t byte = 0;
  read_io->IOSer.io_Command = CMD_READ;
  read_io->IOSer.io_Data = &byte;
  read_io->IOSer.io_Length = 1;
  SendIO(reinterpret_cast<struct IORequest*>(read_io));
  wait_io->tr_node.io_Command = kTimerAddRequest;
  wait_io->tr_time.tv_secs = static_cast<ULONG>(timeout_us) / 1000000;
  wait_io->tr_time.tv_micro = static_cast<ULONG>(timeout_us) % 1000000;
  SendIO(reinterpret_cast<struct IORequest*>(wait_io));
  ULONG port_signal = 1UL << port->mp_SigBit;
  for (;;) {
    ULONG got = Wait(port_signal | SIGBREAKF_CTRL_C);
    if (got & SIGBREAKF_CTRL_C) break_noted = true;
    if (break_noted || CheckIO(reinterpret_cast<struct IORequest*>(read_io)) != nullptr ||
        CheckIO(reinterpret_cast<struct IORequest*>(wait_io)) != nullptr) {
      break;
    }
  }
  if (CheckIO(reinterpret_cast<struct IORequest*>(read_io)) == nullptr) {
    AbortIO(reinterpret_cast<struct IORequest*>(read_io));
  }
  WaitIO(reinterpret_cast<struct IORequest*>(read_io));
  if (CheckIO(reinterpret_cast<struct IORequest*>(wait_io)) == nullptr) {
    AbortIO(reinterpret_cast<struct IORequest*>(wait_io));
  }
  WaitIO(reinterpret_cast<struct IORequest*>(wait_io));
  // The port's signal may be left set by the replies taken above.
  SetSignal(0, port_signal);
  if (read_io->IOSer.io_Error == 0 && read_io->IOSer.io_Actual == 1) return byte;
  return break_noted ? kBroken : kTimedOut;
}

uint32_t NowMicros() {
  clock_io->tr_node.io_Command = kTimerGetSysTime;
  DoIO(reinterpret_cast<struct IORequest*>(clock_io));
  return clock_io->tr_time.tv_secs * 1000000UL + clock_io->tr_time.tv_micro;
}

bool BreakPending() { return NoteBreak(); }

void ClearBreak() {
  SetSignal(0, SIGBREAKF_CTRL_C);
  break_noted = false;
}

void Out(const char* text, size_t n) { ::Write(Output(), text, static_cast<LONG>(n)); }
bool OutputIsConsole() { return IsInteractive(Output()) != 0; }
bool InputIsConsole() { return IsInteractive(Input()) != 0; }

int ReadLine(char* line, size_t room) {
  size_t n = 0;
  char c;
  for (;;) {
    LONG got = Read(Input(), &c, 1);
    if (got <= 0) return n > 0 ? static_cast<int>(n) : -1;
    if (c == '\n') break;
    if (n + 1 < room) line[n++] = c;
  }
  line[n] = 0;
  return static_cast<int>(n);
}

File OpenForReading(const char* path) { return static_cast<File>(Open(path, MODE_OLDFILE)); }
File Create(const char* path) { return static_cast<File>(Open(path, MODE_NEWFILE)); }
int32_t ReadFile(File f, uint8_t* data, int32_t n) { return Read(static_cast<BPTR>(f), data, n); }
bool WriteFile(File f, const uint8_t* data, int32_t n) {
  return ::Write(static_cast<BPTR>(f), data, n) == n;
}
void CloseFile(File f) { Close(static_cast<BPTR>(f)); }
bool DeletePath(const char* path) { return DeleteFile(path) != 0; }
bool RenamePath(const char* from, const char* to) { return Rename(from, to) != 0; }

bool MakeDirectory(const char* path) {
  BPTR lock = CreateDir(path);
  if (lock == 0) return false;
  UnLock(lock);
  return true;
}

namespace {

struct FileInfoBlock* NewInfoBlock() {
  return static_cast<struct FileInfoBlock*>(AllocMem(sizeof(struct FileInfoBlock), MEMF_PUBLIC | MEMF_CLEAR));
}

Kind KindIn(const struct FileInfoBlock* fib, uint32_t* size) {
  *size = static_cast<uint32_t>(fib->fib_Size);
  return fib->fib_DirEntryType > 0 ? Kind::kDirectory : Kind::kFile;
}

}  // namespace

Kind KindOf(const char* path, uint32_t* size) {
  BPTR lock = Lock(path, SHARED_LOCK);
  if (lock == 0) return Kind::kNone;
  Kind kind = Kind::kNone;
  struct FileInfoBlock* fib = NewInfoBlock();
  if (fib != nullptr && Examine(lock, fib)) kind = KindIn(fib, size);
  if (fib != nullptr) FreeMem(fib, sizeof(struct FileInfoBlock));
  UnLock(lock);
  return kind;
}

struct Directory {
  BPTR lock;
  struct FileInfoBlock* fib;
};

Directory* OpenDirectory(const char* path) {
  Directory* d = static_cast<Directory*>(AllocMem(sizeof(Directory), MEMF_PUBLIC | MEMF_CLEAR));
  if (d == nullptr) return nullptr;
  d->lock = Lock(path, SHARED_LOCK);
  d->fib = NewInfoBlock();
  if (d->lock == 0 || d->fib == nullptr || !Examine(d->lock, d->fib) || d->fib->fib_DirEntryType <= 0) {
    CloseDirectory(d);
    return nullptr;
  }
  return d;
}

bool NextEntry(Directory* d, char* name, size_t room, Kind* kind, uint32_t* size) {
  if (!ExNext(d->lock, d->fib)) return false;
  Copy(name, d->fib->fib_FileName, room);
  *kind = KindIn(d->fib, size);
  return true;
}

void CloseDirectory(Directory* d) {
  if (d->fib != nullptr) FreeMem(d->fib, sizeof(struct FileInfoBlock));
  if (d->lock != 0) UnLock(d->lock);
  FreeMem(d, sizeof(Directory));
}

}  // namespace os

LONG AmigaMain(const char* args, ULONG length) { return RunGws(args, length); }
