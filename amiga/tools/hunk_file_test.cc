#include "amiga/tools/hunk_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace amiga {
namespace {

void Put32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void Put16(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  (*out)[at] = static_cast<uint8_t>(v >> 8);
  (*out)[at + 1] = static_cast<uint8_t>(v);
}

// A linked m68k ELF as the linker writes one: null section, .text (code at
// |text_addr|), .rela.text, .symtab (null symbol, a section symbol, an
// absolute one), and optionally a second allocated section.
struct Relocation {
  uint32_t offset, type, symbol;
};
std::vector<uint8_t> Elf(const std::vector<uint8_t>& code, const std::vector<Relocation>& relocs,
                         uint32_t text_addr = 0, bool second_section = false) {
  const size_t text_at = 52, rela_at = text_at + code.size() + (4 - code.size() % 4) % 4;
  const size_t sym_at = rela_at + relocs.size() * 12, sh_at = sym_at + 3 * 16;
  const uint16_t shnum = second_section ? 5 : 4;
  std::vector<uint8_t> elf(sh_at + shnum * 40, 0);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 2, 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  Put16(&elf, 16, 2);   // ET_EXEC
  Put16(&elf, 18, 4);   // EM_68K
  Put32(&elf, 32, static_cast<uint32_t>(sh_at));
  Put16(&elf, 46, 40);
  Put16(&elf, 48, shnum);
  std::copy(code.begin(), code.end(), elf.begin() + text_at);
  for (size_t i = 0; i < relocs.size(); ++i) {
    Put32(&elf, rela_at + 12 * i, relocs[i].offset);
    Put32(&elf, rela_at + 12 * i + 4, relocs[i].symbol << 8 | relocs[i].type);
  }
  Put16(&elf, sym_at + 16 + 14, 1);        // symbol 1: in .text
  Put16(&elf, sym_at + 32 + 14, 0xFFF1);   // symbol 2: absolute
  auto section = [&](int i, uint32_t type, uint32_t flags, uint32_t addr, size_t offset,
                     size_t size, uint32_t link, uint32_t info) {
    const size_t at = sh_at + 40 * i;
    Put32(&elf, at + 4, type);
    Put32(&elf, at + 8, flags);
    Put32(&elf, at + 12, addr);
    Put32(&elf, at + 16, static_cast<uint32_t>(offset));
    Put32(&elf, at + 20, static_cast<uint32_t>(size));
    Put32(&elf, at + 24, link);
    Put32(&elf, at + 28, info);
  };
  section(1, 1, 6, text_addr, text_at, code.size(), 0, 0);   // PROGBITS, ALLOC|EXEC
  section(2, 4, 0, 0, rela_at, relocs.size() * 12, 3, 1);    // RELA for section 1
  section(3, 2, 0, 0, sym_at, 3 * 16, 0, 0);                 // SYMTAB
  if (second_section) section(4, 8, 3, 0x1000, 0, 16, 0, 0); // a NOBITS .bss apart
  return elf;
}

// An absolute jsr, a PC-relative branch, rts and a long of data.
const std::vector<uint8_t> kCode = {0x4E, 0xB9, 0x00, 0x00, 0x00, 0x0A,   // jsr $0000000A
                                    0x61, 0x00, 0x00, 0x02,               // bsr.w +2
                                    0x4E, 0x75,                           // rts
                                    0x00, 0xDF, 0xF0, 0x9A};              // dc.l $DFF09A

TEST(HunkFile, ExecutableOfACodeHunkHasTheKnownBytes) {
  CodeHunk hunk;
  hunk.bytes = {0x70, 0x00, 0x4E, 0x75, 0x00, 0x00};  // moveq #0,d0; rts; two bytes
  hunk.relocations = {2};
  const std::vector<uint8_t> expected = {
      0x00, 0x00, 0x03, 0xF3, 0x00, 0x00, 0x00, 0x00,  // HUNK_HEADER, no libraries
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // one hunk, first 0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // last 0, two longs
      0x00, 0x00, 0x03, 0xE9, 0x00, 0x00, 0x00, 0x02,  // HUNK_CODE, two longs
      0x70, 0x00, 0x4E, 0x75, 0x00, 0x00, 0x00, 0x00,  // the bytes, padded
      0x00, 0x00, 0x03, 0xEC, 0x00, 0x00, 0x00, 0x01,  // HUNK_RELOC32, one offset
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // against hunk 0: offset 2
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xF2}; // end of list, HUNK_END
  EXPECT_EQ(HunkExecutable(hunk), expected);
}

TEST(HunkFile, NoRelocationsNoReloc32Block) {
  CodeHunk hunk;
  hunk.bytes = {0x4E, 0x75, 0x4E, 0x71};
  const std::vector<uint8_t> file = HunkExecutable(hunk);
  ASSERT_EQ(file.size(), 10u * 4);  // six of header, two and one of code, the end
  EXPECT_EQ(std::vector<uint8_t>(file.end() - 8, file.end()),
            (std::vector<uint8_t>{0x4E, 0x75, 0x4E, 0x71, 0x00, 0x00, 0x03, 0xF2}));
}

TEST(HunkFile, AbsoluteReferencesBecomeRelocationsAndTheRestStays) {
  // The jsr's target (symbol in .text) is relocated, twice named once; the
  // PC-relative branch and the hardware address (absolute symbol) are not.
  const std::vector<uint8_t> elf = Elf(kCode, {{2, 1, 1}, {8, 5, 1}, {12, 1, 2}, {2, 1, 1}});
  CodeHunk hunk;
  std::string error;
  ASSERT_TRUE(CodeHunkFromElf(elf, &hunk, &error)) << error;
  EXPECT_EQ(hunk.bytes, kCode);
  EXPECT_EQ(hunk.relocations, std::vector<uint32_t>{2});

  CodeHunk back;
  ASSERT_TRUE(CodeHunkFromExecutable(HunkExecutable(hunk), &back, &error)) << error;
  EXPECT_EQ(back.relocations, hunk.relocations);
  EXPECT_EQ(std::vector<uint8_t>(back.bytes.begin(), back.bytes.begin() + 16), kCode);
}

TEST(HunkFile, RefusesWhatAHunkFileCannotHold) {
  struct Case {
    const char* what;
    std::vector<uint8_t> elf;
    const char* error;
  } cases[] = {
      {"16-bit absolute", Elf(kCode, {{4, 2, 1}}), "R_68K_16 (type 2) at 0x4"},
      {"8-bit absolute", Elf(kCode, {{5, 3, 1}}), "R_68K_8 (type 3) at 0x5"},
      {"GOT", Elf(kCode, {{2, 7, 1}}), "R_68K_GOT32"},
      {"odd offset", Elf(kCode, {{3, 1, 1}}), "odd offset 0x3"},
      {"outside", Elf(kCode, {{14, 1, 1}}), "outside the section"},
      {"no such symbol", Elf(kCode, {{2, 1, 9}}), "names no symbol"},
      {"not at 0", Elf(kCode, {}, 0x400), "linked at 0x400, not at 0"},
      {"two sections", Elf(kCode, {}, 0, true), "more than one allocated section"},
      {"not ELF", std::vector<uint8_t>(64, 0), "not an ELF file"},
  };
  for (const Case& c : cases) {
    CodeHunk hunk;
    std::string error;
    EXPECT_FALSE(CodeHunkFromElf(c.elf, &hunk, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
}

TEST(HunkFile, ATruncatedElfIsRefusedNotRead) {
  std::vector<uint8_t> elf = Elf(kCode, {{2, 1, 1}});
  for (size_t keep : {size_t{20}, size_t{60}, elf.size() - 41}) {
    CodeHunk hunk;
    std::string error;
    EXPECT_FALSE(CodeHunkFromElf(std::vector<uint8_t>(elf.begin(), elf.begin() + keep), &hunk, &error))
        << keep;
  }
}

}  // namespace
}  // namespace amiga
