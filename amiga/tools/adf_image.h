// Amiga floppy images (ADF): a double-density disk of 1760 blocks of 512
// bytes in the original file system (OFS, "DOS\0"), with the given files in
// its root directory. The writer lays out the boot block (blocks 0-1), the
// root block at 880, one bitmap block at 881, and for each file its header,
// its extension blocks (72 data block pointers each) and its data blocks of
// 488 bytes. The reader checks every checksum and link of such an image and
// gives the files back, so that a test can compare them byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace amiga {

constexpr size_t kAdfBlockSize = 512;
constexpr uint32_t kAdfBlocks = 1760;
constexpr uint32_t kAdfRootBlock = 880;
constexpr size_t kAdfHashSize = 72;       // the root's hash table; also data pointers a block
constexpr size_t kAdfDataPerBlock = 488;  // an OFS data block's bytes after its header
constexpr size_t kAdfMaxName = 30;

struct AdfFile {
  std::string name;  // an Amiga name: 1-30 Latin-1 characters, no ':' or '/'
  std::vector<uint8_t> bytes;
};

// An Amiga date: days since 1 January 1978, minutes into the day, ticks
// (1/50 s) into the minute.
struct AdfDate {
  uint32_t days = 0, minutes = 0, ticks = 0;
};
AdfDate AdfDateOfUnixTime(int64_t seconds);

// The sum every block but the boot block carries: the longword at
// |checksum_at| is chosen so that all 128 longwords add up to 0.
uint32_t AdfBlockChecksum(const uint8_t* block, size_t checksum_at);
// The boot block's (1024 bytes, checksum at byte 4): the longwords added with
// the carry wrapped round, then inverted. Only a block whose stored value is
// this one is run at boot.
uint32_t AdfBootChecksum(const uint8_t* boot);
// The slot of |name| in a directory's hash table (names compared without
// regard to ASCII case, as the file system does with international mode off).
uint32_t AdfNameHash(const std::string& name);

// The image: |volume| the disk's name, |files| in the root directory, each
// dated |date|. The boot block is a plain one, "DOS\0" and the root block's
// number, as a disk formatted without an installed boot block: the Amiga
// mounts it, and does not try to boot from it. False with a one-line |error|
// for a bad or repeated name, or files that do not fit.
bool MakeAdfImage(const std::string& volume, const std::vector<AdfFile>& files, AdfDate date,
                  std::vector<uint8_t>* image, std::string* error);

// Reads an image back: every checksum, the root's fields and hash table, each
// file's header, extension and data blocks (keys, sequence numbers, sizes,
// chains), and that the bitmap marks exactly the blocks in use. False with a
// one-line |error| naming the first fault (and its block).
bool ReadAdfImage(const std::vector<uint8_t>& image, std::string* volume,
                  std::vector<AdfFile>* files, std::string* error);

}  // namespace amiga
