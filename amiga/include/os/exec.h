/* exec.library: lists, messages, ports, tasks, devices, interrupts, memory
   and signals, with the Kickstart 1.3 function set. Structure layouts and
   vector offsets are those of the public AmigaOS documentation. */
#ifndef GLIMBREL_AMIGA_OS_EXEC_H
#define GLIMBREL_AMIGA_OS_EXEC_H

#include "os/call.h"
#include "os/types.h"

#ifndef NULL
#define NULL ((void*)0)
#endif

/* Node types. */
enum {
  NT_UNKNOWN = 0, NT_TASK = 1, NT_INTERRUPT = 2, NT_DEVICE = 3, NT_MSGPORT = 4,
  NT_MESSAGE = 5, NT_FREEMSG = 6, NT_REPLYMSG = 7, NT_RESOURCE = 8, NT_LIBRARY = 9,
  NT_MEMORY = 10, NT_SOFTINT = 11, NT_FONT = 12, NT_PROCESS = 13
};

struct Node {
  struct Node* ln_Succ;
  struct Node* ln_Pred;
  UBYTE ln_Type;
  BYTE ln_Pri;
  char* ln_Name;
};
OS_CHECK_LAYOUT(sizeof(struct Node) == 14, "Node");

struct MinNode {
  struct MinNode* mln_Succ;
  struct MinNode* mln_Pred;
};

struct List {
  struct Node* lh_Head;
  struct Node* lh_Tail;
  struct Node* lh_TailPred;
  UBYTE lh_Type;
  UBYTE l_pad;
};
OS_CHECK_LAYOUT(sizeof(struct List) == 14, "List");

struct MinList {
  struct MinNode* mlh_Head;
  struct MinNode* mlh_Tail;
  struct MinNode* mlh_TailPred;
};

/* Makes |list| empty (the header points at itself). */
static inline void NewList(struct List* list) {
  list->lh_Head = (struct Node*)&list->lh_Tail;
  list->lh_Tail = NULL;
  list->lh_TailPred = (struct Node*)&list->lh_Head;
}

struct MsgPort {
  struct Node mp_Node;
  UBYTE mp_Flags; /* PA_SIGNAL, PA_SOFTINT, PA_IGNORE */
  UBYTE mp_SigBit;
  APTR mp_SigTask;
  struct List mp_MsgList;
};
OS_CHECK_LAYOUT(sizeof(struct MsgPort) == 34, "MsgPort");
enum { PA_SIGNAL = 0, PA_SOFTINT = 1, PA_IGNORE = 2 };

struct Message {
  struct Node mn_Node;
  struct MsgPort* mn_ReplyPort;
  UWORD mn_Length;
};
OS_CHECK_LAYOUT(sizeof(struct Message) == 20, "Message");

/* Library flags. */
enum { LIBF_SUMMING = 1, LIBF_CHANGED = 2, LIBF_SUMUSED = 4, LIBF_DELEXP = 8 };

struct Library {
  struct Node lib_Node;
  UBYTE lib_Flags;
  UBYTE lib_pad;
  UWORD lib_NegSize;
  UWORD lib_PosSize;
  UWORD lib_Version;
  UWORD lib_Revision;
  APTR lib_IdString;
  ULONG lib_Sum;
  UWORD lib_OpenCnt;
};
OS_CHECK_LAYOUT(sizeof(struct Library) == 34, "Library");

struct Device {
  struct Library dd_Library;
};

struct Unit {
  struct MsgPort unit_MsgPort;
  UBYTE unit_flags;
  UBYTE unit_pad;
  UWORD unit_OpenCnt;
};
OS_CHECK_LAYOUT(sizeof(struct Unit) == 38, "Unit");

struct Task {
  struct Node tc_Node;
  UBYTE tc_Flags;
  UBYTE tc_State;
  BYTE tc_IDNestCnt;
  BYTE tc_TDNestCnt;
  ULONG tc_SigAlloc;
  ULONG tc_SigWait;
  ULONG tc_SigRecvd;
  ULONG tc_SigExcept;
  UWORD tc_TrapAlloc;
  UWORD tc_TrapAble;
  APTR tc_ExceptData;
  APTR tc_ExceptCode;
  APTR tc_TrapData;
  APTR tc_TrapCode;
  APTR tc_SPReg;
  APTR tc_SPLower;
  APTR tc_SPUpper;
  APTR tc_Switch;
  APTR tc_Launch;
  struct List tc_MemEntry;
  APTR tc_UserData;
};
OS_CHECK_LAYOUT(sizeof(struct Task) == 92, "Task");

/* Signals every task has. */
#define SIGB_ABORT 0
#define SIGB_CHILD 1
#define SIGB_SINGLE 4
#define SIGB_DOS 8
#define SIGBREAKB_CTRL_C 12
#define SIGBREAKB_CTRL_D 13
#define SIGBREAKB_CTRL_E 14
#define SIGBREAKB_CTRL_F 15
#define SIGBREAKF_CTRL_C (1UL << SIGBREAKB_CTRL_C)
#define SIGBREAKF_CTRL_D (1UL << SIGBREAKB_CTRL_D)
#define SIGBREAKF_CTRL_E (1UL << SIGBREAKB_CTRL_E)
#define SIGBREAKF_CTRL_F (1UL << SIGBREAKB_CTRL_F)

struct Interrupt {
  struct Node is_Node;
  APTR is_Data;
  void (*is_Code)(void);
};
OS_CHECK_LAYOUT(sizeof(struct Interrupt) == 22, "Interrupt");

struct IntVector {
  APTR iv_Data;
  void (*iv_Code)(void);
  struct Node* iv_Node;
};

/* The start of ExecBase, as far as programs read it. */
struct ExecBase {
  struct Library LibNode;
  UWORD SoftVer;
  WORD LowMemChkSum;
  ULONG ChkBase;
  APTR ColdCapture, CoolCapture, WarmCapture;
  APTR SysStkUpper, SysStkLower;
  ULONG MaxLocMem;
  APTR DebugEntry, DebugData, AlertData, MaxExtMem;
  UWORD ChkSum;
  struct IntVector IntVects[16];
  struct Task* ThisTask;
  ULONG IdleCount, DispCount;
  UWORD Quantum, Elapsed, SysFlags;
  BYTE IDNestCnt, TDNestCnt;
  UWORD AttnFlags;
};
OS_CHECK_LAYOUT(OS_OFFSET(struct ExecBase, ThisTask) == 276, "ExecBase.ThisTask");
OS_CHECK_LAYOUT(OS_OFFSET(struct ExecBase, AttnFlags) == 296, "ExecBase.AttnFlags");

/* I/O requests. */
struct IORequest {
  struct Message io_Message;
  struct Device* io_Device;
  struct Unit* io_Unit;
  UWORD io_Command;
  UBYTE io_Flags;
  BYTE io_Error;
};
OS_CHECK_LAYOUT(sizeof(struct IORequest) == 32, "IORequest");

struct IOStdReq {
  struct Message io_Message;
  struct Device* io_Device;
  struct Unit* io_Unit;
  UWORD io_Command;
  UBYTE io_Flags;
  BYTE io_Error;
  ULONG io_Actual;
  ULONG io_Length;
  APTR io_Data;
  ULONG io_Offset;
};
OS_CHECK_LAYOUT(sizeof(struct IOStdReq) == 48, "IOStdReq");

/* io_Flags */
#define IOB_QUICK 0
#define IOF_QUICK (1 << 0)

/* The commands every device knows. */
enum {
  CMD_INVALID = 0, CMD_RESET = 1, CMD_READ = 2, CMD_WRITE = 3, CMD_UPDATE = 4,
  CMD_CLEAR = 5, CMD_STOP = 6, CMD_START = 7, CMD_FLUSH = 8, CMD_NONSTD = 9
};

/* io_Error values every device uses. */
#define IOERR_OPENFAIL (-1)
#define IOERR_ABORTED (-2)
#define IOERR_NOCMD (-3)
#define IOERR_BADLENGTH (-4)
#define IOERR_BADADDRESS (-5)
#define IOERR_UNITBUSY (-6)
#define IOERR_SELFTEST (-7)

/* Memory kinds for AllocMem. */
#define MEMF_ANY 0UL
#define MEMF_PUBLIC (1UL << 0)
#define MEMF_CHIP (1UL << 1)
#define MEMF_FAST (1UL << 2)
#define MEMF_CLEAR (1UL << 16)
#define MEMF_LARGEST (1UL << 17)

/* Resident modules (RomTag). */
#define RTC_MATCHWORD 0x4AFC
#define RTF_AUTOINIT (1 << 7)
#define RTF_AFTERDOS (1 << 2)
#define RTF_SINGLETASK (1 << 1)
#define RTF_COLDSTART (1 << 0)

struct Resident {
  UWORD rt_MatchWord;
  const struct Resident* rt_MatchTag;
  APTR rt_EndSkip;
  UBYTE rt_Flags;
  UBYTE rt_Version;
  UBYTE rt_Type;
  BYTE rt_Pri;
  const char* rt_Name;
  const char* rt_IdString;
  APTR rt_Init;
};
OS_CHECK_LAYOUT(sizeof(struct Resident) == 26, "Resident");

/* What rt_Init points at when RTF_AUTOINIT is set: MakeLibrary's arguments. */
struct AutoInitTable {
  ULONG at_DataSize;    /* the size of the library or device base */
  const APTR* at_Vectors;  /* function pointers, ending in (APTR)-1 */
  const void* at_Structure; /* InitStruct's table, or NULL */
  APTR at_InitFunc;     /* called with the base in D0, the segment list in A0 */
};

/* Interrupt bits (INTENA/INTREQ), used with SetIntVector and AddIntServer. */
enum {
  INTB_TBE = 0, INTB_DSKBLK = 1, INTB_SOFTINT = 2, INTB_PORTS = 3, INTB_COPER = 4,
  INTB_VERTB = 5, INTB_BLIT = 6, INTB_AUD0 = 7, INTB_AUD1 = 8, INTB_AUD2 = 9,
  INTB_AUD3 = 10, INTB_RBF = 11, INTB_DSKSYNC = 12, INTB_EXTER = 13, INTB_INTEN = 14,
  INTB_SETCLR = 15
};

/* The library base every program and device uses; the startup code (or a
   device's init routine) sets it from address 4. */
OS_EXTERN_C struct ExecBase* SysBase;

/* exec.library, Kickstart 1.3 (version 34). */
#define OS_EXEC(off, d0, d1, a0, a1) OS_CALL(SysBase, off, d0, d1, a0, a1)

static inline void InitStruct(const void* table, APTR memory, ULONG size) {
  OS_CALL_A2(SysBase, -78, size, 0, 0, table, memory);
}
static inline struct Library* MakeLibrary(const APTR* vectors, const void* structure,
                                          APTR init, ULONG dataSize, BPTR segList) {
  return (struct Library*)OS_CALL_A2(SysBase, -84, dataSize, segList, vectors, structure, init);
}
static inline APTR InitResident(const struct Resident* resident, BPTR segList) {
  return (APTR)OS_EXEC(-102, 0, segList, 0, resident);
}
static inline void Disable(void) { OS_EXEC(-120, 0, 0, 0, 0); }
static inline void Enable(void) { OS_EXEC(-126, 0, 0, 0, 0); }
static inline void Forbid(void) { OS_EXEC(-132, 0, 0, 0, 0); }
static inline void Permit(void) { OS_EXEC(-138, 0, 0, 0, 0); }
static inline struct Interrupt* SetIntVector(LONG intNumber, struct Interrupt* interrupt) {
  return (struct Interrupt*)OS_EXEC(-162, intNumber, 0, 0, interrupt);
}
static inline void AddIntServer(LONG intNumber, struct Interrupt* interrupt) {
  OS_EXEC(-168, intNumber, 0, 0, interrupt);
}
static inline void RemIntServer(LONG intNumber, struct Interrupt* interrupt) {
  OS_EXEC(-174, intNumber, 0, 0, interrupt);
}
static inline void Cause(struct Interrupt* interrupt) { OS_EXEC(-180, 0, 0, 0, interrupt); }
static inline APTR AllocMem(ULONG byteSize, ULONG requirements) {
  return (APTR)OS_EXEC(-198, byteSize, requirements, 0, 0);
}
static inline void FreeMem(APTR memoryBlock, ULONG byteSize) {
  OS_EXEC(-210, byteSize, 0, 0, memoryBlock);
}
static inline ULONG AvailMem(ULONG requirements) { return OS_EXEC(-216, 0, requirements, 0, 0); }
static inline void Insert(struct List* list, struct Node* node, struct Node* pred) {
  OS_CALL_A2(SysBase, -234, 0, 0, list, node, pred);
}
static inline void AddHead(struct List* list, struct Node* node) { OS_EXEC(-240, 0, 0, list, node); }
static inline void AddTail(struct List* list, struct Node* node) { OS_EXEC(-246, 0, 0, list, node); }
static inline void Remove(struct Node* node) { OS_EXEC(-252, 0, 0, 0, node); }
static inline struct Node* RemHead(struct List* list) { return (struct Node*)OS_EXEC(-258, 0, 0, list, 0); }
static inline struct Node* RemTail(struct List* list) { return (struct Node*)OS_EXEC(-264, 0, 0, list, 0); }
static inline struct Node* FindName(struct List* list, const char* name) {
  return (struct Node*)OS_EXEC(-276, 0, 0, list, name);
}
static inline struct Task* FindTask(const char* name) { return (struct Task*)OS_EXEC(-294, 0, 0, 0, name); }
static inline BYTE SetTaskPri(struct Task* task, LONG priority) {
  return (BYTE)OS_EXEC(-300, priority, 0, 0, task);
}
static inline ULONG SetSignal(ULONG newSignals, ULONG signalMask) {
  return OS_EXEC(-306, newSignals, signalMask, 0, 0);
}
static inline ULONG Wait(ULONG signalSet) { return OS_EXEC(-318, signalSet, 0, 0, 0); }
static inline void Signal(struct Task* task, ULONG signalSet) { OS_EXEC(-324, signalSet, 0, 0, task); }
static inline BYTE AllocSignal(LONG signalNum) { return (BYTE)OS_EXEC(-330, signalNum, 0, 0, 0); }
static inline void FreeSignal(LONG signalNum) { OS_EXEC(-336, signalNum, 0, 0, 0); }
static inline void AddPort(struct MsgPort* port) { OS_EXEC(-354, 0, 0, 0, port); }
static inline void RemPort(struct MsgPort* port) { OS_EXEC(-360, 0, 0, 0, port); }
static inline void PutMsg(struct MsgPort* port, struct Message* message) { OS_EXEC(-366, 0, 0, port, message); }
static inline struct Message* GetMsg(struct MsgPort* port) { return (struct Message*)OS_EXEC(-372, 0, 0, port, 0); }
static inline void ReplyMsg(struct Message* message) { OS_EXEC(-378, 0, 0, 0, message); }
static inline struct Message* WaitPort(struct MsgPort* port) { return (struct Message*)OS_EXEC(-384, 0, 0, port, 0); }
static inline struct MsgPort* FindPort(const char* name) { return (struct MsgPort*)OS_EXEC(-390, 0, 0, 0, name); }
static inline void CloseLibrary(struct Library* library) { OS_EXEC(-414, 0, 0, 0, library); }
static inline void AddDevice(struct Device* device) { OS_EXEC(-432, 0, 0, 0, device); }
static inline void RemDevice(struct Device* device) { OS_EXEC(-438, 0, 0, 0, device); }
static inline BYTE OpenDevice(const char* devName, ULONG unit, struct IORequest* ioRequest, ULONG flags) {
  return (BYTE)OS_EXEC(-444, unit, flags, devName, ioRequest);
}
static inline void CloseDevice(struct IORequest* ioRequest) { OS_EXEC(-450, 0, 0, 0, ioRequest); }
static inline BYTE DoIO(struct IORequest* ioRequest) { return (BYTE)OS_EXEC(-456, 0, 0, 0, ioRequest); }
static inline void SendIO(struct IORequest* ioRequest) { OS_EXEC(-462, 0, 0, 0, ioRequest); }
static inline struct IORequest* CheckIO(struct IORequest* ioRequest) {
  return (struct IORequest*)OS_EXEC(-468, 0, 0, 0, ioRequest);
}
static inline BYTE WaitIO(struct IORequest* ioRequest) { return (BYTE)OS_EXEC(-474, 0, 0, 0, ioRequest); }
static inline void AbortIO(struct IORequest* ioRequest) { OS_EXEC(-480, 0, 0, 0, ioRequest); }
static inline struct Library* OpenLibrary(const char* libName, ULONG version) {
  return (struct Library*)OS_EXEC(-552, version, 0, 0, libName);
}

/* Kickstart 1.3 has no CreateMsgPort: a port of our own, signalling the
   calling task. Null when no signal is free or memory is short. */
static inline struct MsgPort* CreateOwnPort(void) {
  BYTE sig = AllocSignal(-1);
  if (sig < 0) return NULL;
  struct MsgPort* port = (struct MsgPort*)AllocMem(sizeof(struct MsgPort), MEMF_PUBLIC | MEMF_CLEAR);
  if (port == NULL) {
    FreeSignal(sig);
    return NULL;
  }
  port->mp_Node.ln_Type = NT_MSGPORT;
  port->mp_Flags = PA_SIGNAL;
  port->mp_SigBit = (UBYTE)sig;
  port->mp_SigTask = FindTask(NULL);
  NewList(&port->mp_MsgList);
  return port;
}
static inline void DeleteOwnPort(struct MsgPort* port) {
  if (port == NULL) return;
  FreeSignal(port->mp_SigBit);
  FreeMem(port, sizeof(struct MsgPort));
}

/* An I/O request of |size| bytes replying to |port| (CreateIORequest of 2.0). */
static inline struct IORequest* CreateOwnIORequest(struct MsgPort* port, ULONG size) {
  if (port == NULL) return NULL;
  struct IORequest* io = (struct IORequest*)AllocMem(size, MEMF_PUBLIC | MEMF_CLEAR);
  if (io == NULL) return NULL;
  io->io_Message.mn_Node.ln_Type = NT_REPLYMSG;
  io->io_Message.mn_ReplyPort = port;
  io->io_Message.mn_Length = (UWORD)size;
  return io;
}
static inline void DeleteOwnIORequest(struct IORequest* io) {
  if (io == NULL) return;
  FreeMem(io, io->io_Message.mn_Length);
}

#endif
