/* The few C library functions a freestanding 68000 program needs, and that
   the compiler may call on its own (structure copies call memcpy). */
#ifndef GLIMBREL_AMIGA_RUNTIME_H
#define GLIMBREL_AMIGA_RUNTIME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void* memcpy(void* dest, const void* src, size_t n);
void* memmove(void* dest, const void* src, size_t n);
void* memset(void* dest, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
#ifdef __cplusplus
}
#endif

#endif
