/* The startup's C half and a minimal freestanding runtime. 32-bit multiply
   and divide come from libgcc, whose helpers are 68000 code; its 64-bit
   division is not, and the link refuses it (program.ld). */
#include "runtime.h"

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

void* memcpy(void* dest, const void* src, size_t n) {
  unsigned char* d = (unsigned char*)dest;
  const unsigned char* s = (const unsigned char*)src;
  while (n--) *d++ = *s++;
  return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
  unsigned char* d = (unsigned char*)dest;
  const unsigned char* s = (const unsigned char*)src;
  if (d <= s || d >= s + n) return memcpy(dest, src, n);
  while (n--) d[n] = s[n];
  return dest;
}

void* memset(void* dest, int c, size_t n) {
  unsigned char* d = (unsigned char*)dest;
  while (n--) *d++ = (unsigned char)c;
  return dest;
}

int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x - *y;
  return 0;
}

size_t strlen(const char* s) {
  const char* p = s;
  while (*p) ++p;
  return (size_t)(p - s);
}

int strcmp(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return (unsigned char)*a - (unsigned char)*b;
}
