// check-adf IMAGE [NAME=FILE]...: reads a floppy image back (every checksum,
// link and the bitmap; see adf_image.h), lists its volume and files, and
// compares each named file in it with the host FILE. One line on stderr and
// status 1 for the first fault or difference.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "amiga/tools/adf_image.h"

namespace {

bool ReadHostFile(const char* path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: check-adf IMAGE [NAME=FILE]...\n");
    return 2;
  }
  std::vector<uint8_t> image;
  if (!ReadHostFile(argv[1], &image)) {
    std::fprintf(stderr, "check-adf: %s: cannot be read\n", argv[1]);
    return 1;
  }
  std::string volume, error;
  std::vector<amiga::AdfFile> files;
  if (!amiga::ReadAdfImage(image, &volume, &files, &error)) {
    std::fprintf(stderr, "check-adf: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::printf("volume %s\n", volume.c_str());
  for (const amiga::AdfFile& file : files)
    std::printf("%8zu %s\n", file.bytes.size(), file.name.c_str());

  for (int i = 2; i < argc; ++i) {
    const std::string pair = argv[i];
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "check-adf: %s: not NAME=FILE\n", argv[i]);
      return 2;
    }
    const std::string name = pair.substr(0, equals), path = pair.substr(equals + 1);
    const auto found = std::find_if(files.begin(), files.end(),
                                    [&](const amiga::AdfFile& file) { return file.name == name; });
    if (found == files.end()) {
      std::fprintf(stderr, "check-adf: %s: no file %s on the disk\n", argv[1], name.c_str());
      return 1;
    }
    std::vector<uint8_t> host;
    if (!ReadHostFile(path.c_str(), &host)) {
      std::fprintf(stderr, "check-adf: %s: cannot be read\n", path.c_str());
      return 1;
    }
    if (host != found->bytes) {
      std::fprintf(stderr, "check-adf: %s: %s differs from %s\n", argv[1], name.c_str(),
                   path.c_str());
      return 1;
    }
    std::printf("%s is the same as %s\n", name.c_str(), path.c_str());
  }
  return 0;
}
