#include "platform/buffered_serial_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A device played from a queue: what it holds, whether it wakes waits for
// nothing (as a telnet server's commands do), whether it has hung up.
class QueuedLine : public BufferedSerialLine {
 public:
  std::deque<uint8_t> held;  // bytes the device holds
  bool wakes_for_nothing = false;
  bool hung_up = false;
  bool connected = true;
  std::vector<size_t> rooms;  // the room each read offered

  using BufferedSerialLine::KeepInput;

  bool SetBaud(uint32_t) override { return true; }
  void Write(const uint8_t*, size_t) override {}
  void DrainOutput() override {}

 protected:
  ptrdiff_t ReadInput(uint8_t* out, size_t room) override {
    rooms.push_back(room);
    if (held.empty() && hung_up) return -1;
    const size_t n = std::min(room, held.size());
    std::copy_n(held.begin(), n, out);
    held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(n));
    return static_cast<ptrdiff_t>(n);
  }
  LineWaitResult WaitForInput(int64_t) override {
    if (hung_up) return LineWaitResult::kGone;
    if (!held.empty() || wakes_for_nothing) return LineWaitResult::kReadable;
    return LineWaitResult::kTimedOut;
  }
  bool Connected() const override { return connected; }
  void MarkGone() override { connected = false; }
  bool TryComeBack() override { return false; }
  int64_t NextTryUs() const override { return -1; }
};

Bytes TakeAll(QueuedLine& line) {
  Bytes got;
  uint8_t byte;
  while (line.ReadWaitingByte(&byte)) got.push_back(byte);
  return got;
}

TEST(BufferedSerialLineTest, NeverHoldsMoreThanItsBoundAndReadsNothingWhileFull) {
  QueuedLine line;
  const size_t flood = 3 * BufferedSerialLine::kInputBound + 17;
  line.held.assign(flood, 0x55);
  ASSERT_EQ(line.WaitReadable(0), LineWaitResult::kReadable);
  EXPECT_EQ(line.HeldInput(), BufferedSerialLine::kInputBound);
  // Looks while it is full leave the device alone: it pushes back.
  const size_t reads = line.rooms.size();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(line.ByteWaiting());
  EXPECT_EQ(line.rooms.size(), reads);
  uint8_t byte;
  ASSERT_TRUE(line.ReadWaitingByte(&byte));
  // Every byte arrives once, in order, and no read offered more than the
  // room there was.
  Bytes got = {byte};
  while (got.size() < flood) {
    const Bytes more = TakeAll(line);
    got.insert(got.end(), more.begin(), more.end());
    if (more.empty() && line.WaitReadable(0) != LineWaitResult::kReadable) break;
  }
  EXPECT_EQ(got, Bytes(flood, 0x55));
  for (size_t room : line.rooms) EXPECT_LE(room, BufferedSerialLine::kInputBound);
}

TEST(BufferedSerialLineTest, BytesKeptWhileWaitingForSomethingElseStayWithinTheBound) {
  QueuedLine line;
  const uint8_t first[3] = {1, 2, 3};
  EXPECT_EQ(line.KeepInput(first, sizeof first), 0u);
  const Bytes flood(BufferedSerialLine::kInputBound, 9);
  EXPECT_EQ(line.KeepInput(flood.data(), flood.size()), sizeof first);  // lost, as an overrun
  EXPECT_EQ(line.HeldInput(), BufferedSerialLine::kInputBound);
  Bytes expected(BufferedSerialLine::kInputBound, 9);
  std::copy(std::begin(first), std::end(first), expected.begin());
  EXPECT_EQ(TakeAll(line), expected);
  line.DropHeldInput();
  EXPECT_EQ(line.HeldInput(), 0u);
}

TEST(BufferedSerialLineTest, AHangUpGivesWhatCameBeforeItThenSaysGone) {
  QueuedLine line;
  line.held = {'a', 'b'};
  line.hung_up = true;
  EXPECT_EQ(line.WaitReadable(0), LineWaitResult::kReadable);
  EXPECT_EQ(TakeAll(line), (Bytes{'a', 'b'}));
  EXPECT_FALSE(line.connected);
  EXPECT_EQ(line.WaitReadable(0), LineWaitResult::kGone);
}

TEST(BufferedSerialLineTest, WakeUpsThatBringNoDataNeverOutlastTheWait) {
  QueuedLine line;
  line.wakes_for_nothing = true;
  EXPECT_EQ(line.WaitReadable(0), LineWaitResult::kTimedOut);
  EXPECT_EQ(line.WaitReadable(2000), LineWaitResult::kTimedOut);
}

}  // namespace
