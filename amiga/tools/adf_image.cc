#include "amiga/tools/adf_image.h"

#include <algorithm>

namespace amiga {
namespace {

constexpr uint32_t kBitmapBlock = kAdfRootBlock + 1;
constexpr uint32_t kBootBlocks = 2;  // blocks 0 and 1, outside the bitmap

// Block types and secondary types.
constexpr uint32_t kTypeHeader = 2, kTypeData = 8, kTypeList = 16;
constexpr uint32_t kSecondaryRoot = 1, kSecondaryFile = 0xFFFFFFFD;  // -3

// Byte offsets shared by the root, file header and extension blocks.
constexpr size_t kType = 0, kHeaderKey = 4, kHighSeq = 8, kTableSize = 12, kFirstData = 16,
                 kChecksum = 20, kTable = 24, kByteSize = 324, kAlteredDate = 420, kName = 432,
                 kHashChain = 496, kParent = 500, kExtension = 504, kSecondaryType = 508;
// The root's own.
constexpr size_t kBitmapFlag = 312, kBitmapPages = 316, kBitmapPageCount = 25,
                 kBitmapExtension = 416, kVolumeAlteredDate = 472, kCreatedDate = 484;
// An OFS data block's header.
constexpr size_t kDataSequence = 8, kDataSize = 12, kDataNext = 16, kDataHeader = 24;

uint32_t Get32(const uint8_t* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
void Put32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void PutDate(uint8_t* b, AdfDate date) {
  Put32(b, date.days);
  Put32(b + 4, date.minutes);
  Put32(b + 8, date.ticks);
}
void PutName(uint8_t* b, const std::string& name) {
  b[0] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b + 1);
}
std::string NameAt(const uint8_t* b) {
  const size_t length = std::min<size_t>(b[0], kAdfMaxName);
  return std::string(reinterpret_cast<const char*>(b + 1), length);
}
void Seal(uint8_t* block, size_t checksum_at) {
  Put32(block + checksum_at, AdfBlockChecksum(block, checksum_at));
}
// The |i|th data block pointer of a header or extension block: the table is
// filled from its end.
size_t PointerSlot(size_t i) { return kTable + (kAdfHashSize - 1 - i) * 4; }

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return UpperAscii(x) == UpperAscii(y);
         });
}

// Why |name| cannot be an Amiga name, or empty when it can.
std::string NameFault(const std::string& name) {
  if (name.empty()) return "an empty name";
  if (name.size() > kAdfMaxName) return "longer than 30 characters";
  for (unsigned char c : name) {
    if (c == ':' || c == '/') return "holds ':' or '/'";
    if (c < 0x20 || c == 0x7F) return "holds a control character";
  }
  return "";
}

size_t DataBlocksOf(size_t bytes) { return (bytes + kAdfDataPerBlock - 1) / kAdfDataPerBlock; }
size_t ExtensionBlocksOf(size_t data_blocks) {
  return data_blocks <= kAdfHashSize ? 0 : (data_blocks - 1) / kAdfHashSize;
}

// Blocks are handed out from just past the bitmap to the end of the disk,
// then from the start: the usual order, nearest the root first.
class BlockAllocator {
 public:
  uint32_t Free() const { return kAdfBlocks - kBootBlocks - 2 - taken_; }
  uint32_t Take() {
    const uint32_t first_half = kAdfBlocks - (kBitmapBlock + 1);
    const uint32_t block =
        taken_ < first_half ? kBitmapBlock + 1 + taken_ : kBootBlocks + taken_ - first_half;
    ++taken_;
    used_[block] = true;
    return block;
  }
  bool Taken(uint32_t block) const { return used_[block]; }

 private:
  uint32_t taken_ = 0;
  std::vector<bool> used_ = std::vector<bool>(kAdfBlocks, false);
};

}  // namespace

AdfDate AdfDateOfUnixTime(int64_t seconds) {
  constexpr int64_t k1978 = 252460800;  // 1978-01-01 00:00:00 UTC
  const int64_t since = std::max<int64_t>(seconds - k1978, 0);
  return {static_cast<uint32_t>(since / 86400), static_cast<uint32_t>(since % 86400 / 60),
          static_cast<uint32_t>(since % 60 * 50)};
}

uint32_t AdfBlockChecksum(const uint8_t* block, size_t checksum_at) {
  uint32_t sum = 0;
  for (size_t at = 0; at < kAdfBlockSize; at += 4)
    if (at != checksum_at) sum += Get32(block + at);
  return 0u - sum;
}

uint32_t AdfBootChecksum(const uint8_t* boot) {
  uint32_t sum = 0;
  for (size_t at = 0; at < kBootBlocks * kAdfBlockSize; at += 4) {
    if (at == 4) continue;
    const uint32_t before = sum;
    sum += Get32(boot + at);
    if (sum < before) ++sum;  // the carry goes round
  }
  return ~sum;
}

uint32_t AdfNameHash(const std::string& name) {
  uint32_t hash = static_cast<uint32_t>(name.size());
  for (char c : name) hash = (hash * 13 + static_cast<uint8_t>(UpperAscii(c))) & 0x7FF;
  return hash % static_cast<uint32_t>(kAdfHashSize);
}

bool MakeAdfImage(const std::string& volume, const std::vector<AdfFile>& files, AdfDate date,
                  std::vector<uint8_t>* image, std::string* error) {
  if (const std::string fault = NameFault(volume); !fault.empty()) {
    *error = "volume name \"" + volume + "\": " + fault;
    return false;
  }
  size_t needed = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const AdfFile& file = files[i];
    if (const std::string fault = NameFault(file.name); !fault.empty()) {
      *error = "file name \"" + file.name + "\": " + fault;
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (SameName(files[j].name, file.name)) {
        *error = "file name \"" + file.name + "\" given twice (Amiga names ignore case)";
        return false;
      }
    }
    const size_t data = DataBlocksOf(file.bytes.size());
    needed += 1 + data + ExtensionBlocksOf(data);
  }
  BlockAllocator blocks;
  if (needed > blocks.Free()) {
    *error = "the files need " + std::to_string(needed) + " blocks; the disk has " +
             std::to_string(blocks.Free()) + " free";
    return false;
  }

  image->assign(size_t{kAdfBlocks} * kAdfBlockSize, 0);
  auto block = [&](uint32_t n) { return image->data() + size_t{n} * kAdfBlockSize; };

  uint8_t* const boot = block(0);
  const uint8_t dos[] = {'D', 'O', 'S', 0};
  std::copy(std::begin(dos), std::end(dos), boot);
  Put32(boot + 8, kAdfRootBlock);

  uint8_t* const root = block(kAdfRootBlock);
  std::vector<uint32_t> chain_end(kAdfHashSize, 0);  // the last header in each slot's chain
  std::vector<uint32_t> headers;
  for (const AdfFile& file : files) {
    const uint32_t key = blocks.Take();
    headers.push_back(key);
    uint8_t* const header = block(key);
    const size_t data_count = DataBlocksOf(file.bytes.size());
    // Header first, then for each group of 72 data blocks its extension block
    // (from the second group on) and the group.
    std::vector<uint32_t> data(data_count), lists;
    for (size_t i = 0; i < data_count; ++i) {
      if (i > 0 && i % kAdfHashSize == 0) lists.push_back(blocks.Take());
      data[i] = blocks.Take();
    }
    Put32(header + kType, kTypeHeader);
    Put32(header + kHeaderKey, key);
    Put32(header + kFirstData, data.empty() ? 0 : data[0]);
    Put32(header + kByteSize, static_cast<uint32_t>(file.bytes.size()));
    PutDate(header + kAlteredDate, date);
    PutName(header + kName, file.name);
    Put32(header + kParent, kAdfRootBlock);
    Put32(header + kExtension, lists.empty() ? 0 : lists[0]);
    Put32(header + kSecondaryType, kSecondaryFile);
    for (size_t group = 0; group * kAdfHashSize < std::max<size_t>(data_count, 1); ++group) {
      uint8_t* const table = group == 0 ? header : block(lists[group - 1]);
      const size_t first = group * kAdfHashSize, count = std::min(kAdfHashSize, data_count - first);
      Put32(table + kHighSeq, static_cast<uint32_t>(count));
      for (size_t i = 0; i < count; ++i) Put32(table + PointerSlot(i), data[first + i]);
      if (group == 0) continue;
      Put32(table + kType, kTypeList);
      Put32(table + kHeaderKey, lists[group - 1]);
      Put32(table + kParent, key);
      Put32(table + kExtension, group < lists.size() ? lists[group] : 0);
      Put32(table + kSecondaryType, kSecondaryFile);
      Seal(table, kChecksum);
    }
    for (size_t i = 0; i < data_count; ++i) {
      uint8_t* const d = block(data[i]);
      const size_t from = i * kAdfDataPerBlock,
                   size = std::min(kAdfDataPerBlock, file.bytes.size() - from);
      Put32(d + kType, kTypeData);
      Put32(d + kHeaderKey, key);
      Put32(d + kDataSequence, static_cast<uint32_t>(i + 1));
      Put32(d + kDataSize, static_cast<uint32_t>(size));
      Put32(d + kDataNext, i + 1 < data_count ? data[i + 1] : 0);
      std::copy_n(file.bytes.begin() + static_cast<std::ptrdiff_t>(from), size, d + kDataHeader);
      Seal(d, kChecksum);
    }
    const uint32_t slot = AdfNameHash(file.name);
    if (chain_end[slot] == 0)
      Put32(root + kTable + slot * 4, key);
    else
      Put32(block(chain_end[slot]) + kHashChain, key);
    chain_end[slot] = key;
  }
  // Each header is sealed once its hash chain is known.
  for (uint32_t key : headers) Seal(block(key), kChecksum);

  Put32(root + kType, kTypeHeader);
  Put32(root + kTableSize, kAdfHashSize);
  Put32(root + kBitmapFlag, 0xFFFFFFFF);  // the bitmap is valid
  Put32(root + kBitmapPages, kBitmapBlock);
  PutDate(root + kAlteredDate, date);
  PutName(root + kName, volume);
  PutDate(root + kVolumeAlteredDate, date);
  PutDate(root + kCreatedDate, date);
  Put32(root + kSecondaryType, kSecondaryRoot);
  Seal(root, kChecksum);

  // A set bit is a free block; bit 0 of the first longword is block 2.
  uint8_t* const bitmap = block(kBitmapBlock);
  for (uint32_t n = kBootBlocks; n < kAdfBlocks; ++n) {
    if (n == kAdfRootBlock || n == kBitmapBlock || blocks.Taken(n)) continue;
    uint8_t* const word = bitmap + 4 + (n - kBootBlocks) / 32 * 4;
    Put32(word, Get32(word) | 1u << ((n - kBootBlocks) % 32));
  }
  Seal(bitmap, 0);
  return true;
}

bool ReadAdfImage(const std::vector<uint8_t>& image, std::string* volume,
                  std::vector<AdfFile>* files, std::string* error) {
  if (image.size() != size_t{kAdfBlocks} * kAdfBlockSize) {
    *error = "not a double-density ADF: " + std::to_string(image.size()) + " bytes, not " +
             std::to_string(size_t{kAdfBlocks} * kAdfBlockSize);
    return false;
  }
  auto block = [&](uint32_t n) { return image.data() + size_t{n} * kAdfBlockSize; };
  auto fail = [&](uint32_t n, const std::string& what) {
    *error = "block " + std::to_string(n) + ": " + what;
    return false;
  };
  std::vector<bool> used(kAdfBlocks, false);
  // Claims block |n| for one use, checking its checksum at |checksum_at|.
  auto claim = [&](uint32_t n, size_t checksum_at, const char* what) {
    if (n < kBootBlocks || n >= kAdfBlocks)
      return fail(n, std::string(what) + " lies outside the disk");
    if (used[n]) return fail(n, std::string(what) + " is a block already in use");
    used[n] = true;
    if (Get32(block(n) + checksum_at) != AdfBlockChecksum(block(n), checksum_at))
      return fail(n, std::string(what) + ": wrong checksum");
    return true;
  };

  const uint8_t* const boot = block(0);
  if (boot[0] != 'D' || boot[1] != 'O' || boot[2] != 'S' || boot[3] != 0)
    return fail(0, "not an OFS disk (no \"DOS\\0\")");
  // A plain boot block stores no checksum; an installed one must store the right one.
  if (Get32(boot + 4) != 0 && Get32(boot + 4) != AdfBootChecksum(boot))
    return fail(0, "wrong boot block checksum");

  const uint8_t* const root = block(kAdfRootBlock);
  if (!claim(kAdfRootBlock, kChecksum, "the root block")) return false;
  if (Get32(root + kType) != kTypeHeader || Get32(root + kSecondaryType) != kSecondaryRoot ||
      Get32(root + kHeaderKey) != 0 || Get32(root + kTableSize) != kAdfHashSize)
    return fail(kAdfRootBlock, "not a root block (type, secondary type, key or table size)");
  *volume = NameAt(root + kName);
  if (root[kName] > kAdfMaxName || !NameFault(*volume).empty())
    return fail(kAdfRootBlock, "a bad volume name");
  if (Get32(root + kBitmapFlag) != 0xFFFFFFFF)
    return fail(kAdfRootBlock, "the bitmap is marked invalid");
  const uint32_t bitmap_key = Get32(root + kBitmapPages);
  for (size_t i = 1; i < kBitmapPageCount; ++i)
    if (Get32(root + kBitmapPages + 4 * i) != 0)
      return fail(kAdfRootBlock, "more than one bitmap block");
  if (Get32(root + kBitmapExtension) != 0) return fail(kAdfRootBlock, "a bitmap extension block");
  if (!claim(bitmap_key, 0, "the bitmap block")) return false;

  files->clear();
  for (uint32_t slot = 0; slot < kAdfHashSize; ++slot) {
    for (uint32_t key = Get32(root + kTable + slot * 4); key != 0;) {
      if (!claim(key, kChecksum, "a file header")) return false;
      const uint8_t* const header = block(key);
      if (Get32(header + kType) != kTypeHeader || Get32(header + kHeaderKey) != key)
        return fail(key, "not a header block (type or key)");
      if (Get32(header + kSecondaryType) != kSecondaryFile)
        return fail(key, "not a file (a directory or link, which this reader does not follow)");
      AdfFile file;
      file.name = NameAt(header + kName);
      if (header[kName] > kAdfMaxName || !NameFault(file.name).empty())
        return fail(key, "a bad file name");
      if (AdfNameHash(file.name) != slot)
        return fail(key, "\"" + file.name + "\" is in hash slot " + std::to_string(slot) +
                             ", not " + std::to_string(AdfNameHash(file.name)));
      if (Get32(header + kParent) != kAdfRootBlock) return fail(key, "its parent is not the root");
      const uint32_t size = Get32(header + kByteSize);
      if (size > size_t{kAdfBlocks} * kAdfDataPerBlock) return fail(key, "an impossible file size");
      const size_t data_count = DataBlocksOf(size);

      // The data block pointers: the header's, then each extension block's.
      std::vector<uint32_t> data;
      uint32_t table_key = key;
      for (size_t group = 0;; ++group) {
        const uint8_t* const table = block(table_key);
        const uint32_t count = Get32(table + kHighSeq);
        const size_t expected =
            std::min(kAdfHashSize, data_count - std::min(data_count, group * kAdfHashSize));
        if (count != expected)
          return fail(table_key, "holds " + std::to_string(count) + " data block pointers, not " +
                                     std::to_string(expected));
        for (size_t i = 0; i < count; ++i) data.push_back(Get32(table + PointerSlot(i)));
        const uint32_t next = Get32(table + kExtension);
        if (next == 0) break;
        if (!claim(next, kChecksum, "an extension block")) return false;
        const uint8_t* const list = block(next);
        if (Get32(list + kType) != kTypeList || Get32(list + kHeaderKey) != next ||
            Get32(list + kSecondaryType) != kSecondaryFile || Get32(list + kParent) != key)
          return fail(next, "not an extension block of file block " + std::to_string(key));
        table_key = next;
      }
      if (data.size() != data_count)
        return fail(key, "points to " + std::to_string(data.size()) + " data blocks, not " +
                             std::to_string(data_count));
      if (Get32(header + kFirstData) != (data.empty() ? 0 : data[0]))
        return fail(key, "its first data block is not its first pointer");
      for (size_t i = 0; i < data.size(); ++i) {
        if (!claim(data[i], kChecksum, "a data block")) return false;
        const uint8_t* const d = block(data[i]);
        const size_t from = i * kAdfDataPerBlock,
                     length = std::min<size_t>(kAdfDataPerBlock, size - from);
        if (Get32(d + kType) != kTypeData || Get32(d + kHeaderKey) != key ||
            Get32(d + kDataSequence) != i + 1 || Get32(d + kDataSize) != length ||
            Get32(d + kDataNext) != (i + 1 < data.size() ? data[i + 1] : 0))
          return fail(data[i], "data block " + std::to_string(i + 1) + " of \"" + file.name +
                                   "\": wrong type, key, sequence number, size or next block");
        file.bytes.insert(file.bytes.end(), d + kDataHeader, d + kDataHeader + length);
      }
      files->push_back(std::move(file));
      key = Get32(header + kHashChain);
    }
  }

  const uint8_t* const bitmap = block(bitmap_key);
  for (uint32_t n = kBootBlocks; n < kAdfBlocks; ++n) {
    const bool free =
        Get32(bitmap + 4 + (n - kBootBlocks) / 32 * 4) >> ((n - kBootBlocks) % 32) & 1;
    if (free == used[n])
      return fail(n, used[n] ? "in use but marked free" : "not in use but marked used");
  }
  return true;
}

}  // namespace amiga
