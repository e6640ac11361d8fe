#include "serial/port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serial/access_methods.h"
#include "serial/speed_table.h"
#include "testing/line_test_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom2 = 0x2F8;

TEST(BiosParameterByteTest, SpeedCodeWithEightDataBitsOneStopNoParity) {
  const uint8_t expected[] = {0x43, 0x63, 0x83, 0xA3, 0xC3, 0xE3};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(BiosParameterByte(i).has_value()) << i;
    EXPECT_EQ(*BiosParameterByte(i), expected[i]) << i;
  }
  for (int i : {-1, 6, 9, 10, 65535}) EXPECT_FALSE(BiosParameterByte(i).has_value()) << i;
}

TEST(UartInitWritesTest, FiveWritesProgramTheDivisorLatch) {
  struct Case {
    int16_t port;
    int32_t speed;
    uint16_t base;
    uint8_t low, high;
  } cases[] = {
      {1, 2, kCom2, 0x60, 0x00},  // 1200 baud: divisor 96
      {0, 0, kCom1, 0x80, 0x01},  // 300 baud: divisor 384
      {1, 9, kCom2, 0x01, 0x00},  // 115200 baud: divisor 1
  };
  for (const Case& c : cases) {
    auto writes = UartInitWrites(c.port, c.speed);
    ASSERT_TRUE(writes.has_value());
    const uint16_t b = c.base;
    EXPECT_THAT(*writes, ElementsAre(PortWrite{uint16_t(b + 1), 0x00}, PortWrite{uint16_t(b + 3), 0x80},
                                     PortWrite{b, c.low}, PortWrite{uint16_t(b + 1), c.high},
                                     PortWrite{uint16_t(b + 3), 0x03}))
        << "speed " << c.speed;
  }
  for (int i : {-1, 10, 65535}) EXPECT_FALSE(UartInitWrites(1, i).has_value()) << i;
}

class PortTest : public LineTest {};

TEST_F(PortTest, InitPortProgramsTheSpeedByTheMethodInForce) {
  LinkSettings.accessMode = 0;
  InitPort(2);
  EXPECT_THAT(ValuesAt(PortEvent::kBiosCall, 0), ElementsAre(0x83));
  EXPECT_THAT(line_.bauds, ElementsAre(1200u));

  events_.clear();
  LinkSettings.accessMode = 1;
  LinkSettings.portIndex = 0;
  InitPort(0);
  EXPECT_THAT(ValuesAt(PortEvent::kPortWrite, kCom1 + 1), ElementsAre(0x00, 0x01));
  EXPECT_THAT(ValuesAt(PortEvent::kPortWrite, kCom1 + 3), ElementsAre(0x80, 0x03));
  EXPECT_THAT(ValuesAt(PortEvent::kPortWrite, kCom1), ElementsAre(0x80));
  EXPECT_THAT(ValuesAt(PortEvent::kBiosCall, 0), IsEmpty());
  EXPECT_THAT(line_.bauds, ElementsAre(1200u, 300u));

  LinkSettings.accessMode = 1;
  InitPort(9);
  EXPECT_EQ(line_.bauds.back(), 115200u);
}

TEST_F(PortTest, InitPortOutsideTheMethodsRangeOnlyFlushes) {
  struct Case {
    int16_t mode;
    uint16_t speed;
  } cases[] = {{0, 6}, {0, 9}, {0, 10}, {1, 10}, {-1, 10}, {1, 0xFFFF}};
  for (const Case& c : cases) {
    line_.bauds.clear();
    events_.clear();
    LinkSettings.accessMode = c.mode;
    line_.Arrive({0x11, 0x22});
    const int drains = line_.drains;
    InitPort(c.speed);
    EXPECT_THAT(line_.bauds, IsEmpty()) << c.mode << "/" << c.speed;
    EXPECT_THAT(ValuesAt(PortEvent::kBiosCall, 0), IsEmpty());
    EXPECT_EQ(line_.drains, drains + 1);
    // The flush still dropped one byte, and only one.
    uint8_t left = 0;
    ASSERT_TRUE(line_.ReadWaitingByte(&left));
    EXPECT_EQ(left, 0x22);
  }
}

TEST_F(PortTest, SendPacketWithNoBytesSendsNothing) {
  for (int16_t n : {int16_t{0}, int16_t{-1}, int16_t{-32768}}) {
    SendPacket(BytesOf("abc").data(), n);
    EXPECT_THAT(line_.written, IsEmpty());
    EXPECT_EQ(line_.drains, 0);
  }
}

TEST_F(PortTest, SendPacketReturnsAfterTheBytesLineTime) {
  LinkSettings.accessMode = 1;
  InitPort(0);  // 300 baud: 33.3 ms a byte
  events_.clear();
  const int64_t start = clock_.NowMicros();
  SendPacket(BytesOf("abc").data(), 3);
  EXPECT_EQ(line_.written, BytesOf("abc"));
  EXPECT_GE(clock_.NowMicros() - start, 100000);
  // Through the UART each byte goes to the transmit register.
  EXPECT_EQ(ValuesAt(PortEvent::kPortWrite, kCom2), BytesOf("abc"));

  InitPort(9);
  const int64_t fast = clock_.NowMicros();
  SendPacket(BytesOf("abc").data(), 3);
  EXPECT_LT(clock_.NowMicros() - fast, 1000);
}

TEST_F(PortTest, FlushPortDropsExactlyOneWaitingByte) {
  line_.Arrive({1, 2, 3});
  line_.ArriveByte(4, 1000000);  // not yet arrived: stays
  FlushPort();
  EXPECT_EQ(line_.drains, 1);
  EXPECT_EQ(line_.PendingInput(), 3u);
  EXPECT_EQ(RxEmpty(), 0);
  EXPECT_EQ(ReadByte(), 2);

  ReadByte();
  FlushPort();  // nothing waiting: nothing read
  EXPECT_EQ(line_.PendingInput(), 1u);
}

TEST_F(PortTest, FlushStrayInputDropsAllThatWaitsButNothingStillToCome) {
  line_.Arrive(Bytes(5000, 'x'));
  line_.ArriveByte('y', 1000);  // not yet arrived: stays
  FlushStrayInput();
  EXPECT_EQ(line_.drains, 1);
  EXPECT_EQ(line_.PendingInput(), 1u);

  // A line that never runs dry is left after kMaxStrayInput bytes.
  line_.Arrive(Bytes(kMaxStrayInput + 10, 'z'), 1000);
  clock_.Advance(2000);
  EXPECT_EQ(ReadByte(), 'y');
  FlushStrayInput();
  EXPECT_EQ(line_.PendingInput(), 10u);
}

TEST_F(PortTest, MethodOfEachOperation) {
  // Before the first exchange the UART method is in force.
  LinkSettings.accessMode = -1;
  line_.ArriveByte('x');
  EXPECT_EQ(RxEmpty(), 0);
  EXPECT_EQ(ReadByte(), 'x');
  EXPECT_THAT(ValuesAt(PortEvent::kPortRead, kCom2), ElementsAre('x'));
  EXPECT_EQ(ValuesAt(PortEvent::kPortRead, kCom2 + 5).size(), 1u);

  // A byte taken through the BIOS while the UART method is in force.
  events_.clear();
  LinkSettings.accessMode = 1;
  line_.ArriveByte('y');
  EXPECT_EQ(ReadByteWithMethod(0), 'y');
  EXPECT_THAT(ValuesAt(PortEvent::kBiosCall, 2), ElementsAre('y'));
  EXPECT_THAT(ValuesAt(PortEvent::kPortRead, kCom2), IsEmpty());

  events_.clear();
  LinkSettings.accessMode = 0;
  SendPacket(BytesOf("z").data(), 1);
  EXPECT_THAT(ValuesAt(PortEvent::kBiosCall, 1), ElementsAre('z'));
  EXPECT_EQ(RxEmpty(), 1);
}

TEST_F(PortTest, AFailedReadIsNeverAByte) {
  line_.ArriveByte('q');
  line_.gone = true;
  uint8_t byte = 0;
  EXPECT_EQ(RxEmpty(), 1);
  EXPECT_FALSE(TryReadByteWithMethod(1, &byte));
}

}  // namespace
