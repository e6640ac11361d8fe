/* The startup's C half: the library bases, C++ static constructors, the
   Workbench start-up message, and the call of AmigaMain. */
#include "os/dos.h"
#include "startup.h"

struct ExecBase* SysBase;
struct Library* DOSBase;

/* C++ constructors of static objects, gathered by program.ld. */
typedef void (*Constructor)(void);
extern const Constructor __init_array_start[];
extern const Constructor __init_array_end[];

/* Static destructors are never run: nothing is registered. */
void* __dso_handle;
int __cxa_atexit(void (*destructor)(void*), void* object, void* dso) {
  (void)destructor;
  (void)object;
  (void)dso;
  return 0;
}
void __cxa_pure_virtual(void) {}

LONG AmigaStart(char* line, ULONG length);
LONG AmigaStart(char* line, ULONG length) {
  SysBase = *(struct ExecBase**)4;
  struct Process* self = (struct Process*)FindTask(NULL);
  struct Message* startup = NULL;
  if (self->pr_CLI == 0) {
    /* From Workbench: its start-up message must be taken first and given
       back last, with multitasking off so that our code stays loaded. */
    WaitPort(&self->pr_MsgPort);
    startup = GetMsg(&self->pr_MsgPort);
    line = (char*)"";
    length = 0;
  }
  LONG rc = RETURN_FAIL;
  DOSBase = OpenLibrary("dos.library", 33);
  if (DOSBase != NULL) {
    for (const Constructor* c = __init_array_start; c != __init_array_end; ++c) (*c)();
    rc = AmigaMain(line, length);
    CloseLibrary(DOSBase);
  }
  if (startup != NULL) {
    Forbid();
    ReplyMsg(startup);
  }
  return rc;
}
