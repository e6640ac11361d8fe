/*
 * Runs LineDirection on made-up times, with no real clock or pty, so arrival times can be checked
 * to the nanosecond. Most tests put bytes on the wire with Send, empty the queue through
 * DrainOneByOne and compare values and times with what CharEnd predicts. They cover matched
 * speeds, mismatched speeds and seeded faults. Delivered and corrupted counts grow only in
 * Consume, so those are read after the bytes have been taken.
 */
#include "cable/line_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace cable {
namespace {

// Used for both ends: 90 ordered pairs of unequal speeds.
constexpr uint32_t kTableSpeeds[] = {300,   600,   1200,  2400,  4800,
                                     9600,  19200, 38400, 57600, 115200};

struct Delivered {
  int64_t at_ns;
  uint8_t value;
};

// Takes every waiting byte at the moment it falls due, one by one.
std::vector<Delivered> DrainOneByOne(LineDirection& dir) {
  std::vector<Delivered> out;
  while (dir.NextDue() != kNever) {
    const int64_t due = dir.NextDue();
    uint8_t b;
    // The first waiting byte must be held back until its exact due time. EXPECT is used because
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(dir.PeekDue(due - 1, &b, 1), 0u) << "a byte was ready before it was due";
    EXPECT_EQ(dir.PeekDue(due, &b, 1), 1u);
    dir.Consume(1);
    out.push_back({due, b});
  }
  return out;
}

std::vector<uint8_t> AllByteValues(size_t count) {
  std::vector<uint8_t> v(count);
  // Values wrap after 255, so byte 256 is 0 again.
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

std::vector<uint8_t> Values(const std::vector<Delivered>& d) {
  std::vector<uint8_t> v;
  for (const Delivered& x : d) v.push_back(x.value);
  return v;
}

// Nanoseconds at which the k-th character (1-based) of a back-to-back run
// begun at 0 has fully arrived.
int64_t CharEnd(uint64_t k, uint32_t baud) {
  // Ten bits of 10^9 ns each, divided by the baud and rounded up. Counting from the start of the
  // run keeps rounding from adding up: at 9600 the first character ends at 1,041,667 ns and the
  // third at 3,125,000, not at three times the first.
  return static_cast<int64_t>((k * 10'000'000'000ull + baud - 1) / baud);
}

TEST(LineDirectionTest, MatchedSpeedsDeliverEveryByteCleanInOrderAtTheLineRate) {
  for (uint32_t baud : {300u, 9600u, 115200u}) {
    SCOPED_TRACE(baud);
    LineDirection dir(LineFaults{}, 1);
    const std::vector<uint8_t> data = AllByteValues(1000);
    dir.Send(data.data(), data.size(), baud, baud, 0);
    const std::vector<Delivered> got = DrainOneByOne(dir);
    ASSERT_EQ(Values(got), data);
    for (size_t k = 0; k < got.size(); ++k) {
      // The index counts from 0 and CharEnd from 1. A thousand bytes stay below kRunRebase, so a
      // single run covers them and the formula holds to the end.
      ASSERT_EQ(got[k].at_ns, CharEnd(k + 1, baud)) << "byte " << k;
    }
    EXPECT_EQ(dir.stats().taken, 1000u);
    EXPECT_EQ(dir.stats().delivered, 1000u);
    EXPECT_EQ(dir.stats().corrupted, 0u);
  }
}

TEST(LineDirectionTest, BytesTakenWhileTheWireIsBusyFollowBackToBack) {
  const uint32_t baud = 9600;
  LineDirection dir(LineFaults{}, 1);
  const std::vector<uint8_t> data = AllByteValues(20);
  dir.Send(data.data(), 10, baud, baud, 0);
  // Read while the fifth character is still on the wire.
  dir.Send(data.data() + 10, 10, baud, baud, CharEnd(4, baud) + 5);
  const std::vector<Delivered> got = DrainOneByOne(dir);
  ASSERT_EQ(got.size(), 20u);
  // The wire was still busy at the second Send, so its first byte is number 11 of the same run,
  // whatever the time it was read.
  EXPECT_EQ(got[10].at_ns, CharEnd(11, baud));
  EXPECT_EQ(got[19].at_ns, CharEnd(20, baud));
}

TEST(LineDirectionTest, ALineIdleSinceTheLastByteStartsAgainWhenTheByteIsRead) {
  const uint32_t baud = 115200;
  LineDirection dir(LineFaults{}, 1);
  const uint8_t x = 'x';
  dir.Send(&x, 1, baud, baud, 0);
  DrainOneByOne(dir);
  const int64_t later = 5'000'000;
  dir.Send(&x, 1, baud, baud, later);
  // The first byte ended at 86,806 ns, long before 5,000,000, so a new run begins at the read time
  // and the byte is due at 5,086,806.
  EXPECT_EQ(dir.NextDue(), later + CharEnd(1, baud));
}

TEST(LineDirectionTest, EachByteKeepsTheSpeedItWasSentAt) {
  // The sender's byte at 9600, then a change to 19200 on both ends once it
  // has gone: the next byte is clean and takes a 19200 character time.
  LineDirection dir(LineFaults{}, 1);
  const uint8_t first = '!', second = '?';
  dir.Send(&first, 1, 9600, 9600, 0);
  // Lies 1000 ns after the first byte has left, so the second starts at once, at 1,042,667 ns, and
  // ends 520,834 ns later.
  const int64_t change = CharEnd(1, 9600) + 1000;
  dir.Send(&second, 1, 19200, 19200, change);
  const std::vector<Delivered> got = DrainOneByOne(dir);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, first);
  EXPECT_EQ(got[0].at_ns, CharEnd(1, 9600));
  EXPECT_EQ(got[1].value, second);
  EXPECT_EQ(got[1].at_ns, change + CharEnd(1, 19200));
}

TEST(LineDirectionTest, LatencyDelaysEachByteAfterItHasArrived) {
  LineFaults faults;
  faults.latency_ns = 1'000'000;
  LineDirection dir(faults, 1);
  const std::vector<uint8_t> data = AllByteValues(3);
  dir.Send(data.data(), data.size(), 115200, 115200, 0);
  const std::vector<Delivered> got = DrainOneByOne(dir);
  ASSERT_EQ(got.size(), 3u);
  // Latency shifts each byte by the same amount and does not slow the line: the first is due at
  // 1,086,806 ns, and the gaps stay one character long.
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(got[k].at_ns, CharEnd(k + 1, 115200) + 1'000'000);
}

TEST(LineDirectionTest, PeekDueHandsOutOnlyWhatIsDueAndConsumeTakesPart) {
  LineDirection dir(LineFaults{}, 1);
  const std::vector<uint8_t> data = AllByteValues(10);
  dir.Send(data.data(), data.size(), 9600, 9600, 0);
  uint8_t buf[16];
  // A byte due exactly at the given time counts as due, so the fourth is included.
  ASSERT_EQ(dir.PeekDue(CharEnd(4, 9600), buf, sizeof buf), 4u);
  EXPECT_EQ(dir.PeekDue(CharEnd(10, 9600), buf, 3), 3u);  // limited by |max|
  // A receiver that took only two of them gets the rest next time.
  dir.Consume(2);
  // The earlier peeks took nothing. Only Consume moved the front, leaving bytes 2 and 3 of the
  // four that are due.
  ASSERT_EQ(dir.PeekDue(CharEnd(4, 9600), buf, sizeof buf), 2u);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(dir.Queued(), 8u);
  dir.DropAll();
  EXPECT_EQ(dir.Queued(), 0u);
  EXPECT_EQ(dir.NextDue(), kNever);
  EXPECT_EQ(dir.stats().delivered, 2u);
  EXPECT_EQ(dir.stats().dropped, 8u);
}

TEST(LineDirectionTest, ASenderAtSpeedZeroSendsNothing) {
  LineDirection dir(LineFaults{}, 1);
  const uint8_t x = 'x';
  dir.Send(&x, 1, 0, 9600, 0);
  // A receiver at speed 0 loses the byte just as a sender at speed 0 does.
  dir.Send(&x, 1, 9600, 0, 0);
  EXPECT_EQ(dir.Queued(), 0u);
  EXPECT_EQ(dir.stats().dropped, 2u);
}

TEST(LineDirectionTest, MismatchedSpeedsNeverPassTheCleanByte) {
  for (uint32_t sender : kTableSpeeds) {
    for (uint32_t receiver : kTableSpeeds) {
      if (sender == receiver) continue;
      for (int value = 0; value < 256; ++value) {
        // A fresh line for each value keeps earlier frames and hunt positions out of the result.
        LineDirection dir(LineFaults{}, 1);
        const uint8_t b = static_cast<uint8_t>(value);
        dir.Send(&b, 1, sender, receiver, 0);
        // There may be nothing to drain. From 115200 to 300 the frame lasts about 87 us, but the
        // start bit is checked 1.67 ms after its edge, when the line is idle again, so it is taken
        // for a glitch.
        for (const Delivered& d : DrainOneByOne(dir)) {
          ASSERT_NE(d.value, b) << sender << " to " << receiver;
        }
      }
    }
  }
}

TEST(LineDirectionTest, MismatchedSpeedsGarbleAWholeStream) {
  struct Case {
    uint32_t sender, receiver;
  };
  for (const Case& c : {Case{9600, 19200}, Case{19200, 9600}, Case{38400, 57600},
                        Case{115200, 57600}, Case{300, 115200}}) {
    SCOPED_TRACE(testing::Message() << c.sender << " to " << c.receiver);
    LineDirection dir(LineFaults{}, 1);
    const std::vector<uint8_t> pattern = AllByteValues(255);
    dir.Send(pattern.data(), pattern.size(), c.sender, c.receiver, 0);
    const std::vector<Delivered> got = DrainOneByOne(dir);
    EXPECT_NE(Values(got), pattern);
    // At unequal speeds each received byte is queued as corrupted, so the two counts must agree.
    EXPECT_EQ(dir.stats().corrupted, got.size());
  }
}

TEST(LineDirectionTest, AMuchSlowerReceiverGetsFewerBytesAndAFasterOneMore) {
  const std::vector<uint8_t> zeros(100, 0x00);
  {
    LineDirection dir(LineFaults{}, 1);
    dir.Send(zeros.data(), zeros.size(), 115200, 9600, 0);
    // The frames last 8.7 ms in total, and a 9600 receiver hunts again only 9.5 bits, or 0.99 ms,
    // after each edge, so at most nine bytes fit.
    EXPECT_LT(DrainOneByOne(dir).size(), 20u);
  }
  {
    // Each long space looks like several characters, as a break does.
    LineDirection dir(LineFaults{}, 1);
    dir.Send(zeros.data(), 1, 1200, 115200, 0);
    // The start bit and eight zero bits hold the line at space for 7.5 ms. The receiver finds a
    // new start bit there every 82 us, which gives about 90 bytes.
    EXPECT_GT(DrainOneByOne(dir).size(), 10u);
  }
}

TEST(LineDirectionTest, GarbledBytesStayInOrderAndAfterTheirFrameBegan) {
  LineDirection dir(LineFaults{}, 1);
  const std::vector<uint8_t> data = AllByteValues(64);
  dir.Send(data.data(), data.size(), 57600, 115200, 1000);
  // Starts at the time of the Send, so the first byte is also checked against the start of its
  // frame.
  int64_t last = 1000;
  for (const Delivered& d : DrainOneByOne(dir)) {
    EXPECT_GE(d.at_ns, last);
    last = d.at_ns;
  }
}

// One row of the fault table. |expected_rate| is the share of bytes that should differ; a
// |max_clean| of 0 switches |dirty_rate| off, so the noise rows expect the noise rate alone.
struct FaultCase {
  const char* name;
  uint32_t max_clean;
  double dirty_rate;
  double noise;
  uint32_t baud;
  double expected_rate;
};

TEST(LineDirectionTest, FaultsHitAtTheirRateAndOnlyWhereTheyApply) {
  const FaultCase cases[] = {
      {"clean line", 0, 0.05, 0.0, 115200, 0.0},
      {"at the highest clean speed", 38400, 0.05, 0.0, 38400, 0.0},
      {"below it", 38400, 0.05, 0.0, 9600, 0.0},
      {"just above it", 38400, 0.05, 0.0, 57600, 0.05},
      {"well above it", 38400, 0.20, 0.0, 115200, 0.20},
      {"noise at a low speed", 0, 0.05, 0.01, 300, 0.01},
      {"noise on a clean fast line", 0, 0.05, 0.02, 115200, 0.02},
  };
  const size_t n = 40000;
  std::vector<uint8_t> data(n);
  // As 7 is odd, the data still passes through all 256 values.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    LineFaults faults;
    faults.max_clean_baud = c.max_clean;
    faults.dirty_rate = c.dirty_rate;
    faults.noise_rate = c.noise;
    // The fixed seed makes the counts the same on each run.
    LineDirection dir(faults, 42);
    dir.Send(data.data(), n, c.baud, c.baud, 0);
    std::vector<uint8_t> got(n);
    // A time later than any due time here, so a single peek returns the whole queue.
    ASSERT_EQ(dir.PeekDue(kNever - 1, got.data(), n), n);
    dir.Consume(n);
    size_t differing = 0;
    for (size_t i = 0; i < n; ++i) differing += got[i] != data[i];
    EXPECT_EQ(dir.stats().corrupted, differing);
    // Within four standard deviations of a binomial count.
    const double expected = c.expected_rate * n;
    // For a rate of 0.05, 2000 hits are expected with a deviation of about 43.6, so the slack is
    // about 175. The added 1 keeps it above zero when no hits are expected.
    const double slack = 4 * std::sqrt(expected * (1 - c.expected_rate)) + 1;
    EXPECT_NEAR(static_cast<double>(differing), expected, slack);
  }
}

TEST(LineDirectionTest, TheSameSeedGivesTheSameFaults) {
  LineFaults faults;
  faults.noise_rate = 0.1;
  const std::vector<uint8_t> data = AllByteValues(5000);
  auto run = [&](uint64_t seed) {
    // A new line for each run starts the generator again from |seed|.
    LineDirection dir(faults, seed);
    dir.Send(data.data(), data.size(), 9600, 9600, 0);
    return Values(DrainOneByOne(dir));
  };
  EXPECT_EQ(run(3), run(3));
  EXPECT_NE(run(3), run(4));
}

TEST(LineDirectionTest, NoiseRateCanChangeWhileRunning) {
  LineDirection dir(LineFaults{}, 9);
  const std::vector<uint8_t> data = AllByteValues(1000);
  dir.Send(data.data(), data.size(), 9600, 9600, 0);
  // Send applies noise as it queues bytes, so the thousand already waiting stay clean.
  dir.set_noise_rate(1.0);
  dir.Send(data.data(), data.size(), 9600, 9600, 0);
  const std::vector<uint8_t> got = Values(DrainOneByOne(dir));
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  // At rate 1.0 each byte is hit, and Corrupt flips at least one bit, so none can come through
  // unchanged.
  for (size_t i = 0; i < 1000; ++i) ASSERT_NE(got[1000 + i], data[i]);
}

}  // namespace
}  // namespace cable
