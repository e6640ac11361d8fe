// Known answers: the bytes of worked examples, written out by hand, so that
// a mistake shared by both ends of the link cannot pass.
#include "wire/wire_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(WireFormat, BlockFramesCarryTheSumHighByteFirstAndShortBlocksGoRaw) {
  struct Case {
    Bytes payload;
    Bytes frame;
  } cases[] = {
      {{}, {}},
      {{0x41}, {0x41}},
      {{0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},  // the smallest framed block
      {BytesOf("abc"), {0x61, 0x62, 0x63, 0x01, 0x26}},
      {{0x80, 0x81}, {0x80, 0x81, 0x01, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.payload.size());
    EXPECT_EQ(BlockFrame(c.payload.data(), c.payload.size()), c.frame);
    EXPECT_EQ(FrameLength(c.payload.size()), c.frame.size());
  }
  // The largest sum, 256 times 0xFF, is 0xFF00: it never wraps.
  const Bytes full(256, 0xFF);
  EXPECT_EQ(BlockSum(full.data(), full.size()), 0xFF00);
  Bytes frame = BlockFrame(full.data(), full.size());
  ASSERT_EQ(frame.size(), 258u);
  EXPECT_EQ(frame[256], 0xFF);
  EXPECT_EQ(frame[257], 0x00);
}

TEST(WireFormat, ATrailerIsCheckedByteForByte) {
  const Bytes good = {0x61, 0x62, 0x63, 0x01, 0x26};
  EXPECT_TRUE(HasBlockTrailer(good.data(), 3));
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(HasBlockTrailer(bad.data(), 3)) << "byte " << i;
  }
  // High and low byte swapped is no trailer.
  const Bytes swapped = {0x61, 0x62, 0x63, 0x26, 0x01};
  EXPECT_FALSE(HasBlockTrailer(swapped.data(), 3));
  uint8_t built[5] = {0x61, 0x62, 0x63, 0, 0};
  PutBlockTrailer(built, 3);
  EXPECT_EQ(Bytes(built, built + 5), good);
}

TEST(WireFormat, LengthsTravelInTheOrderOfTheirDirection) {
  struct Case {
    uint32_t length;
    LengthBytes to_workstation;
    LengthBytes from_workstation;
  } cases[] = {
      {0, {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
      {255, {0x00, 0x00, 0x00, 0xFF}, {0xFF, 0x00, 0x00, 0x00}},
      {1234567, {0x00, 0x12, 0xD6, 0x87}, {0x87, 0xD6, 0x12, 0x00}},
      {0x7FFFFFFF, {0x7F, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0x7F}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length);
    EXPECT_EQ(EncodeLengthToWorkstation(c.length), c.to_workstation);
    EXPECT_EQ(DecodeLengthToWorkstation(c.to_workstation.data()), c.length);
    EXPECT_EQ(EncodeLengthFromWorkstation(c.length), c.from_workstation);
    EXPECT_EQ(DecodeLengthFromWorkstation(c.from_workstation.data()), c.length);
  }
}

// One table for both ends: what Glimbrel formats, and what the workstation
// reads back from that line.
TEST(WireFormat, ListingLinesFormatAndParseBack) {
  struct Case {
    ListingFields fields;
    std::string line;
    ListingEntry entry;
  } cases[] = {
      // 17/05/1993 is 0x1AB1, 14:32:08 is 0x7404.
      {{.size = 1234, .name = "README.TXT", .read_only = true, .archive = true,
        .dos_date = 0x1AB1, .dos_time = 0x7404},
       "     1234 README.TXT   --RA  17/05/1993  14:32:08 ",
       {false, 1234, "README.TXT", "--RA", "17/05/1993", "14:32:08"}},
      // 03/11/1992 is 0x1963, 09:05:00 is 0x48A0.
      {{.is_dir = true, .name = "SUBDIR", .dos_date = 0x1963, .dos_time = 0x48A0},
       "D         SUBDIR             03/11/1992  09:05:00 ",
       {true, 0, "SUBDIR", "", "03/11/1992", "09:05:00"}},
      // A size of nine digits widens the line by one.
      {{.size = 123456789, .name = "BIG.DAT", .archive = true, .dos_date = 0x2821},
       " 123456789 BIG.DAT      ---A  01/01/2000  00:00:00 ",
       {false, 123456789, "BIG.DAT", "---A", "01/01/2000", "00:00:00"}},
      // Every letter, a full twelve-character name, and the fields as they
      // decode past their range: day 31 month 12 of 2107, 23:59 and 62 s.
      {{.size = 0, .name = "ABCDEFGH.TXT", .hidden = true, .system = true,
        .read_only = true, .archive = true, .dos_date = 0xFF9F, .dos_time = 0xBF7F},
       "        0 ABCDEFGH.TXT HSRA  31/12/2107  23:59:62 ",
       {false, 0, "ABCDEFGH.TXT", "HSRA", "31/12/2107", "23:59:62"}},
      // Month 0 and day 0 print as they are.
      {{.is_dir = true, .name = "X", .dos_date = 0, .dos_time = 0},
       "D         X                  00/00/1980  00:00:00 ",
       {true, 0, "X", "", "00/00/1980", "00:00:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FormatListingLine(c.fields), c.line);
    ListingEntry e;
    ASSERT_TRUE(ParseListingLine(c.line, &e));
    EXPECT_EQ(e.is_dir, c.entry.is_dir);
    EXPECT_EQ(e.size, c.entry.size);
    EXPECT_EQ(e.name, c.entry.name);
    EXPECT_EQ(e.attributes, c.entry.attributes);
    EXPECT_EQ(e.date, c.entry.date);
    EXPECT_EQ(e.time, c.entry.time);
  }
  ListingEntry e;
  EXPECT_FALSE(ParseListingLine("garbage", &e));
  EXPECT_FALSE(ParseListingLine("X         SUBDIR             03/11/1992  09:05:00 ", &e));
  EXPECT_FALSE(ParseListingLine("          SUBDIR             03/11/1992  09:05:00 ", &e));
}

TEST(WireFormat, ListingLinesStayInsideTheirRoom) {
  const ListingFields widest{.size = UINT64_MAX, .name = "ABCDEFGHIJKLMNOP"};
  const std::string line = FormatListingLine(widest);
  EXPECT_EQ(line, " 18446744073709551615 ABCDEFGHIJKL ----  00/00/1980  00:00:00 ");
  EXPECT_LT(line.size(), kListingLineRoom);
  char small[8];
  EXPECT_EQ(FormatListingLine(widest, small, sizeof small), 7u);
  EXPECT_EQ(std::string(small), " 184467");
}

TEST(WireFormat, CommandTextsAreTheKeyThenTheArgument) {
  EXPECT_EQ(CommandText('2'), Bytes({0x32}));
  EXPECT_EQ(CommandText('4', "GAMES\\SAVE.DAT"), BytesOf("4GAMES\\SAVE.DAT"));
  EXPECT_EQ(CommandText('6', "caf\xE9"), Bytes({0x36, 0x63, 0x61, 0x66, 0xE9}));
  EXPECT_EQ(kMaxCommandArgument, 254u);
}

TEST(WireFormat, Latin1AndUtf8ConvertBothWays) {
  struct Case {
    std::string latin1;
    std::string utf8;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"caf\xE9", "caf\xC3\xA9"},
      {"\xFF\x80", "\xC3\xBF\xC2\x80"},
      {"\xA0", "\xC2\xA0"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Latin1ToUtf8(c.latin1), c.utf8);
    std::string back = "stale";
    ASSERT_TRUE(Utf8ToLatin1(c.utf8, &back)) << c.utf8;
    EXPECT_EQ(back, c.latin1);
  }
  // Past U+00FF, cut short, or not UTF-8 at all: refused, output untouched.
  for (const char* bad : {"\xE2\x82\xAC", "caf\xC3", "\xC3\x41", "\x80", "\xC4\x80"}) {
    std::string out = "kept";
    EXPECT_FALSE(Utf8ToLatin1(bad, &out)) << bad;
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
