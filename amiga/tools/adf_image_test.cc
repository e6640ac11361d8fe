#include "amiga/tools/adf_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace amiga {
namespace {

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
size_t At(uint32_t block, size_t offset = 0) { return size_t{block} * kAdfBlockSize + offset; }
void Reseal(std::vector<uint8_t>* image, uint32_t block, size_t checksum_at) {
  Put32(image, At(block, checksum_at), AdfBlockChecksum(image->data() + At(block), checksum_at));
}

std::vector<uint8_t> Bytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

std::vector<uint8_t> Image(const std::vector<AdfFile>& files) {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(MakeAdfImage("GWS", files, {1, 2, 3}, &image, &error)) << error;
  return image;
}

TEST(AdfImage, ChecksumsHaveTheKnownValues) {
  std::vector<uint8_t> block(kAdfBlockSize, 0);
  Put32(&block, 0, 2);
  Put32(&block, 4, 3);
  Put32(&block, 20, 0x12345678);  // the checksum's own field is left out
  Put32(&block, 508, 0xFFFFFFFB);
  EXPECT_EQ(AdfBlockChecksum(block.data(), 20), 0u);  // 2 + 3 - 5
  Put32(&block, 508, 1);
  EXPECT_EQ(AdfBlockChecksum(block.data(), 20), 0xFFFFFFFAu);  // -(2 + 3 + 1)

  std::vector<uint8_t> boot(2 * kAdfBlockSize, 0);
  Put32(&boot, 0, 0x444F5300);  // "DOS\0"
  Put32(&boot, 8, 880);
  EXPECT_EQ(AdfBootChecksum(boot.data()), 0xBBB0A98Fu);  // ~0x444F5670
  Put32(&boot, 0, 0xFFFFFFFF);
  Put32(&boot, 8, 2);
  Put32(&boot, 4, 0x55555555);                           // left out
  EXPECT_EQ(AdfBootChecksum(boot.data()), 0xFFFFFFFDu);  // 0x1'00000001, the carry added: 2
}

TEST(AdfImage, NameHashIgnoresAsciiCase) {
  EXPECT_EQ(AdfNameHash("GWS"), 4u);  // ((3*13+'G')*13+'W')*13+'S' = 19804; & 0x7FF = 1372; % 72
  EXPECT_EQ(AdfNameHash("gws"), 4u);
  EXPECT_EQ(AdfNameHash("A"), 6u);                      // 1*13+'A' = 78
  EXPECT_NE(AdfNameHash("\xE9"), AdfNameHash("\xC9"));  // Latin-1 letters keep their case
}

TEST(AdfImage, ASmallImageHasTheKnownBlocks) {
  const std::vector<uint8_t> image = Image({{"A", {'x'}}});
  ASSERT_EQ(image.size(), 901120u);
  // A plain boot block: "DOS\0", no checksum, the root's number.
  EXPECT_EQ(Get32(image, 0), 0x444F5300u);
  EXPECT_EQ(Get32(image, 4), 0u);
  EXPECT_EQ(Get32(image, 8), 880u);

  const struct {
    uint32_t block;
    size_t offset;
    uint32_t value;
  } fields[] = {
      // clang-format off
      // The root: type, table size, "A" in slot 6, the bitmap valid and at 881, dates, "GWS", secondary type.
      {880, 0, 2}, {880, 12, 72}, {880, 24 + 6 * 4, 882}, {880, 312, 0xFFFFFFFF}, {880, 316, 881},
      {880, 420, 1}, {880, 424, 2}, {880, 428, 3}, {880, 432, 0x03475753}, {880, 472, 1}, {880, 484, 1},
      {880, 508, 1},
      // A's header: type, own key, one data block (first, and last in the table), size, name, parent.
      {882, 0, 2}, {882, 4, 882}, {882, 8, 1}, {882, 16, 883}, {882, 308, 883}, {882, 324, 1},
      {882, 432, 0x01410000}, {882, 500, 880}, {882, 504, 0}, {882, 508, 0xFFFFFFFD},
      // Its data block: type, header, sequence number, size, no next block, 'x'.
      {883, 0, 8}, {883, 4, 882}, {883, 8, 1}, {883, 12, 1}, {883, 16, 0}, {883, 24, 0x78000000},
      // The bitmap: set bits are free; bit 0 of the first longword is block 2.
      {881, 4, 0xFFFFFFFF},
      {881, 4 + 27 * 4, 0xFFFC3FFF},  // 880-883 in use
      {881, 4 + 54 * 4, 0x3FFFFFFF},  // 1730-1759, and no more
      {881, 4 + 55 * 4, 0},
      // clang-format on
  };
  for (const auto& f : fields)
    EXPECT_EQ(Get32(image, At(f.block, f.offset)), f.value) << f.block << "+" << f.offset;
  for (uint32_t block : {880u, 882u, 883u})
    EXPECT_EQ(Get32(image, At(block, 20)), AdfBlockChecksum(image.data() + At(block), 20)) << block;
  EXPECT_EQ(Get32(image, At(881)), AdfBlockChecksum(image.data() + At(881), 0));
}

TEST(AdfImage, FilesReadBackByteForByte) {
  // Empty, one byte, one block exactly and a byte more, a header's 72 blocks
  // and a byte more (an extension block), and three extension blocks.
  const size_t sizes[] = {0, 1, 488, 489, 72 * 488, 72 * 488 + 1, 250 * 488 + 7};
  std::vector<AdfFile> files;
  for (size_t size : sizes) files.push_back({"file-" + std::to_string(size), Bytes(size)});
  files.push_back({"A", Bytes(3)});
  files.push_back({"Readme.txt", Bytes(600)});
  const std::vector<uint8_t> image = Image(files);

  std::string volume, error;
  std::vector<AdfFile> back;
  ASSERT_TRUE(ReadAdfImage(image, &volume, &back, &error)) << error;
  EXPECT_EQ(volume, "GWS");
  ASSERT_EQ(back.size(), files.size());
  for (const AdfFile& file : files) {
    bool found = false;
    for (const AdfFile& read : back) {
      if (read.name != file.name) continue;
      found = true;
      EXPECT_EQ(read.bytes, file.bytes) << file.name;
    }
    EXPECT_TRUE(found) << file.name;
  }
}

TEST(AdfImage, NamesOfOneSlotAreChained) {
  // Both hash to slot 6; the second hangs off the first's chain.
  ASSERT_EQ(AdfNameHash("a"), AdfNameHash("A"));
  std::string other;
  for (char c = 'B'; c <= 'Z' && other.empty(); ++c)
    for (char d = 'A'; d <= 'Z' && other.empty(); ++d)
      if (AdfNameHash(std::string{c, d}) == 6) other = std::string{c, d};
  ASSERT_FALSE(other.empty());
  const std::vector<uint8_t> image = Image({{"A", Bytes(1)}, {other, Bytes(2)}});
  EXPECT_EQ(Get32(image, At(880, 24 + 6 * 4)), 882u);
  EXPECT_EQ(Get32(image, At(882, 496)), 884u);
  std::string volume, error;
  std::vector<AdfFile> back;
  ASSERT_TRUE(ReadAdfImage(image, &volume, &back, &error)) << error;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].name, other);
}

TEST(AdfImage, TheWholeDiskCanBeFilledAndNoMore) {
  // 1756 free blocks: a header, 1731 data blocks and 24 extension blocks.
  std::vector<uint8_t> image;
  std::string error, volume;
  ASSERT_TRUE(MakeAdfImage("Full", {{"big", Bytes(1731 * 488)}}, {}, &image, &error)) << error;
  std::vector<AdfFile> back;
  ASSERT_TRUE(ReadAdfImage(image, &volume, &back, &error)) << error;
  EXPECT_EQ(back.at(0).bytes, Bytes(1731 * 488));
  for (size_t word = 0; word < 55; ++word)
    EXPECT_EQ(Get32(image, At(881, 4 + 4 * word)), 0u) << word;
}

TEST(AdfImage, RefusesWhatTheDiskCannotHold) {
  const std::string thirty(30, 'n');
  struct Case {
    const char* what;
    std::string volume;
    std::vector<AdfFile> files;
    const char* error;
  } cases[] = {
      {"a 31-character name", "GWS", {{thirty + "n", {}}}, "longer than 30 characters"},
      {"a 31-character volume", thirty + "v", {}, "volume name"},
      {"no volume name", "", {}, "an empty name"},
      {"a colon", "GWS", {{"a:b", {}}}, "':' or '/'"},
      {"a slash", "GWS", {{"a/b", {}}}, "':' or '/'"},
      {"a control character", "GWS", {{"a\nb", {}}}, "control character"},
      {"one name twice", "GWS", {{"GWS", {}}, {"gws", {}}}, "given twice"},
      {"one byte too many",
       "GWS",
       {{"big", Bytes(1731 * 488 + 1)}},
       "need 1757 blocks; the disk has 1756"},
      {"too many files", "GWS", std::vector<AdfFile>(1757), ""},
  };
  for (size_t i = 0; i < cases[8].files.size(); ++i) cases[8].files[i].name = std::to_string(i);
  for (const Case& c : cases) {
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_FALSE(MakeAdfImage(c.volume, c.files, {}, &image, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(MakeAdfImage(thirty, {{thirty, {}}}, {}, &image, &error)) << error;
}

TEST(AdfImage, TheCheckerFindsEachFault) {
  const std::vector<AdfFile> files = {{"GWS", Bytes(72 * 488 + 100)}, {"A", Bytes(10)}};
  // Blocks: GWS's header 882, data 883-954, its extension 955, data 956;
  // A's header 957, data 958.
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>*);
    const char* error;
  } cases[] = {
      {"a data byte", [](std::vector<uint8_t>* i) { (*i)[At(900, 100)] ^= 1; },
       "block 900: a data block: wrong checksum"},
      {"the root", [](std::vector<uint8_t>* i) { (*i)[At(880, 433)] ^= 1; },
       "block 880: the root block: wrong checksum"},
      {"the bitmap", [](std::vector<uint8_t>* i) { (*i)[At(881, 8)] ^= 1; },
       "block 881: the bitmap block: wrong checksum"},
      {"a header", [](std::vector<uint8_t>* i) { (*i)[At(957, 324)] ^= 1; },
       "block 957: a file header: wrong checksum"},
      {"an extension", [](std::vector<uint8_t>* i) { (*i)[At(955, 100)] ^= 1; },
       "block 955: an extension block: wrong checksum"},
      {"an installed boot block's sum", [](std::vector<uint8_t>* i) { Put32(i, 4, 1); },
       "wrong boot block checksum"},
      {"not DOS", [](std::vector<uint8_t>* i) { (*i)[3] = 1; }, "no \"DOS\\0\""},
      {"a short image", [](std::vector<uint8_t>* i) { i->resize(i->size() - 512); },
       "not a double-density ADF"},
      {"a block marked free",
       [](std::vector<uint8_t>* i) {
         Put32(i, At(881, 4 + 29 * 4), Get32(*i, At(881, 4 + 29 * 4)) | 1u);  // block 930
         Reseal(i, 881, 0);
       },
       "block 930: in use but marked free"},
      {"a free block marked used",
       [](std::vector<uint8_t>* i) {
         Put32(i, At(881, 4), 0xFFFFFFFE);  // block 2
         Reseal(i, 881, 0);
       },
       "block 2: not in use but marked used"},
      {"a file in the wrong slot",
       [](std::vector<uint8_t>* i) {
         Put32(i, At(880, 24 + 5 * 4), Get32(*i, At(880, 24 + 6 * 4)));
         Put32(i, At(880, 24 + 6 * 4), 0);
         Reseal(i, 880, 20);
       },
       "is in hash slot 5, not 6"},
      {"a broken data chain",
       [](std::vector<uint8_t>* i) {
         Put32(i, At(900, 16), 902);
         Reseal(i, 900, 20);
       },
       "block 900: data block 18 of \"GWS\""},
      {"a block used twice",
       [](std::vector<uint8_t>* i) {
         Put32(i, At(957, 308), 883);  // A's data is GWS's first
         Put32(i, At(957, 16), 883);
         Reseal(i, 957, 20);
       },
       "block 883: a data block is a block already in use"},
      {"a wrong size",
       [](std::vector<uint8_t>* i) {
         Put32(i, At(882, 324), 72 * 488);
         Reseal(i, 882, 20);
       },
       "block 955: holds 1 data block pointers, not 0"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = Image(files);
    c.spoil(&image);
    std::string volume, error;
    std::vector<AdfFile> back;
    EXPECT_FALSE(ReadAdfImage(image, &volume, &back, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
}

}  // namespace
}  // namespace amiga
