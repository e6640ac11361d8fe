#include "setup/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "wire/protocol.h"
#include "link/transfer_buffer.h"
#include "serial/port.h"
#include "testing/line_test_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ConnectionTest : public LineTest {
 protected:
  void SetUp() override {
    LineTest::SetUp();
    LinkSettings.accessMode = 1;
    LinkSettings.speedIndex = 9;
    LinkSettings.timeoutSeconds = 1;
    LinkSettings.verbose = 1;
  }

  // One whole command from the workstation, after a pause (the workstation
  // resends its first byte when a flush has just dropped it).
  void ServeCommand(const Bytes& text) {
    ScriptedPeer ws(&line_);
    ws.Send({ReadyByte}, "ready", 100000)
        .Expect({DoneByte}, "ready answered")
        .Send({static_cast<uint8_t>(text.size())}, "length")
        .Expect({DoneByte}, "length answered")
        .SendBlock(text, "text");
    ws.Start();
    EstablishConnection();
    EXPECT_EQ(ReceiveCommand(), text.empty() ? 0 : text[0]);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_THAT(ws.extra(), IsEmpty());
  }
};

TEST_F(ConnectionTest, EachProbeIsAnsweredAtOnceAndOtherBytesPassUnanswered) {
  ScriptedPeer ws(&line_);
  ws.Send({LinkCheckByte}, "probe 1", 1000)
      .Expect({DoneByte}, "answer 1")
      .Send({LinkCheckByte}, "probe 2")
      .Expect({DoneByte}, "answer 2")
      // A stray '!', noise and a command key before '?' draw no reply.
      .Send({DoneByte, 0x00, 0xFF, kKeyDir}, "noise", 1000)
      .Send({LinkCheckByte}, "probe 3", 1000)
      .Expect({DoneByte}, "answer 3")
      .Send({ReadyByte, 'x'}, "ready, and a byte after it", 1000);
  ws.Start();
  EstablishConnection();
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_THAT(ws.extra(), IsEmpty());  // '?' is left to ReceiveCommand
  EXPECT_EQ(line_.written, Bytes(3, DoneByte));
  EXPECT_EQ(line_.PendingInput(), 1u);
  EXPECT_EQ(Logged("EstablishConnection(): Link Availability Checked\n"), 3);
  EXPECT_EQ(Logged("EstablishConnection(): Synchronization Lost\n"), 4);
}

TEST_F(ConnectionTest, CommandPackets) {
  Bytes longest(255);
  longest[0] = kKeySendToAmiga;
  for (size_t i = 1; i < longest.size(); ++i) longest[i] = static_cast<uint8_t>('A' + i % 26);
  struct Case {
    const char* name;
    Bytes text;
  } cases[] = {
      {"key alone, raw", {kKeyDir}},
      {"key and one character, as a block", {kKeyChangeDir, 'A'}},
      {"the longest text", longest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferBuffer[766] = 0xEE;
    line_.written.clear();
    ServeCommand(c.text);
    EXPECT_EQ(TransferBuffer[0], c.text.size());
    EXPECT_EQ(Bytes(TransferBuffer + 511, TransferBuffer + 511 + c.text.size()), c.text);
    EXPECT_EQ(TransferBuffer[766], 0xEE);  // the byte kept for the terminator
    Bytes expected = {DoneByte, DoneByte};
    if (c.text.size() >= 2) expected.push_back(AckByte);
    EXPECT_EQ(line_.written, expected);
  }
}

// Commands that fail on the line, each followed by the flush of the
// command loop and a command that is served as usual.
TEST_F(ConnectionTest, AFailedPacketGivesItsKeyAndTheNextCommandIsServed) {
  Bytes bad_trailer = Framed(BytesOf("4NOTES.TXT"));
  bad_trailer.back() ^= 0x01;
  struct Case {
    const char* name;
    int32_t retries;
    std::function<void(ScriptedPeer&)> after_length_answered;
    uint8_t length;
    uint8_t key;
    Bytes written;
  } cases[] = {
      {"no length byte", 0, nullptr, 0, 13, {DoneByte}},
      {"text cut short", 0, [](ScriptedPeer& ws) { ws.Send(BytesOf("4NOT"), "part"); }, 10, 0,
       {DoneByte, DoneByte}},
      {"bad trailer on every attempt", 1,
       [&](ScriptedPeer& ws) {
         ws.Send(bad_trailer, "frame 1").Expect({NakByte}, "nak 1");
         ws.Send(bad_trailer, "frame 2").Expect({NakByte}, "nak 2");
       },
       10, 0, {DoneByte, DoneByte, NakByte, NakByte}},
      {"empty packet", 0, [](ScriptedPeer& ws) { ws.Send({kKeyDir}, "a byte after it"); }, 0, 0,
       {DoneByte, DoneByte}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSettings.retries = c.retries;
    line_.written.clear();
    console_.output.clear();
    // A stale key from the last command: an empty packet must not reuse it.
    TransferBuffer[511] = kKeyDir;
    {
      ScriptedPeer ws(&line_);
      ws.Send({ReadyByte}, "ready", 1000).Expect({DoneByte}, "ready answered");
      if (c.after_length_answered) {
        ws.Send({c.length}, "length").Expect({DoneByte}, "length answered");
        c.after_length_answered(ws);
      }
      ws.Start();
      EstablishConnection();
      EXPECT_EQ(ReceiveCommand(), c.key);
      EXPECT_TRUE(ws.finished()) << ws.Where();
      EXPECT_THAT(ws.extra(), IsEmpty());
    }
    EXPECT_EQ(line_.written, c.written);
    if (c.length == 0 && c.key == 0) {
      EXPECT_EQ(line_.PendingInput(), 1u);  // nothing read after the length
    }
    if (c.key == 13) {
      EXPECT_EQ(Logged("ReceivePacket(): Workstation Not Responding\n"), 1);
    }

    FlushPort();
    uint8_t left;
    while (line_.ReadWaitingByte(&left)) {
    }
    ServeCommand({kKeyMakeDir, 'X'});
  }
}

TEST_F(ConnectionTest, ADeviceGoneMidCommandFailsItAndTheNextWaitOutlastsIt) {
  {
    ScriptedPeer ws(&line_);
    ws.Send({ReadyByte}, "ready", 1000)
        .Expect({DoneByte}, "ready answered")
        .Send({10}, "length")
        .Expect({DoneByte}, "length answered")
        .Send(BytesOf("4NO"), "part of the text")
        .Do([this] { line_.gone = true; });
    ws.Start();
    EstablishConnection();
    EXPECT_EQ(ReceiveCommand(), 0);  // the text was not received
    EXPECT_TRUE(ws.finished()) << ws.Where();
  }
  EXPECT_EQ(Logged("ReceivePacket(): Workstation Not Responding\n"), 1);
  FlushPort();
  // The wait for the next command lasts until the device is back.
  line_.starved = [this] {
    line_.gone = false;
    line_.starved = nullptr;
  };
  uint8_t stale;
  while (line_.ReadWaitingByte(&stale)) {
  }
  ServeCommand({kKeyDir});
}

}  // namespace
