// make-adf IMAGE VOLUME FILE...: a double-density OFS floppy image named
// VOLUME with each FILE in its root directory, under its own last path
// component (see adf_image.h). The files are dated SOURCE_DATE_EPOCH when it
// is set (a build that repeats makes the same image), else now. One line on
// stderr and status 1 when the image cannot be made.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "amiga/tools/adf_image.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make-adf IMAGE VOLUME FILE...\n");
    return 2;
  }
  std::vector<amiga::AdfFile> files;
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "make-adf: %s: cannot be read\n", argv[i]);
      return 1;
    }
    const std::string path = argv[i];
    amiga::AdfFile file;
    file.name = path.substr(path.find_last_of('/') + 1);
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      std::fprintf(stderr, "make-adf: %s: cannot be read\n", argv[i]);
      return 1;
    }
    files.push_back(std::move(file));
  }
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  const int64_t now = epoch != nullptr ? std::strtoll(epoch, nullptr, 10) : std::time(nullptr);
  std::vector<uint8_t> image;
  std::string error;
  if (!amiga::MakeAdfImage(argv[2], files, amiga::AdfDateOfUnixTime(now), &image, &error)) {
    std::fprintf(stderr, "make-adf: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  const std::string temporary = std::string(argv[1]) + ".part";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out || std::rename(temporary.c_str(), argv[1]) != 0) {
    std::remove(temporary.c_str());
    std::fprintf(stderr, "make-adf: %s: cannot be written\n", argv[1]);
    return 1;
  }
  return 0;
}
