/* dos.library: files, locks, directories, dates and the process, with the
   Kickstart 1.3 function set (SetFileDate, version 36, is guarded). */
#ifndef GLIMBREL_AMIGA_OS_DOS_H
#define GLIMBREL_AMIGA_OS_DOS_H

#include "os/exec.h"

struct DateStamp {
  LONG ds_Days;   /* since 1 January 1978 */
  LONG ds_Minute; /* since midnight */
  LONG ds_Tick;   /* 1/50 s within the minute */
};
OS_CHECK_LAYOUT(sizeof(struct DateStamp) == 12, "DateStamp");
#define TICKS_PER_SECOND 50

/* Must sit on a 4-byte boundary: allocate it with AllocMem. */
struct FileInfoBlock {
  LONG fib_DiskKey;
  LONG fib_DirEntryType; /* > 0 a directory, < 0 a file */
  char fib_FileName[108];
  LONG fib_Protection;
  LONG fib_EntryType;
  LONG fib_Size;
  LONG fib_NumBlocks;
  struct DateStamp fib_Date;
  char fib_Comment[80];
  char fib_Reserved[36];
};
OS_CHECK_LAYOUT(sizeof(struct FileInfoBlock) == 260, "FileInfoBlock");
OS_CHECK_LAYOUT(OS_OFFSET(struct FileInfoBlock, fib_Date) == 132, "FileInfoBlock.fib_Date");

/* Protection bits: the low four are set to deny. */
#define FIBF_DELETE (1 << 0)
#define FIBF_EXECUTE (1 << 1)
#define FIBF_WRITE (1 << 2)
#define FIBF_READ (1 << 3)
#define FIBF_ARCHIVE (1 << 4)
#define FIBF_PURE (1 << 5)
#define FIBF_SCRIPT (1 << 6)

/* Open modes and lock kinds. */
#define MODE_OLDFILE 1005
#define MODE_NEWFILE 1006
#define MODE_READWRITE 1004
#define SHARED_LOCK (-2)
#define ACCESS_READ (-2)
#define EXCLUSIVE_LOCK (-1)
#define ACCESS_WRITE (-1)
#define OFFSET_BEGINNING (-1)
#define OFFSET_CURRENT 0
#define OFFSET_END 1

/* Return codes of commands, and the usual IoErr values. */
#define RETURN_OK 0
#define RETURN_WARN 5
#define RETURN_ERROR 10
#define RETURN_FAIL 20
#define ERROR_NO_FREE_STORE 103
#define ERROR_OBJECT_IN_USE 202
#define ERROR_OBJECT_EXISTS 203
#define ERROR_DIR_NOT_FOUND 204
#define ERROR_OBJECT_NOT_FOUND 205
#define ERROR_BAD_NUMBER 115
#define ERROR_REQUIRED_ARG_MISSING 116
#define ERROR_OBJECT_WRONG_TYPE 212
#define ERROR_DISK_WRITE_PROTECTED 214
#define ERROR_DIRECTORY_NOT_EMPTY 216
#define ERROR_DELETE_PROTECTED 222
#define ERROR_WRITE_PROTECTED 223
#define ERROR_READ_PROTECTED 224
#define ERROR_DISK_FULL 221
#define ERROR_NO_MORE_ENTRIES 232
#define ERROR_BREAK 304

/* A process: a task with the fields dos.library keeps. */
struct Process {
  struct Task pr_Task;
  struct MsgPort pr_MsgPort;
  WORD pr_Pad;
  BPTR pr_SegList;
  LONG pr_StackSize;
  APTR pr_GlobVec;
  LONG pr_TaskNum;
  BPTR pr_StackBase;
  LONG pr_Result2;
  BPTR pr_CurrentDir;
  BPTR pr_CIS;
  BPTR pr_COS;
  APTR pr_ConsoleTask;
  APTR pr_FileSystemTask;
  BPTR pr_CLI; /* 0 when started from Workbench */
  APTR pr_ReturnAddr;
  APTR pr_PktWait;
  APTR pr_WindowPtr;
};
OS_CHECK_LAYOUT(OS_OFFSET(struct Process, pr_CLI) == 172, "Process.pr_CLI");
OS_CHECK_LAYOUT(sizeof(struct Process) == 188, "Process");

/* Opened by the startup code before main. */
OS_EXTERN_C struct Library* DOSBase;

#define OS_DOS(off, d1, d2, d3) OS_CALL_D2D3(DOSBase, off, 0, d1, 0, 0, d2, d3)

static inline BPTR Open(const char* name, LONG accessMode) { return (BPTR)OS_DOS(-30, name, accessMode, 0); }
static inline BOOL Close(BPTR file) { return (BOOL)OS_DOS(-36, file, 0, 0); }
static inline LONG Read(BPTR file, APTR buffer, LONG length) { return (LONG)OS_DOS(-42, file, buffer, length); }
static inline LONG Write(BPTR file, const void* buffer, LONG length) {
  return (LONG)OS_DOS(-48, file, buffer, length);
}
static inline BPTR Input(void) { return (BPTR)OS_DOS(-54, 0, 0, 0); }
static inline BPTR Output(void) { return (BPTR)OS_DOS(-60, 0, 0, 0); }
static inline LONG Seek(BPTR file, LONG position, LONG offset) { return (LONG)OS_DOS(-66, file, position, offset); }
static inline BOOL DeleteFile(const char* name) { return (BOOL)OS_DOS(-72, name, 0, 0); }
static inline BOOL Rename(const char* oldName, const char* newName) { return (BOOL)OS_DOS(-78, oldName, newName, 0); }
static inline BPTR Lock(const char* name, LONG type) { return (BPTR)OS_DOS(-84, name, type, 0); }
static inline void UnLock(BPTR lock) { OS_DOS(-90, lock, 0, 0); }
static inline BPTR DupLock(BPTR lock) { return (BPTR)OS_DOS(-96, lock, 0, 0); }
static inline BOOL Examine(BPTR lock, struct FileInfoBlock* fib) { return (BOOL)OS_DOS(-102, lock, fib, 0); }
static inline BOOL ExNext(BPTR lock, struct FileInfoBlock* fib) { return (BOOL)OS_DOS(-108, lock, fib, 0); }
static inline BPTR CreateDir(const char* name) { return (BPTR)OS_DOS(-120, name, 0, 0); }
static inline BPTR CurrentDir(BPTR lock) { return (BPTR)OS_DOS(-126, lock, 0, 0); }
static inline LONG IoErr(void) { return (LONG)OS_DOS(-132, 0, 0, 0); }
static inline BOOL SetComment(const char* name, const char* comment) { return (BOOL)OS_DOS(-180, name, comment, 0); }
static inline BOOL SetProtection(const char* name, LONG protect) { return (BOOL)OS_DOS(-186, name, protect, 0); }
static inline struct DateStamp* DateStamp(struct DateStamp* date) {
  return (struct DateStamp*)OS_DOS(-192, date, 0, 0);
}
static inline void Delay(LONG ticks) { OS_DOS(-198, ticks, 0, 0); }
static inline BOOL WaitForChar(BPTR file, LONG timeoutMicros) { return (BOOL)OS_DOS(-204, file, timeoutMicros, 0); }
static inline BPTR ParentDir(BPTR lock) { return (BPTR)OS_DOS(-210, lock, 0, 0); }
static inline BOOL IsInteractive(BPTR file) { return (BOOL)OS_DOS(-216, file, 0, 0); }

/* SetFileDate exists from dos.library 36 (Kickstart 2.0) on: DOSFALSE on an
   older one, without a call. */
static inline BOOL SetFileDate(const char* name, const struct DateStamp* date) {
  if (DOSBase->lib_Version < 36) return DOSFALSE;
  return (BOOL)OS_DOS(-396, name, date, 0);
}

#endif
