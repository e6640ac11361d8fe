/* A minimal freestanding runtime for programs and devices, with the 32-bit
   multiply and divide helpers the compiler calls on a 68000 (which has only
   16-bit mulu/divu). Debian's libgcc has them too, but its __umodsi3,
   __modsi3 and __divsi3 reach __udivsi3 with bsr.l, a 68020 instruction that
   a 68000 takes for a branch to an odd address; these are plain 68000 code.
   The 64-bit ones are not provided, and the link refuses libgcc's
   (program.ld). */
#include "runtime.h"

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

/* Shift-and-subtract division: the quotient, and the remainder in |rest|. */
static unsigned long DivideUnsigned(unsigned long n, unsigned long d, unsigned long* rest) {
  unsigned long q = 0, r = 0;
  for (int bit = 31; bit >= 0; --bit) {
    r = r << 1 | ((n >> bit) & 1);
    if (r >= d) {
      r -= d;
      q |= 1UL << bit;
    }
  }
  *rest = r;
  return q;
}

unsigned long __udivsi3(unsigned long n, unsigned long d);
unsigned long __umodsi3(unsigned long n, unsigned long d);
long __divsi3(long n, long d);
long __modsi3(long n, long d);
unsigned long __mulsi3(unsigned long a, unsigned long b);

unsigned long __udivsi3(unsigned long n, unsigned long d) {
  unsigned long rest;
  return DivideUnsigned(n, d, &rest);
}

unsigned long __umodsi3(unsigned long n, unsigned long d) {
  unsigned long rest;
  DivideUnsigned(n, d, &rest);
  return rest;
}

/* Signed: the quotient rounds toward zero, the remainder takes n's sign. */
long __divsi3(long n, long d) {
  unsigned long rest;
  const unsigned long q = DivideUnsigned(n < 0 ? -(unsigned long)n : (unsigned long)n,
                                         d < 0 ? -(unsigned long)d : (unsigned long)d, &rest);
  return (long)((n < 0) != (d < 0) ? -q : q);
}

long __modsi3(long n, long d) {
  unsigned long rest;
  DivideUnsigned(n < 0 ? -(unsigned long)n : (unsigned long)n,
                 d < 0 ? -(unsigned long)d : (unsigned long)d, &rest);
  return (long)(n < 0 ? -rest : rest);
}

unsigned long __mulsi3(unsigned long a, unsigned long b) {
  unsigned long product = 0;
  for (; b != 0; b >>= 1, a <<= 1)
    if (b & 1) product += a;
  return product;
}
