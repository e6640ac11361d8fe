/* Calling a library function: the base in A6, arguments in the registers its
   documentation names, "jsr offset(a6)", the result in D0. A library call
   may change D0, D1, A0 and A1 and keeps every other register, so those four
   are always bound as in-out operands and nothing else is clobbered.
   Functions that use these macros need no frame pointer: build with
   -fomit-frame-pointer (A6 is the frame pointer of m68k-linux-gnu-gcc). */
#ifndef GLIMBREL_AMIGA_OS_CALL_H
#define GLIMBREL_AMIGA_OS_CALL_H

#include "os/types.h"

/* The arguments are evaluated first, into plain variables, so that nothing
   they call can change a register once it is bound. */
#define OS_ARGS(d0v, d1v, a0v, a1v)                                \
  ULONG _os_v0 = (ULONG)(d0v), _os_v1 = (ULONG)(d1v),               \
        _os_v8 = (ULONG)(a0v), _os_v9 = (ULONG)(a1v)
#define OS_SCRATCH                                                 \
  register ULONG _os_d0 __asm__("d0") = _os_v0;                    \
  register ULONG _os_d1 __asm__("d1") = _os_v1;                    \
  register ULONG _os_a0 __asm__("a0") = _os_v8;                    \
  register ULONG _os_a1 __asm__("a1") = _os_v9

/* A call whose arguments are all in D0, D1, A0 and A1 (0 where unused). */
#define OS_CALL(base, offset, d0v, d1v, a0v, a1v)                              \
  ({                                                                           \
    APTR _os_base = (APTR)(base);                                              \
    OS_ARGS(d0v, d1v, a0v, a1v);                                               \
    OS_SCRATCH;                                                                \
    register APTR _os_a6 __asm__("a6") = _os_base;                             \
    __asm__ volatile("jsr %c[off](%%a6)"                                       \
                     : "+r"(_os_d0), "+r"(_os_d1), "+r"(_os_a0), "+r"(_os_a1)  \
                     : "r"(_os_a6), [off] "i"(offset)                          \
                     : "cc", "memory");                                        \
    _os_d0;                                                                    \
  })

/* The same with arguments in D2 and D3 as well (dos.library). */
#define OS_CALL_D2D3(base, offset, d0v, d1v, a0v, a1v, d2v, d3v)               \
  ({                                                                           \
    APTR _os_base = (APTR)(base);                                              \
    OS_ARGS(d0v, d1v, a0v, a1v);                                               \
    ULONG _os_v2 = (ULONG)(d2v), _os_v3 = (ULONG)(d3v);                        \
    OS_SCRATCH;                                                                \
    register ULONG _os_d2 __asm__("d2") = _os_v2;                              \
    register ULONG _os_d3 __asm__("d3") = _os_v3;                              \
    register APTR _os_a6 __asm__("a6") = _os_base;                         \
    __asm__ volatile("jsr %c[off](%%a6)"                                       \
                     : "+r"(_os_d0), "+r"(_os_d1), "+r"(_os_a0), "+r"(_os_a1)  \
                     : "r"(_os_a6), "r"(_os_d2), "r"(_os_d3), [off] "i"(offset) \
                     : "cc", "memory");                                        \
    _os_d0;                                                                    \
  })

/* The same with an argument in A2 as well (exec.library's table calls). */
#define OS_CALL_A2(base, offset, d0v, d1v, a0v, a1v, a2v)                      \
  ({                                                                           \
    APTR _os_base = (APTR)(base);                                              \
    OS_ARGS(d0v, d1v, a0v, a1v);                                               \
    ULONG _os_v10 = (ULONG)(a2v);                                              \
    OS_SCRATCH;                                                                \
    register ULONG _os_a2 __asm__("a2") = _os_v10;                             \
    register APTR _os_a6 __asm__("a6") = _os_base;                         \
    __asm__ volatile("jsr %c[off](%%a6)"                                       \
                     : "+r"(_os_d0), "+r"(_os_d1), "+r"(_os_a0), "+r"(_os_a1)  \
                     : "r"(_os_a6), "r"(_os_a2), [off] "i"(offset)             \
                     : "cc", "memory");                                        \
    _os_d0;                                                                    \
  })

#endif
