/* The basic types of AmigaOS, written here from the public documentation of
   its API. Shared by C and freestanding C++ code built for the 68000 with
   m68k-linux-gnu-gcc, whose ABI aligns 32-bit fields on 2 bytes as AmigaOS
   does (each structure's layout is checked where it is declared). */
#ifndef GLIMBREL_AMIGA_OS_TYPES_H
#define GLIMBREL_AMIGA_OS_TYPES_H

typedef unsigned long ULONG;
typedef long LONG;
typedef unsigned short UWORD;
typedef short WORD;
typedef unsigned char UBYTE;
typedef signed char BYTE;
typedef void* APTR;
typedef const char* STRPTR;
typedef long BPTR;  /* a BCPL pointer: the address divided by 4 */
typedef long BSTR;
typedef long BOOL;

#define DOSTRUE (-1L)
#define DOSFALSE 0L

#define BADDR(bptr) ((APTR)((ULONG)(bptr) << 2))
#define MKBADDR(ptr) ((BPTR)((ULONG)(ptr) >> 2))

#ifdef __cplusplus
#define OS_EXTERN_C extern "C"
#define OS_CHECK_LAYOUT(cond, what) static_assert(cond, what)
#else
#define OS_EXTERN_C extern
#define OS_CHECK_LAYOUT(cond, what) _Static_assert(cond, what)
#endif

#define OS_OFFSET(type, field) __builtin_offsetof(type, field)

#endif
