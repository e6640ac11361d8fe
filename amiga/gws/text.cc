#include "text.h"

void TextBuffer::Clear() {
  size_ = 0;
  full_ = false;
  if (room_ > 0) buffer_[0] = 0;
}

TextBuffer& TextBuffer::Add(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) AddChar(text[i]);
  return *this;
}

TextBuffer& TextBuffer::Add(const char* text) { return Add(text, TextLength(text)); }

TextBuffer& TextBuffer::AddChar(char c) {
  if (size_ + 1 < room_) {
    buffer_[size_++] = c;
    buffer_[size_] = 0;
  } else {
    full_ = true;
  }
  return *this;
}

TextBuffer& TextBuffer::AddNumber(uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) AddChar(digits[--n]);
  return *this;
}

void TextBuffer::Truncate(size_t size) {
  if (size < size_) {
    size_ = size;
    buffer_[size_] = 0;
    full_ = false;
  }
}

size_t TextLength(const char* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

namespace {
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
}  // namespace

bool SameWord(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (Upper(*a) != Upper(*b)) return false;
    if (*a == 0) return true;
  }
}

bool ParseNumber(const char* text, uint32_t* value) {
  uint32_t v = 0;
  if (*text == 0) return false;
  for (; *text != 0; ++text) {
    if (*text < '0' || *text > '9' || v > 9999999) return false;
    v = v * 10 + static_cast<uint32_t>(*text - '0');
  }
  *value = v;
  return true;
}

void RemotePathFromTyped(const char* typed, TextBuffer* out) {
  out->Clear();
  for (; *typed != 0; ++typed) out->AddChar(*typed == '/' ? '\\' : *typed);
}

const char* LastRemoteName(const char* remote) {
  const char* last = remote;
  for (const char* p = remote; *p != 0; ++p) {
    if (*p == '\\' || *p == '/' || *p == ':') last = p + 1;
  }
  return last;
}

const char* LastAmigaName(const char* path) {
  const char* last = path;
  for (const char* p = path; *p != 0; ++p) {
    if (*p == '/' || *p == ':') last = p + 1;
  }
  return last;
}

bool UsableAmigaName(const uint8_t* name, size_t n) {
  if (n == 0 || n > 30) return false;
  if (name[0] == '.' && (n == 1 || (n == 2 && name[1] == '.'))) return false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = name[i];
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == '/' || c == ':' || c == '\\') return false;
  }
  return true;
}

void JoinAmigaPath(TextBuffer* path, const char* name) {
  if (path->size() > 0) {
    char last = path->text()[path->size() - 1];
    if (last != ':' && last != '/') path->AddChar('/');
  }
  path->Add(name);
}
