// Small text tools for a program without a C library: a bounded string
// builder, numbers, case-blind comparison, and the one place where Amiga
// names and the PC's DOS names are mapped onto each other.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A string in a fixed buffer; what does not fit is dropped, and |full|
// says so.
class TextBuffer {
 public:
  TextBuffer(char* buffer, size_t room) : buffer_(buffer), room_(room) { Clear(); }
  void Clear();
  TextBuffer& Add(const char* text);
  TextBuffer& Add(const char* text, size_t n);
  TextBuffer& AddChar(char c);
  TextBuffer& AddNumber(uint32_t value);
  const char* text() const { return buffer_; }
  size_t size() const { return size_; }
  bool full() const { return full_; }
  void Truncate(size_t size);

 private:
  char* buffer_;
  size_t room_;
  size_t size_ = 0;
  bool full_ = false;
};

size_t TextLength(const char* s);
bool SameWord(const char* a, const char* b);  // ASCII letters of any case
// Decimal digits only; false on anything else or above 99999999.
bool ParseNumber(const char* text, uint32_t* value);

// ------------------------------------------------------------------ names
//
// An Amiga path is Latin-1 with ':' after a volume or device and '/'
// between names. A remote path is a DOS path: drive letter and ':', names
// between '\'. A name typed for the remote side may use either separator:
// '/' becomes '\'. Names that come from the PC inside a tree are single
// names and must be usable as one Amiga name.

// Writes |typed| as a remote path into |out|.
void RemotePathFromTyped(const char* typed, TextBuffer* out);
// The last name of a remote path (after the last '\', '/' or ':').
const char* LastRemoteName(const char* remote);
// The last name of an Amiga path (after the last '/' or ':').
const char* LastAmigaName(const char* path);
// True when |name| (|n| bytes, from the PC) can be made as one Amiga name
// beside others: not empty, not "." or "..", no '/', ':' or '\', no
// control character, at most 30 characters (the Amiga file systems' limit).
bool UsableAmigaName(const uint8_t* name, size_t n);
// Appends "/name" to an Amiga path, or "name" after ':' or nothing.
void JoinAmigaPath(TextBuffer* path, const char* name);
