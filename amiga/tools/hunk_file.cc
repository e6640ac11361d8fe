#include "amiga/tools/hunk_file.h"

#include <algorithm>
#include <cstdio>

namespace amiga {
namespace {

// ELF constants used here.
constexpr uint16_t kMachine68k = 4;
constexpr uint32_t kSectionRela = 4, kSectionRel = 9;
constexpr uint32_t kFlagAlloc = 2;
constexpr uint16_t kSymbolAbsolute = 0xFFF1;
constexpr uint32_t kSectionSymtab = 2;
constexpr size_t kHeaderSize = 52, kSectionHeaderSize = 40, kRelaSize = 12, kSymbolSize = 16;

// m68k relocation types.
enum : uint32_t { kRelNone = 0, kRel32 = 1, kRel16 = 2, kRel8 = 3, kRelPc32 = 4, kRelPc16 = 5, kRelPc8 = 6 };

const char* RelocationName(uint32_t type) {
  switch (type) {
    case kRel16: return "R_68K_16";
    case kRel8: return "R_68K_8";
    case 7: return "R_68K_GOT32";
    case 10: return "R_68K_GOT32O";
    case 13: return "R_68K_PLT32";
    case 19: return "R_68K_COPY";
    case 20: return "R_68K_GLOB_DAT";
    case 21: return "R_68K_JMP_SLOT";
    case 22: return "R_68K_RELATIVE";
    default: return "relocation";
  }
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t Be16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

struct Section {
  uint32_t type, flags, addr, offset, size, link, info;
};

}  // namespace

bool CodeHunkFromElf(const std::vector<uint8_t>& elf, CodeHunk* hunk, std::string* error) {
  if (elf.size() < kHeaderSize || elf[0] != 0x7F || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F') {
    *error = "not an ELF file";
    return false;
  }
  if (elf[4] != 1 || elf[5] != 2 || Be16(elf, 18) != kMachine68k) {
    *error = "not a 32-bit big-endian m68k ELF file";
    return false;
  }
  const uint32_t shoff = Be32(elf, 32);
  const uint16_t shentsize = Be16(elf, 46), shnum = Be16(elf, 48);
  if (shentsize != kSectionHeaderSize || shoff > elf.size() ||
      (elf.size() - shoff) / kSectionHeaderSize < shnum) {
    *error = "its section headers lie outside the file";
    return false;
  }
  std::vector<Section> sections(shnum);
  for (uint16_t i = 0; i < shnum; ++i) {
    const size_t at = shoff + size_t{i} * kSectionHeaderSize;
    Section& s = sections[i];
    s = {Be32(elf, at + 4), Be32(elf, at + 8), Be32(elf, at + 12), Be32(elf, at + 16),
         Be32(elf, at + 20), Be32(elf, at + 24), Be32(elf, at + 28)};
    const bool in_file = s.type != 8;  // SHT_NOBITS has no bytes in the file
    if (in_file && s.type != 0 && (s.offset > elf.size() || elf.size() - s.offset < s.size)) {
      *error = "section " + std::to_string(i) + " lies outside the file";
      return false;
    }
  }
  int code = -1;
  for (uint16_t i = 0; i < shnum; ++i) {
    const Section& s = sections[i];
    if (!(s.flags & kFlagAlloc) || s.size == 0) continue;
    if (code >= 0) {
      *error = "more than one allocated section: link everything into one section at 0";
      return false;
    }
    code = i;
  }
  if (code < 0) {
    *error = "no allocated section";
    return false;
  }
  const Section& text = sections[static_cast<size_t>(code)];
  if (text.addr != 0) {
    *error = "the section is linked at " + Hex(text.addr) + ", not at 0";
    return false;
  }
  if (text.type == 8) {
    *error = "the only section holds no bytes";
    return false;
  }
  hunk->bytes.assign(elf.begin() + text.offset, elf.begin() + text.offset + text.size);
  hunk->relocations.clear();

  for (const Section& rel : sections) {
    if (rel.type == kSectionRel && rel.info == static_cast<uint32_t>(code)) {
      *error = "REL relocations are not expected from the m68k linker";
      return false;
    }
    if (rel.type != kSectionRela || rel.info != static_cast<uint32_t>(code)) continue;
    if (rel.link >= sections.size() || sections[rel.link].type != kSectionSymtab) {
      *error = "a relocation section without its symbol table";
      return false;
    }
    const Section& symtab = sections[rel.link];
    for (size_t at = rel.offset; at + kRelaSize <= rel.offset + rel.size; at += kRelaSize) {
      const uint32_t offset = Be32(elf, at), info = Be32(elf, at + 4);
      const uint32_t type = info & 0xFF, symbol = info >> 8;
      if (type == kRelNone || type == kRelPc32 || type == kRelPc16 || type == kRelPc8) continue;
      if (type != kRel32) {
        *error = std::string(RelocationName(type)) + " (type " + std::to_string(type) + ") at " +
                 Hex(offset) + ": a hunk file can relocate only absolute 32-bit references";
        return false;
      }
      if (size_t{symbol} >= symtab.size / kSymbolSize) {
        *error = "relocation at " + Hex(offset) + " names no symbol of the table";
        return false;
      }
      // An absolute symbol (a hardware address, say) stays where it is.
      if (Be16(elf, symtab.offset + symbol * kSymbolSize + 14) == kSymbolAbsolute) continue;
      if (offset > text.size || text.size - offset < 4) {
        *error = "relocation at " + Hex(offset) + " lies outside the section";
        return false;
      }
      if (offset % 2 != 0) {
        *error = "absolute reference at odd offset " + Hex(offset) +
                 ": the 68000's loader cannot patch it (align the data)";
        return false;
      }
      hunk->relocations.push_back(offset);
    }
  }
  std::sort(hunk->relocations.begin(), hunk->relocations.end());
  hunk->relocations.erase(std::unique(hunk->relocations.begin(), hunk->relocations.end()),
                          hunk->relocations.end());
  return true;
}

std::vector<uint8_t> HunkExecutable(const CodeHunk& hunk) {
  const uint32_t longs = static_cast<uint32_t>((hunk.bytes.size() + 3) / 4);
  std::vector<uint8_t> out;
  Put32(&out, kHunkHeader);
  Put32(&out, 0);  // no resident libraries named
  Put32(&out, 1);  // one hunk in the table
  Put32(&out, 0);  // the first hunk to load
  Put32(&out, 0);  // the last
  Put32(&out, longs);
  Put32(&out, kHunkCode);
  Put32(&out, longs);
  out.insert(out.end(), hunk.bytes.begin(), hunk.bytes.end());
  out.resize(out.size() + (longs * 4 - hunk.bytes.size()), 0);
  if (!hunk.relocations.empty()) {
    Put32(&out, kHunkReloc32);
    Put32(&out, static_cast<uint32_t>(hunk.relocations.size()));
    Put32(&out, 0);  // against hunk 0
    for (uint32_t offset : hunk.relocations) Put32(&out, offset);
    Put32(&out, 0);
  }
  Put32(&out, kHunkEnd);
  return out;
}

bool CodeHunkFromExecutable(const std::vector<uint8_t>& file, CodeHunk* hunk, std::string* error) {
  size_t at = 0;
  auto next = [&](uint32_t* v) {
    if (file.size() - at < 4) return false;
    *v = Be32(file, at);
    at += 4;
    return true;
  };
  uint32_t word = 0, longs = 0, zero = 0, count = 0, first = 0, last = 0;
  if (file.size() % 4 != 0 || !next(&word) || word != kHunkHeader || !next(&zero) || zero != 0 ||
      !next(&count) || count != 1 || !next(&first) || !next(&last) || first != 0 || last != 0 ||
      !next(&longs) || !next(&word) || word != kHunkCode || !next(&word) || word != longs ||
      (file.size() - at) / 4 < longs) {
    *error = "not a one-hunk executable";
    return false;
  }
  hunk->bytes.assign(file.begin() + at, file.begin() + at + longs * 4);
  at += longs * 4;
  hunk->relocations.clear();
  if (!next(&word)) {
    *error = "no HUNK_END";
    return false;
  }
  if (word == kHunkReloc32) {
    uint32_t n = 0, target = 0;
    while (next(&n) && n != 0) {
      if (!next(&target) || target != 0) {
        *error = "a relocation against another hunk";
        return false;
      }
      for (uint32_t i = 0; i < n; ++i) {
        if (!next(&word)) {
          *error = "the relocations are cut short";
          return false;
        }
        hunk->relocations.push_back(word);
      }
    }
    if (!next(&word)) word = 0;
  }
  if (word != kHunkEnd || at != file.size()) {
    *error = "no HUNK_END at the end";
    return false;
  }
  return true;
}

}  // namespace amiga
