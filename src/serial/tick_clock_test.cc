#include "serial/tick_clock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/line_test_fixture.h"

namespace {

class TickClockTest : public LineTest {};

TEST_F(TickClockTest, CountsEighteenPointTwoTicksASecond) {
  ResetTickCount();
  const int64_t start = clock_.NowMicros();
  EXPECT_EQ(ReadTickCount(), 0);
  clock_.Set(TickTime(start, 1) - 1);
  EXPECT_EQ(ReadTickCount(), 0);
  EXPECT_EQ(MicrosUntilTick(1), 1);
  clock_.Advance(1);
  EXPECT_EQ(ReadTickCount(), 1);
  EXPECT_EQ(MicrosUntilTick(1), 0);
  clock_.Set(start + 10000000);
  EXPECT_EQ(ReadTickCount(), 182);
  ResetTickCount();
  EXPECT_EQ(ReadTickCount(), 0);
}

TEST_F(TickClockTest, UnhookStopsTheCountAndHookGoesOnFromIt) {
  ResetTickCount();
  clock_.Advance(1000000);
  UnhookTimer();
  clock_.Advance(5000000);
  EXPECT_EQ(ReadTickCount(), 18);
  HookTimer();
  EXPECT_EQ(ReadTickCount(), 18);
  clock_.Advance(1000000);
  EXPECT_EQ(ReadTickCount(), 36);
}

// The worked limits: with nothing arriving the receive gives up at the
// first tick past L, and a byte arriving while the count still reads L is
// taken.
TEST_F(TickClockTest, WorkedLimits) {
  struct Case {
    uint16_t n;
    int32_t speed;
    int32_t timeout;
    int32_t limit;
  } cases[] = {
      {1, 0, 3, 55}, {257, 5, 3, 59}, {257, 0, 3, 210}, {258, 9, 1, 18}, {4, 5, 99, 1801},
  };
  uint8_t buffer[300];
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " speed=" << c.speed);
    LinkSettings.speedIndex = c.speed;
    LinkSettings.timeoutSeconds = c.timeout;

    int64_t start = clock_.NowMicros();
    EXPECT_EQ(ReceivePacket(buffer, c.n), kStatusTimeout);
    EXPECT_EQ(clock_.NowMicros(), TickTime(start, c.limit + 1));
    EXPECT_EQ(ReadTickCount(), c.limit + 1);

    // All but the last byte at once, the last one in the final microsecond
    // of tick L.
    start = clock_.NowMicros();
    line_.Arrive(Bytes(c.n - 1u, 0x55));
    line_.ArriveByte(0x66, TickTime(start, c.limit + 1) - 1 - start);
    EXPECT_EQ(ReceivePacket(buffer, c.n), kStatusOk);
    EXPECT_EQ(buffer[c.n - 1], 0x66);

    // One microsecond later is late.
    start = clock_.NowMicros();
    line_.Arrive(Bytes(c.n - 1u, 0x55));
    line_.ArriveByte(0x77, TickTime(start, c.limit + 1) + 1 - start);
    EXPECT_EQ(ReceivePacket(buffer, c.n), kStatusTimeout);
    EXPECT_EQ(line_.PendingInput(), 1u);  // the late byte stays in the port
    uint8_t late = 0;
    clock_.Advance(10);
    ASSERT_TRUE(line_.ReadWaitingByte(&late));
  }
}

TEST_F(TickClockTest, TickCountEqualToTheLimitIsNotYetLate) {
  // 2 bytes at 300 baud, 3 s: L = 55. The first byte comes during tick 55;
  // the wait for the second still goes on to tick 56.
  uint8_t buffer[2];
  const int64_t start = clock_.NowMicros();
  const int64_t during_55 = (TickTime(start, 55) + TickTime(start, 56)) / 2;
  line_.ArriveByte(0x42, during_55 - start);
  EXPECT_EQ(ReceivePacket(buffer, 2), kStatusTimeout);
  EXPECT_EQ(buffer[0], 0x42);
  EXPECT_EQ(clock_.NowMicros(), TickTime(start, 56));
}

TEST_F(TickClockTest, IndexWithoutATableEntryUsesTheSlowestRate) {
  uint8_t byte;
  for (int32_t speed : {-1, 10, 65535}) {
    LinkSettings.speedIndex = speed;
    const int64_t start = clock_.NowMicros();
    EXPECT_EQ(ReceivePacket(&byte, 1), kStatusTimeout);
    EXPECT_EQ(clock_.NowMicros(), TickTime(start, 56)) << speed;
  }
}

// A line whose reads stall the program, so that later bytes are already
// waiting when it comes back after the limit.
class StallingLine : public FakeSerialLine {
 public:
  using FakeSerialLine::FakeSerialLine;
  bool ReadWaitingByte(uint8_t* byte) override {
    const bool got = FakeSerialLine::ReadWaitingByte(byte);
    if (got && stall_us > 0) {
      clock->Advance(stall_us);
      stall_us = 0;
    }
    return got;
  }
  FakeClock* clock = nullptr;
  int64_t stall_us = 0;
};

TEST_F(TickClockTest, AByteWaitingPastTheLimitIsStillTaken) {
  StallingLine stalling(&clock_);
  stalling.clock = &clock_;
  Platform.line = &stalling;
  stalling.Arrive({1, 2});
  stalling.stall_us = 10000000;  // far past the limit of 55 ticks
  uint8_t buffer[3] = {0, 0, 0xEE};
  EXPECT_EQ(ReceivePacket(buffer, 2), kStatusOk);
  EXPECT_EQ(buffer[1], 2);

  // Past the limit with nothing waiting: the receive ends there.
  stalling.Arrive({1, 2});
  stalling.stall_us = 10000000;
  EXPECT_EQ(ReceivePacket(buffer, 3), kStatusTimeout);
  EXPECT_EQ(buffer[2], 0xEE);
}

TEST_F(TickClockTest, SlowSteadyBytesStillTimeOut) {
  // 10 bytes at 300 baud, timeout 1: L = 24 ticks, about 1.32 s. Bytes every
  // 200 ms take 2 s: arriving bytes do not restart the clock.
  LinkSettings.verbose = 1;
  LinkSettings.timeoutSeconds = 1;
  line_.Arrive({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 200000, 200000);
  uint8_t buffer[10];
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  EXPECT_EQ(ReceivePacket(buffer, 10), kStatusTimeout);
  EXPECT_EQ(Logged("ReceivePacket(): Workstation Not Responding\n"), 1);
  // The bytes before the limit are kept, the rest of the buffer is untouched
  // and the later bytes stay waiting.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[5], 5);
  EXPECT_EQ(buffer[6], 0xEE);
  EXPECT_EQ(line_.PendingInput(), 4u);
}

TEST_F(TickClockTest, EmptyPacketReturnsAtOnceAndStillResetsTheCount) {
  clock_.Advance(5000000);
  EXPECT_GT(ReadTickCount(), 0);
  const int64_t start = clock_.NowMicros();
  EXPECT_EQ(ReceivePacket(nullptr, 0), kStatusOk);
  EXPECT_EQ(ReadTickCount(), 0);
  EXPECT_EQ(clock_.NowMicros(), start);
}

TEST_F(TickClockTest, WaitForeverWaitsAsLongAsItTakes) {
  LinkSettings.verbose = 1;
  LinkSettings.waitForever = 1;
  LinkSettings.timeoutSeconds = 1;  // 1 byte at 300 baud: L = 18
  line_.Arrive({'a', 'b'}, 10000000);
  uint8_t buffer[2];
  EXPECT_EQ(ReceivePacket(buffer, 2), kStatusOk);
  EXPECT_EQ(buffer[1], 'b');
  // Told every L + 1 = 19 ticks, about 1.04 s, for 10 s; never given up.
  EXPECT_EQ(Logged("ReceivePacket(): Waiting For Workstation\n"), 9);
  EXPECT_EQ(Logged("Not Responding"), 0);

  LinkSettings.verbose = 0;
  console_.output.clear();
  line_.ArriveByte('c', 10000000);
  EXPECT_EQ(ReceivePacket(buffer, 1), kStatusOk);
  EXPECT_EQ(console_.output, "");
}

TEST(RestBeforeReadingTest, SleepsThroughMostOfTheMissingBytesLineTime) {
  struct Case {
    uint32_t missing;
    uint32_t chars_per_second;
    int64_t until_limit_us;
    int64_t rest_us;
  } cases[] = {
      // A whole frame at 115200: its 22.4 ms less the 2 ms margin.
      {258, 11520, 3000000, 22395 - 2000},
      // Too short to be worth a sleep: answers, headers, the tail of a block.
      {1, 11520, 3000000, 0},
      {46, 11520, 3000000, 0},
      {47, 11520, 3000000, 4079 - 2000},
      // Never past the time limit; a limit too near leaves the wait on the line.
      {258, 11520, 5000, 5000},
      {258, 11520, 1000, 0},
      // The count stopped (no limit to keep): no sleep.
      {258, 11520, -1, 0},
      // Slow lines rest longer.
      {258, 30, 100000000, 8600000 - 2000},
      {258, 0, 3000000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.missing << " at " << c.chars_per_second << " cps, limit "
                                    << c.until_limit_us);
    EXPECT_EQ(RestBeforeReading(c.missing, c.chars_per_second, c.until_limit_us), c.rest_us);
  }
}

// A frame at 115200 handed over as the cable does: a batch of 12 bytes every
// 12 bytes' line time.
class BatchedFrameTest : public TickClockTest {
 protected:
  void SetUp() override {
    TickClockTest::SetUp();
    LinkSettings.accessMode = 0;  // status reads show as BIOS service 3
    LinkSettings.speedIndex = 9;
    LinkSettings.timeoutSeconds = 3;
  }
  // Queues |n| bytes in batches from |delay_us| on; the last one's arrival.
  int64_t ArriveInBatches(uint16_t n, int64_t delay_us) {
    constexpr uint16_t kBatch = 12;
    const int64_t batch_us = kBatch * 1000000 / 11520;
    int64_t at = clock_.NowMicros() + delay_us;
    for (uint16_t sent = 0; sent < n; sent += kBatch, at += batch_us) {
      const uint16_t count = std::min<uint16_t>(kBatch, static_cast<uint16_t>(n - sent));
      Bytes batch(count);
      for (uint16_t k = 0; k < count; ++k) batch[k] = static_cast<uint8_t>(sent + k);
      line_.Arrive(batch, at - clock_.NowMicros());
    }
    return at - batch_us;
  }
  // Looks at the line that found nothing waiting: each one is a wake-up.
  int EmptyLooks() const {
    int looks = 0;
    for (uint8_t status : ValuesAt(PortEvent::kBiosCall, 3)) looks += (status & 0x01) == 0;
    return looks;
  }
};

TEST_F(BatchedFrameTest, ALongPacketWakesAFewTimesAndEndsWhenItsLastByteCame) {
  uint8_t buffer[258];
  const int64_t last = ArriveInBatches(258, 5000);
  EXPECT_EQ(ReceivePacket(buffer, 258), kStatusOk);
  EXPECT_EQ(clock_.NowMicros(), last);
  for (int k = 0; k < 258; ++k) ASSERT_EQ(buffer[k], static_cast<uint8_t>(k)) << k;
  // The first batch, then the last few: not one wake-up for each of 22.
  EXPECT_LE(EmptyLooks(), 5);
}

TEST_F(BatchedFrameTest, APauseInThePacketIsWaitedForOnTheLine) {
  // Half the frame, 100 ms of silence, then the rest: its bytes are taken
  // the moment they come, and a rest follows only once bytes flow again.
  uint8_t buffer[258];
  ArriveInBatches(129, 0);
  const int64_t last = ArriveInBatches(129, 100000 + 129 * 1000000 / 11520);
  EXPECT_EQ(ReceivePacket(buffer, 258), kStatusOk);
  EXPECT_EQ(clock_.NowMicros(), last);
  EXPECT_EQ(buffer[257], 128);
  EXPECT_LE(EmptyLooks(), 10);
}

TEST_F(BatchedFrameTest, ShortPacketsAreNeverSleptOn) {
  // A header's 10 bytes: every batch is taken as it comes.
  uint8_t buffer[10];
  const int64_t last = ArriveInBatches(10, 3000);
  EXPECT_EQ(ReceivePacket(buffer, 10), kStatusOk);
  EXPECT_EQ(clock_.NowMicros(), last);
}

TEST_F(BatchedFrameTest, ARestNeverCarriesPastTheLimit) {
  // 258 bytes at 300 baud, 3 s: L = 211 ticks, about 11.6 s. The first byte
  // comes at 5 s and no more: the rest for the other 257 (8.6 s) is cut at the
  // limit, and the receive gives up at the first tick past L as ever.
  LinkSettings.speedIndex = 0;
  uint8_t buffer[258];
  const int64_t start = clock_.NowMicros();
  line_.ArriveByte(0x42, 5000000);
  EXPECT_EQ(ReceivePacket(buffer, 258), kStatusTimeout);
  EXPECT_EQ(clock_.NowMicros(), TickTime(start, 212));
}

}  // namespace
