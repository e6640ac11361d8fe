// The name mapping and the small text tools GWS lives on, and the block
// sum against the wire format Glimbrel uses.
#include "text.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/wire_format.h"

// GWS's own sum (link.h, whose constants share names with Glimbrel's).
uint16_t SumOfBlock(const uint8_t* data, size_t n);

namespace {

TEST(GwsNames, TypedRemotePathsTakeEitherSeparator) {
  struct Case {
    const char* typed;
    const char* remote;
    const char* last;
  } cases[] = {
      {"GAMES/SAVE.DAT", "GAMES\\SAVE.DAT", "SAVE.DAT"},
      {"D:\\GAMES\\", "D:\\GAMES\\", ""},
      {"C:README.TXT", "C:README.TXT", "README.TXT"},
      {"D:", "D:", ""},
      {"..", "..", ".."},
      {"a/b\\c", "a\\b\\c", "c"},
  };
  for (const Case& c : cases) {
    char text[64];
    TextBuffer out(text, sizeof text);
    RemotePathFromTyped(c.typed, &out);
    EXPECT_STREQ(out.text(), c.remote) << c.typed;
    EXPECT_STREQ(LastRemoteName(out.text()), c.last) << c.typed;
  }
}

TEST(GwsNames, OnlyNamesThatAreOneAmigaNameAreUsed) {
  struct Case {
    std::string name;
    bool usable;
  } cases[] = {
      {"README.TXT", true}, {"\xC4HNLICH.TXT", true}, {"A", true},
      {std::string(30, 'N'), true}, {std::string(31, 'N'), false},
      {"", false}, {".", false}, {"..", false}, {"...", true},
      {"A/B", false}, {"DH0:X", false}, {"A\\B", false},
      {"TAB\tNAME", false}, {std::string("NUL\0X", 5), false}, {"DEL\x7F", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsableAmigaName(reinterpret_cast<const uint8_t*>(c.name.data()), c.name.size()),
              c.usable)
        << c.name;
  }
}

TEST(GwsNames, AmigaPathsJoinAfterAVolumeOrADirectory) {
  struct Case {
    const char* parent;
    const char* joined;
  } cases[] = {
      {"", "X"}, {"DH0:", "DH0:X"}, {"DH0:Work", "DH0:Work/X"}, {"Work/", "Work/X"},
  };
  for (const Case& c : cases) {
    char text[64];
    TextBuffer path(text, sizeof text);
    path.Add(c.parent);
    JoinAmigaPath(&path, "X");
    EXPECT_STREQ(path.text(), c.joined);
  }
  EXPECT_STREQ(LastAmigaName("DH0:Work/Notes"), "Notes");
  EXPECT_STREQ(LastAmigaName("RAM:"), "");
}

TEST(GwsText, NumbersAndABufferThatNeverOverflows) {
  uint32_t v = 0;
  EXPECT_TRUE(ParseNumber("115200", &v));
  EXPECT_EQ(v, 115200u);
  for (const char* bad : {"", "12a", "-1", "999999999", " 1"}) EXPECT_FALSE(ParseNumber(bad, &v)) << bad;
  char text[8];
  TextBuffer b(text, sizeof text);
  b.AddNumber(0).Add(" ").AddNumber(4294967295u);
  EXPECT_STREQ(b.text(), "0 42949");
  EXPECT_TRUE(b.full());
  EXPECT_TRUE(SameWord("noreplace", "NOREPLACE"));
  EXPECT_FALSE(SameWord("QUI", "QUIT"));
}

TEST(GwsLink, TheBlockSumIsGlimbrels) {
  const std::string payloads[] = {"abc", std::string(256, '\xFF'), "\x80\x81", "x"};
  for (const std::string& p : payloads) {
    const auto* data = reinterpret_cast<const uint8_t*>(p.data());
    EXPECT_EQ(SumOfBlock(data, p.size()), BlockSum(data, p.size())) << p;
  }
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(SumOfBlock(abc, 3), 0x0126);
}

}  // namespace
