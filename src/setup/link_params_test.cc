#include "setup/link_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include "wire/protocol.h"
#include "platform/break_signal.h"
#include "testing/line_test_fixture.h"

namespace {

using ::testing::ElementsAre;

constexpr uint16_t kCom2 = 0x2F8;

class LinkParamsTest : public LineTest {
 protected:
  // The sends and receives in order, by the method each went through:
  // 'r' a byte read through the BIOS, 'R' through the UART; 'w' a byte sent
  // through the BIOS, 'W' through the UART.
  std::string Accesses() const {
    std::string out;
    for (const PortEvent& e : events_) {
      if (e.kind == PortEvent::kBiosCall && e.where == 2) out += 'r';
      if (e.kind == PortEvent::kBiosCall && e.where == 1) out += 'w';
      if (e.kind == PortEvent::kPortRead && e.where == kCom2) out += 'R';
      if (e.kind == PortEvent::kPortWrite && e.where == kCom2) out += 'W';
    }
    return out;
  }
};

TEST_F(LinkParamsTest, TheExchangeTable) {
  constexpr int16_t kKept = -7;  // a field this run leaves alone
  struct Case {
    const char* name;
    Bytes input;
    int16_t result;
    size_t taken;  // bytes read; the rest stay waiting
    const char* accesses;
    int16_t mode;
    int32_t speed, timeout, retries;
  } cases[] = {
      {"B, lowest values", {'B', 0, 1, 0}, 0, 4, "rwrwrwrw", 0, 0, 1, 0},
      {"B, highest values", {'B', 5, 99, 99}, 0, 4, "rwrwrwrw", 0, 5, 99, 99},
      {"H, highest values", {'H', 9, 99, 99}, 0, 4, "rwrwrWrW", 1, 9, 99, 99},
      {"H, speed 0", {'H', 0, 1, 0}, 0, 4, "rwrwrWrW", 1, 0, 1, 0},
      {"method b", {'b', 5, 3, 0}, -1, 1, "rw", 0, kKept, kKept, kKept},
      {"method h", {'h', 5, 3, 0}, -1, 1, "rw", 0, kKept, kKept, kKept},
      {"method other", {0x00, 5, 3, 0}, -1, 1, "rw", 0, kKept, kKept, kKept},
      {"speed 6 after B", {'B', 6, 3, 0}, -1, 2, "rwrw", 0, kKept, kKept, kKept},
      {"speed 9 after B", {'B', 9, 3, 0}, -1, 2, "rwrw", 0, kKept, kKept, kKept},
      {"speed 10 after H", {'H', 10, 3, 0}, -1, 2, "rwrw", 0, kKept, kKept, kKept},
      {"speed 10 after B", {'B', 10, 3, 0}, -1, 2, "rwrw", 0, kKept, kKept, kKept},
      {"speed 11 after H", {'H', 11, 3, 0}, -1, 2, "rwrw", 0, kKept, kKept, kKept},
      {"speed 255 after H", {'H', 255, 3, 0}, -1, 2, "rwrw", 0, kKept, kKept, kKept},
      {"timeout 0", {'H', 4, 0, 0}, -1, 3, "rwrwrW", 1, 4, 0, kKept},
      {"timeout 100", {'B', 3, 100, 0}, -1, 3, "rwrwrw", 0, 3, 100, kKept},
      {"timeout 255", {'B', 3, 255, 0}, -1, 3, "rwrwrw", 0, 3, 255, kKept},
      {"retries 100", {'H', 2, 1, 100}, -1, 4, "rwrwrWrW", 1, 2, 1, 100},
      {"retries 255", {'B', 2, 1, 255}, -1, 4, "rwrwrwrw", 0, 2, 1, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSettings.accessMode = 1;
    LinkSettings.speedIndex = kKept;
    LinkSettings.timeoutSeconds = kKept;
    LinkSettings.retries = kKept;
    line_.written.clear();
    events_.clear();
    Bytes input = c.input;
    input.push_back(0x55);  // never read: the exchange stops at its last byte
    line_.Arrive(input, 1000, 40000);

    EXPECT_EQ(GetCommParams(), c.result);
    // Each byte taken is answered before it is tested: only the method byte
    // has a refusing reply.
    Bytes replies(c.taken, DoneByte);
    if (c.taken == 1) replies[0] = FailByte;
    EXPECT_EQ(line_.written, replies);
    EXPECT_EQ(Accesses(), c.accesses);
    EXPECT_EQ(line_.PendingInput(), input.size() - c.taken);
    EXPECT_EQ(LinkSettings.accessMode, c.mode);
    EXPECT_EQ(LinkSettings.speedIndex, c.speed);
    EXPECT_EQ(LinkSettings.timeoutSeconds, c.timeout);
    EXPECT_EQ(LinkSettings.retries, c.retries);

    uint8_t left;
    clock_.Advance(1000000);
    while (line_.ReadWaitingByte(&left)) {
    }
  }
}

TEST_F(LinkParamsTest, StartsAt300BaudThroughTheBiosAndDropsOneStaleByte) {
  LinkSettings.accessMode = 1;
  LinkSettings.speedIndex = 7;
  line_.Arrive({0x99});  // left over from an earlier try
  line_.Arrive({'H', 7, 3, 1}, 1000);
  EXPECT_EQ(GetCommParams(), 0);
  EXPECT_THAT(ValuesAt(PortEvent::kBiosCall, 0), ElementsAre(0x43));
  EXPECT_THAT(line_.bauds, ElementsAre(300u));  // and never another speed
  EXPECT_EQ(line_.written, Bytes(4, DoneByte));
  EXPECT_EQ(LinkSettings.accessMode, 1);
  EXPECT_EQ(LinkSettings.speedIndex, 7);
  // The replies under 'H' polled the UART's line status, not the BIOS.
  EXPECT_FALSE(ValuesAt(PortEvent::kPortRead, kCom2 + 5).empty());
}

TEST_F(LinkParamsTest, TheWaitDrawsTheIdleDisplayOnlyWhenNotVerbose) {
  console_.terminal = true;
  line_.ArriveByte('x', 1000000);
  const int64_t start = clock_.NowMicros();
  EXPECT_EQ(WaitForByte(), 'x');
  // Returned as the byte came, not at the end of a 45 ms step.
  EXPECT_EQ(clock_.NowMicros(), start + 1000000);
  EXPECT_FALSE(console_.output.empty());

  console_.output.clear();
  LinkSettings.verbose = 1;
  line_.ArriveByte('y', 1000000);
  EXPECT_EQ(WaitForByte(), 'y');
  EXPECT_EQ(console_.output, "");
}

TEST_F(LinkParamsTest, TheWaitOutlastsALineThatIsGone) {
  // A device that goes away and comes back: the wait goes on and takes the
  // first byte after the return; nothing is made up meanwhile.
  line_.gone = true;
  line_.starved = [this] {
    line_.gone = false;
    line_.ArriveByte('B', 500000);
  };
  EXPECT_EQ(WaitForByte(), 'B');
}

void ReportAndEnd(const char* why) {
  ssize_t ignored = write(2, why, strlen(why));
  (void)ignored;
  _exit(1);
}

TEST_F(LinkParamsTest, ALineGoneForGoodEndsTheRunAtTheWait) {
  // Nothing can ever come: the wait between commands ends the run, by the
  // action the front end set, with the line's reason.
  EXPECT_EXIT(
      {
        line_.gone = true;
        line_.gone_for_good = "the reason";
        SetDeviceLostAction(ReportAndEnd);
        WaitForByte();
        _exit(4);
      },
      testing::ExitedWithCode(1), "the reason");
}

}  // namespace
