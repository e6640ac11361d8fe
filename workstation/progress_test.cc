#include "workstation/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatProgress, ShowsBytesPercentRateTimeLeftAndRetries) {
  // 512 KiB of 2 MiB in 4 s: 128 KiB/s, 12 s left.
  std::string line = FormatProgress("BIG.DAT", 512 * 1024, 2 * 1024 * 1024, 4'000'000, 3, 100);
  EXPECT_NE(line.find("BIG.DAT ["), std::string::npos) << line;
  EXPECT_NE(line.find(" 25% 512.0 KiB/2.0 MiB 128.0 KiB/s 0:12 left, 3 retried"),
            std::string::npos) << line;
  EXPECT_LE(line.size(), 100u);
  // Nothing done yet: no rate and no estimate.
  line = FormatProgress("A", 0, 1000, 0, 0, 80);
  EXPECT_NE(line.find("  0% 0 B/1000 B -- B/s --:-- left, 0 retried"), std::string::npos) << line;
  // An empty file is complete at once.
  EXPECT_NE(FormatProgress("E", 0, 0, 0, 0, 80).find("100%"), std::string::npos);
  // A long name gives way to the figures in a narrow terminal.
  line = FormatProgress(std::string(200, 'n'), 10, 20, 1'000'000, 0, 60);
  EXPECT_LE(Columns(line), 60u) << line;
  EXPECT_NE(line.find("50%"), std::string::npos);
}

// Down to 40 columns the line fits; the name gives way in its middle first,
// then the figures lose their detail, the percentage staying to the last.
TEST(FormatProgress, FitsEveryWidthDownToFortyColumns) {
  const std::string name = "a-long-name-of-a-file-from-the-remote.dat";
  for (size_t width = 39; width <= 200; ++width) {
    SCOPED_TRACE(width);
    const std::string line =
        FormatProgress(name, 123456, 2 * 1024 * 1024, 3'000'000, 12, width);
    EXPECT_LE(Columns(line), width) << line;
    EXPECT_NE(line.find("5%"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("a-lon", 0), 0u) << line;
    // The whole name where there is room for it, else its two ends around
    // an ellipsis.
    if (width >= 120 || width <= 80) {
      EXPECT_NE(line.find(width >= 120 ? name : std::string("\u2026")), std::string::npos)
          << line;
    }
    // Where there is a bar, the line fills the width to the last column.
    if (line.find('[') != std::string::npos) {
      EXPECT_EQ(Columns(line), width) << line;
    }
  }
  EXPECT_EQ(ShortenInTheMiddle("ABCDEFGHIJ", 5), "AB\u2026IJ");
  EXPECT_EQ(ShortenInTheMiddle("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", 3),
            "\xC3\xA4\u2026\xC3\x9F");  // whole characters
  EXPECT_EQ(ShortenInTheMiddle("SHORT", 5), "SHORT");
  const std::string end = FormatTransferSummary("DATA.BIN", 40960, 2'000'000, 79);
  EXPECT_EQ(end, "DATA.BIN: 40.0 KiB in 2.0 s, 20.0 KiB/s");
  EXPECT_LE(Columns(FormatTransferSummary(name, 40960, 2'000'000, 39)), 39u);
}

// The bar takes what the name and the figures leave, at every width; a
// finished line drops its figures' detail before it cuts the name.
TEST(FormatProgress, TheBarFillsWideTerminalsAndNamesStayWhole) {
  for (size_t width : {79u, 120u, 199u}) {
    const std::string line = FormatProgress("BIG.DAT", 1024, 2048, 1'000'000, 0, width);
    EXPECT_EQ(Columns(line), width) << line;
    EXPECT_EQ(line.rfind("BIG.DAT [", 0), 0u) << line;
  }
  struct Case {
    size_t width;
    const char* line;
  };
  const Case cases[] = {
      {39, "BIG-GAME-BIN.LHA: 293.0 KiB in 27.6 s"},
      {30, "BIG-GAME-BIN.LHA: 293.0 KiB"},
      {20, "BIG-\u2026.LHA: 293.0 KiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTransferSummary("BIG-GAME-BIN.LHA", 300'000, 27'600'000, c.width), c.line);
  }
}

}  // namespace
