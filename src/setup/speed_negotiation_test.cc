#include "setup/speed_negotiation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "wire/protocol.h"
#include "link/transfer_buffer.h"
#include "testing/line_test_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The workstation's first byte at a new speed comes after a pause, as it
// changes its own speed first (a byte already waiting would be flushed).
constexpr int64_t kPauseUs = 100000;

Bytes TheirPattern() {
  Bytes p(255);
  for (int k = 0; k < 255; ++k) p[k] = static_cast<uint8_t>(k);
  return p;
}

Bytes OurPattern() {
  Bytes p(255);
  for (int k = 0; k < 255; ++k) p[k] = static_cast<uint8_t>(254 - k);
  return p;
}

// Steps of the workstation's half of one try.
void ReadyAtNewSpeed(ScriptedPeer& ws) {
  ws.Send({ReadyByte}, "ready", kPauseUs).Expect({DoneByte}, "go on");
}

void PatternsPass(ScriptedPeer& ws) {
  ws.SendBlock(TheirPattern(), "their pattern")
      .Expect({DoneByte}, "their pattern matched")
      .Send({ReadyByte}, "ready for ours")
      .ExpectBlock(OurPattern(), "our pattern");
}

void Closing(ScriptedPeer& ws) { ws.Expect({DoneByte}, "closing"); }

void GoodTry(ScriptedPeer& ws) {
  ReadyAtNewSpeed(ws);
  PatternsPass(ws);
  ws.Send({DoneByte}, "verdict");
  Closing(ws);
}

void MismatchedTry(ScriptedPeer& ws, const std::function<void(ScriptedPeer&)>& their_pattern) {
  ReadyAtNewSpeed(ws);
  their_pattern(ws);
  ws.Expect({FailByte}, "mismatch").Send({ReadyByte}, "ready after mismatch");
  Closing(ws);
}

class SpeedNegotiationTest : public LineTest {
 protected:
  void SetUp() override {
    LineTest::SetUp();
    LinkSettings.accessMode = 1;
    LinkSettings.verbose = 1;
    LinkSettings.timeoutSeconds = 1;
  }
};

TEST_F(SpeedNegotiationTest, AgreesAtTheFirstTry) {
  LinkSettings.speedIndex = 7;
  ScriptedPeer ws(&line_);
  ReadyAtNewSpeed(ws);
  PatternsPass(ws);
  // A byte right behind the verdict is dropped by the flush before the
  // closing byte.
  ws.Send({DoneByte, 'j'}, "verdict and a stray byte");
  Closing(ws);
  ws.Start();
  EXPECT_EQ(SetSerial(), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_THAT(ws.extra(), IsEmpty());
  EXPECT_EQ(line_.PendingInput(), 0u);
  EXPECT_EQ(LinkSettings.speedIndex, 7);
  EXPECT_EQ(LinkSettings.waitForever, 0);
  EXPECT_THAT(line_.bauds, ElementsAre(38400u));
  EXPECT_THAT(ValuesAt(PortEvent::kPortWrite, 0x2F8 + 3), ElementsAre(0x80, 0x03));
  EXPECT_EQ(console_.output,
            "SetSerial(): Trying Speed No. 7\n"
            "SetSerial(): Speed Set At 7\n");
  // Their pattern was taken into the data area (the verdict then went to
  // position 1), ours built in the name area.
  EXPECT_EQ(TransferBuffer[1], DoneByte);
  EXPECT_EQ(TransferBuffer[255], 254);
  EXPECT_EQ(Bytes(TransferBuffer + 511, TransferBuffer + 766), OurPattern());
}

// A first try at index 3 that fails in one way or another, then a good try
// at index 2.
TEST_F(SpeedNegotiationTest, AFailedTryStepsDownOneIndex) {
  Bytes last_wrong = TheirPattern();
  last_wrong[254] = 0;
  Bytes first_wrong = TheirPattern();
  first_wrong[0] = 1;
  Bytes bad_trailer = Framed(TheirPattern());
  bad_trailer[256] ^= 0x01;
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> first_try;
    const char* log = "";  // what the failed try logged
  } cases[] = {
      {"last pattern byte wrong",
       [&](ScriptedPeer& ws) {
         MismatchedTry(ws, [&](ScriptedPeer& w) { w.SendBlock(last_wrong, "pattern"); });
       }},
      {"first pattern byte wrong",
       [&](ScriptedPeer& ws) {
         MismatchedTry(ws, [&](ScriptedPeer& w) { w.SendBlock(first_wrong, "pattern"); });
       }},
      {"right pattern in a block that failed",
       [&](ScriptedPeer& ws) {
         MismatchedTry(ws, [&](ScriptedPeer& w) {
           w.Send(bad_trailer, "pattern").Expect({NakByte}, "nak");
         });
       }},
      {"pattern cut short",
       [&](ScriptedPeer& ws) {
         MismatchedTry(ws, [&](ScriptedPeer& w) {
           const Bytes whole = TheirPattern();
           w.Send(Bytes(whole.begin(), whole.begin() + 100), "part");
         });
       },
       "ReceivePacket(): Workstation Not Responding\n"},
      {"verdict 1",
       [&](ScriptedPeer& ws) {
         ReadyAtNewSpeed(ws);
         PatternsPass(ws);
         ws.Send({FailByte}, "verdict");
         Closing(ws);
       }},
      {"verdict of another byte",
       [&](ScriptedPeer& ws) {
         ReadyAtNewSpeed(ws);
         PatternsPass(ws);
         ws.Send({'?'}, "verdict");
         Closing(ws);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSettings.speedIndex = 3;
    LinkSettings.retries = 0;
    line_.bauds.clear();
    line_.written.clear();
    console_.output.clear();
    size_t speeds_at_close = 99;
    {
      ScriptedPeer ws(&line_);
      c.first_try(ws);
      // The closing byte of the failed try leaves before the speed changes.
      ws.Do([&] { speeds_at_close = line_.bauds.size(); });
      GoodTry(ws);
      ws.Start();
      EXPECT_EQ(SetSerial(), kStatusOk);
      EXPECT_TRUE(ws.finished()) << ws.Where();
      EXPECT_THAT(ws.extra(), IsEmpty());
    }
    EXPECT_EQ(LinkSettings.speedIndex, 2);
    EXPECT_THAT(line_.bauds, ElementsAre(2400u, 1200u));
    EXPECT_EQ(speeds_at_close, 1u);
    EXPECT_EQ(console_.output, std::string("SetSerial(): Trying Speed No. 3\n") + c.log +
                                   "SetSerial(): Trying Speed No. 2\n"
                                   "SetSerial(): Speed Set At 2\n");
  }
}

TEST_F(SpeedNegotiationTest, OurPatternUnacknowledgedLeavesItToTheVerdict) {
  LinkSettings.speedIndex = 4;
  ScriptedPeer ws(&line_);
  ReadyAtNewSpeed(ws);
  ws.SendBlock(TheirPattern(), "their pattern")
      .Expect({DoneByte}, "matched")
      .Send({ReadyByte}, "ready for ours")
      .Expect(Framed(OurPattern()), "our pattern")
      .Send({NakByte}, "refused")  // retries 0: no second frame
      .Send({DoneByte}, "verdict");
  Closing(ws);
  ws.Start();
  EXPECT_EQ(SetSerial(), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_EQ(LinkSettings.speedIndex, 4);
}

TEST_F(SpeedNegotiationTest, NoSpeedCarriesThePatterns) {
  struct Case {
    int32_t start;
    std::vector<uint32_t> bauds;
  } cases[] = {{0, {300}}, {2, {1200, 600, 300}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    LinkSettings.speedIndex = c.start;
    line_.bauds.clear();
    console_.output.clear();
    {
      ScriptedPeer ws(&line_);
      for (int32_t s = c.start; s >= 0; --s)
        MismatchedTry(ws, [](ScriptedPeer& w) { w.SendBlock(Bytes(255, 0), "zeros"); });
      ws.Start();
      EXPECT_EQ(SetSerial(), kStatusNoSpeed);
      EXPECT_TRUE(ws.finished()) << ws.Where();
      EXPECT_THAT(ws.extra(), IsEmpty());
    }
    EXPECT_EQ(LinkSettings.speedIndex, -1);
    EXPECT_EQ(line_.bauds, c.bauds);
    EXPECT_EQ(console_.output.find("Speed Set"), std::string::npos);
    EXPECT_EQ(Logged("SetSerial(): Trying Speed No. 0\n"), 1);
  }
}

TEST_F(SpeedNegotiationTest, AVerdictThatNeverComesGives17WithoutTheClosingByte) {
  LinkSettings.speedIndex = 5;
  ScriptedPeer ws(&line_);
  ReadyAtNewSpeed(ws);
  PatternsPass(ws);
  ws.Start();
  EXPECT_EQ(SetSerial(), kStatusNoVerdict);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_THAT(ws.extra(), IsEmpty());  // no closing DoneByte
  EXPECT_EQ(LinkSettings.speedIndex, 5);
  EXPECT_EQ(Logged("ReceivePacket(): Workstation Not Responding\n"), 1);
}

TEST_F(SpeedNegotiationTest, AReadyAwaitedThatDoesNotComeEndsTheNegotiation) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    StatusCode status;
    int32_t wait_forever;
  } cases[] = {
      {"another byte at the new speed",
       [](ScriptedPeer& ws) { ws.Send({'x'}, "not ready", kPauseUs); }, kStatusNotReady, 1},
      {"another byte before our pattern",
       [](ScriptedPeer& ws) {
         ReadyAtNewSpeed(ws);
         ws.SendBlock(TheirPattern(), "their pattern")
             .Expect({DoneByte}, "matched")
             .Send({'L'}, "not ready");
       },
       kStatusNotReady, 0},
      {"silence after a mismatch",
       [](ScriptedPeer& ws) {
         ReadyAtNewSpeed(ws);
         ws.SendBlock(Bytes(255, 7), "bad pattern").Expect({FailByte}, "mismatch");
       },
       kStatusTimeout, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSettings.speedIndex = 6;
    {
      ScriptedPeer ws(&line_);
      c.script(ws);
      ws.Start();
      EXPECT_EQ(SetSerial(), c.status);
      EXPECT_TRUE(ws.finished()) << ws.Where();
      EXPECT_THAT(ws.extra(), IsEmpty());  // nothing more sent
    }
    EXPECT_EQ(LinkSettings.speedIndex, 6);
    EXPECT_EQ(LinkSettings.waitForever, c.wait_forever);
  }
}

TEST_F(SpeedNegotiationTest, WaitsAtTheNewSpeedAsLongAsItTakes) {
  LinkSettings.speedIndex = 1;
  ScriptedPeer ws(&line_);
  ws.Send({ReadyByte}, "ready after 30 s", 30000000).Expect({DoneByte}, "go on");
  PatternsPass(ws);
  ws.Send({DoneByte}, "verdict");
  Closing(ws);
  ws.Start();
  EXPECT_EQ(SetSerial(), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  // 1 byte at 600 baud, 1 s: L = 18, told every 19 ticks (1.04 s).
  EXPECT_EQ(Logged("ReceivePacket(): Waiting For Workstation\n"), 28);
  EXPECT_EQ(Logged("Not Responding"), 0);
}

}  // namespace
