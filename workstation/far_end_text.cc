#include "workstation/far_end_text.h"

#include <cstddef>
#include <cstdint>

namespace {

// The length of the valid UTF-8 character at |at|, 0 when the bytes there
// are none (a stray continuation byte, a cut or overlong sequence, a
// surrogate); |code| gets its code point.
size_t Utf8CharacterAt(const std::string& text, size_t at, uint32_t* code) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  size_t n = 0;
  uint32_t c = 0, least = 0;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2, c = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, c = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, c = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *code = c;
  return n;
}

bool IsControl(uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

}  // namespace

std::string TerminalSafe(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t n = Utf8CharacterAt(text, at, &code);
    if (n == 0 || IsControl(code)) {
      shown += '?';
      at += n == 0 ? 1 : n;
    } else {
      shown.append(text, at, n);
      at += n;
    }
  }
  return shown;
}

bool HasControlCharacters(const std::string& text) { return TerminalSafe(text) != text; }
