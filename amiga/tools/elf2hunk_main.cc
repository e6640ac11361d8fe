// elf2hunk ELF OUTPUT: the AmigaOS executable of a linked m68k ELF (see
// hunk_file.h). One line on stderr and status 1 when it cannot be made.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "amiga/tools/hunk_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: elf2hunk ELF OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "elf2hunk: %s: cannot be read\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  amiga::CodeHunk hunk;
  std::string error;
  if (!amiga::CodeHunkFromElf(elf, &hunk, &error)) {
    std::fprintf(stderr, "elf2hunk: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  const std::vector<uint8_t> out = amiga::HunkExecutable(hunk);
  const std::string temporary = std::string(argv[2]) + ".part";
  std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  file.close();
  if (!file || std::rename(temporary.c_str(), argv[2]) != 0) {
    std::remove(temporary.c_str());
    std::fprintf(stderr, "elf2hunk: %s: cannot be written\n", argv[2]);
    return 1;
  }
  return 0;
}
