#include "drives/dos_time.h"

#include <gtest/gtest.h>

#include "testing/scoped_time_zone.h"

namespace {

TEST(PackDosStampTest, PacksFieldsAndClampsTheYears) {
  struct Case {
    int year, month, day, hour, minute, second;
    uint16_t date, time;
  } cases[] = {
      {1993, 5, 17, 14, 32, 8, 0x1AB1, 0x7404},
      {1992, 11, 3, 9, 5, 0, 0x1963, 0x48A0},
      {1993, 5, 17, 14, 32, 62, 0x1AB1, 0x741F},  // seconds field 31
      {1993, 5, 17, 14, 32, 9, 0x1AB1, 0x7404},   // odd seconds round down
      {1980, 1, 1, 0, 0, 0, 0x0021, 0x0000},
      {1979, 12, 31, 23, 59, 59, 0x0021, 0x0000},
      {1900, 6, 15, 12, 0, 0, 0x0021, 0x0000},
      {2107, 12, 31, 23, 59, 59, 0xFF9F, 0xBF7D},
      {2108, 1, 1, 0, 0, 0, 0xFF9F, 0xBF7D},
      {3000, 7, 4, 10, 0, 0, 0xFF9F, 0xBF7D},
  };
  for (const Case& c : cases) {
    DosStamp stamp = PackDosStamp(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(stamp.date, c.date) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(stamp.time, c.time) << c.hour << ":" << c.minute << ":" << c.second;
  }
}

TEST(PackHostTimeTest, UsesLocalTimeAndClamps) {
  ScopedTimeZone utc("UTC");
  DosStamp stamp = PackHostTime(UtcTime(1993, 5, 17, 14, 32, 8));
  EXPECT_EQ(stamp.date, 0x1AB1);
  EXPECT_EQ(stamp.time, 0x7404);

  DosStamp epoch = PackHostTime(0);
  EXPECT_EQ(epoch.date, 0x0021);
  EXPECT_EQ(epoch.time, 0x0000);
  DosStamp negative = PackHostTime(-86400LL * 365 * 20);
  EXPECT_EQ(negative.date, 0x0021);

  DosStamp late = PackHostTime(UtcTime(2200, 1, 1, 0, 0, 0));
  EXPECT_EQ(late.date, 0xFF9F);
  EXPECT_EQ(late.time, 0xBF7D);
}

TEST(PackHostTimeTest, HonoursTheTimeZone) {
  ScopedTimeZone eastern("EST5");
  // 19:32:08 UTC is 14:32:08 five hours west.
  DosStamp stamp = PackHostTime(UtcTime(1993, 5, 17, 19, 32, 8));
  EXPECT_EQ(stamp.date, 0x1AB1);
  EXPECT_EQ(stamp.time, 0x7404);
}

}  // namespace
