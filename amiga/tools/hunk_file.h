// AmigaOS executables ("hunk" files) made from a linked m68k ELF: the ELF
// holds one section linked at address 0, with its relocations kept
// (-Wl,-q); that section becomes one code hunk, and each absolute 32-bit
// reference in it a HUNK_RELOC32 entry, which the Amiga's loader adds the
// hunk's load address to. References relative to the program counter need
// nothing; every other kind is refused, since the loader could not fix it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace amiga {

// Hunk block types.
constexpr uint32_t kHunkCode = 0x3E9;
constexpr uint32_t kHunkReloc32 = 0x3EC;
constexpr uint32_t kHunkEnd = 0x3F2;
constexpr uint32_t kHunkHeader = 0x3F3;

// One code hunk: its bytes and the offsets of the longwords to relocate.
struct CodeHunk {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> relocations;  // ascending, each even
};

// Reads the code hunk from a linked big-endian m68k ELF. False with a one-line
// |error| for a file that is no such ELF, that has more than one allocated
// section or one not linked at 0, or that holds a relocation the hunk format
// cannot express (naming its type and offset).
bool CodeHunkFromElf(const std::vector<uint8_t>& elf, CodeHunk* hunk, std::string* error);

// The executable: HUNK_HEADER, HUNK_CODE (padded to whole longwords),
// HUNK_RELOC32 when there is anything to relocate, HUNK_END.
std::vector<uint8_t> HunkExecutable(const CodeHunk& hunk);

// For a test: the code hunk of a hunk executable this module wrote. False
// with |error| for anything else.
bool CodeHunkFromExecutable(const std::vector<uint8_t>& file, CodeHunk* hunk, std::string* error);

}  // namespace amiga
