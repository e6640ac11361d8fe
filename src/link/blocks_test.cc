#include "link/blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "wire/protocol.h"
#include "wire/wire_format.h"
#include "testing/line_test_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class BlocksTest : public LineTest {};

TEST_F(BlocksTest, FramesCarryTheSumHighByteFirst) {
  struct Case {
    Bytes payload;
    Bytes trailer;
  } cases[] = {
      {BytesOf("abc"), {0x01, 0x26}},
      {Bytes(256, 0xFF), {0xFF, 0x00}},  // the largest sum: it never wraps
      {{0x00, 0x00}, {0x00, 0x00}},      // n = 2, the smallest framed block
      {{0x80, 0x81}, {0x01, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.payload.size());
    line_.written.clear();
    const Bytes frame = Concat(c.payload, c.trailer);
    {
      ScriptedPeer peer(&line_);
      peer.Expect(frame, "frame").Send({AckByte}, "ack").Expect({AckByte}, "echo");
      peer.Start();
      SendBlock(c.payload.data(), static_cast<uint16_t>(c.payload.size()));
      EXPECT_TRUE(peer.finished()) << peer.Where();
      EXPECT_THAT(peer.extra(), IsEmpty());
    }
    EXPECT_EQ(line_.written, Concat(frame, {AckByte}));
    EXPECT_EQ(BlockSum(c.payload.data(), static_cast<uint16_t>(c.payload.size())),
              c.trailer[0] << 8 | c.trailer[1]);

    // The same frame received: acknowledged, and the payload alone stored.
    line_.written.clear();
    uint8_t buffer[258];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    line_.Arrive(Concat(frame, {AckByte}));
    EXPECT_EQ(ReceiveBlock(buffer, static_cast<uint16_t>(c.payload.size())), kStatusOk);
    EXPECT_EQ(Bytes(buffer, buffer + c.payload.size()), c.payload);
    EXPECT_EQ(buffer[c.payload.size()], 0xEE);
    EXPECT_THAT(line_.written, ElementsAre(AckByte));
  }
}

TEST_F(BlocksTest, NoneOrOneByteTravelsRawWithoutAnswer) {
  LinkSettings.retries = 5;  // a raw byte gets one try whatever retries says
  const uint8_t x = 'x';
  SendBlock(&x, 0);
  EXPECT_THAT(line_.written, IsEmpty());
  SendBlock(&x, 1);
  EXPECT_THAT(line_.written, ElementsAre('x'));

  line_.written.clear();
  clock_.Advance(5000000);
  uint8_t byte = 0;
  const int64_t start = clock_.NowMicros();
  EXPECT_EQ(ReceiveBlock(&byte, 0), kStatusOk);
  EXPECT_EQ(ReadTickCount(), 0);  // the clock was still restarted
  EXPECT_EQ(clock_.NowMicros(), start);

  line_.Arrive({'q', 'r'});
  EXPECT_EQ(ReceiveBlock(&byte, 1), kStatusOk);
  EXPECT_EQ(byte, 'q');
  EXPECT_EQ(line_.PendingInput(), 1u);  // no echo consumed

  line_.ReadWaitingByte(&byte);
  const int64_t quiet = clock_.NowMicros();
  EXPECT_EQ(ReceiveBlock(&byte, 1), kStatusTimeout);
  EXPECT_EQ(clock_.NowMicros(), TickTime(quiet, 56));  // one try only
  EXPECT_THAT(line_.written, IsEmpty());  // no 'Y', no 'N'
}

// SendBlock against the workstation's answers, one per frame (nullopt:
// none comes).
TEST_F(BlocksTest, SendBlockTriesRetriesPlusOneTimes) {
  struct Case {
    const char* name;
    int32_t retries;
    std::vector<std::optional<uint8_t>> answers;
    int frames;
    bool echoed;
  } cases[] = {
      {"ack at once", 0, {AckByte}, 1, true},
      {"nak then ack", 3, {NakByte, AckByte}, 2, true},
      {"a stray ? is a refusal", 1, {ReadyByte, AckByte}, 2, true},
      {"silence spends the attempt", 1, {std::nullopt, AckByte}, 2, true},
      {"retries 0: one try", 0, {NakByte}, 1, false},
      {"retries 2: three tries", 2, {NakByte, NakByte, NakByte}, 3, false},
      {"retries 2: all silent", 2, {std::nullopt, std::nullopt, std::nullopt}, 3, false},
      {"negative retries: one try", -4, {NakByte}, 1, false},
  };
  const Bytes payload = BytesOf("hello");
  const Bytes frame = Framed(payload);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    line_.written.clear();
    LinkSettings.retries = c.retries;
    size_t next = 0;
    int frames = 0;
    line_.responder = [&](const uint8_t*, size_t n) {
      if (n < 2) return;
      ++frames;
      ASSERT_LT(next, c.answers.size()) << "a frame more than expected";
      if (c.answers[next]) line_.ArriveByte(*c.answers[next], 2000);
      ++next;
    };
    SendBlock(payload.data(), static_cast<uint16_t>(payload.size()));
    line_.responder = nullptr;
    EXPECT_EQ(frames, c.frames);
    Bytes expected;
    for (int i = 0; i < c.frames; ++i) expected = Concat(expected, frame);
    if (c.echoed) expected.push_back(AckByte);
    EXPECT_EQ(line_.written, expected);
    EXPECT_EQ(line_.PendingInput(), 0u);
  }
}

TEST_F(BlocksTest, AnAnswerAfterItsOneByteLimitSpendsTheAttempt) {
  // 300 baud, 3 s: the answer may take up to 55 ticks from the end of the
  // frame (the frame itself takes 5 byte times, about 167 ms).
  LinkSettings.retries = 0;
  const Bytes payload = {1, 2, 3};
  line_.responder = [&](const uint8_t*, size_t n) {
    if (n >= 2) line_.ArriveByte(AckByte, 3000000);
  };
  SendBlock(payload.data(), 3);
  EXPECT_EQ(line_.written, Concat(Framed(payload), {AckByte}));

  line_.written.clear();
  line_.responder = [&](const uint8_t*, size_t n) {
    if (n >= 2) line_.ArriveByte(AckByte, 3400000);
  };
  SendBlock(payload.data(), 3);
  line_.responder = nullptr;
  EXPECT_EQ(line_.written, Framed(payload));  // no echo: the answer came late
}

// ReceiveBlock against frames from the workstation; this side's answers are
// checked as they go out, and one byte is always left behind the script to
// show that no more than the echo is taken.
TEST_F(BlocksTest, ReceiveBlockAnswersEachFrame) {
  const Bytes payload = {0x10, 0x20, 0x30, 0x40};
  const Bytes good = Framed(payload);
  Bytes bad_high = good;
  bad_high[4] ^= 0x01;
  Bytes bad_low = good;
  bad_low[5] ^= 0x80;
  Bytes other_payload = Framed({9, 9, 9, 9});
  other_payload[5] ^= 0xFF;  // wrong trailer over another payload
  struct Case {
    const char* name;
    int32_t retries;
    std::vector<Bytes> frames;
    bool echo;
    StatusCode status;
    Bytes answers;
    Bytes stored;
  } cases[] = {
      {"good frame", 0, {good}, true, kStatusOk, {AckByte}, payload},
      {"bad high byte then good", 1, {bad_high, good}, true, kStatusOk, {NakByte, AckByte},
       payload},
      {"retries 0: one bad frame", 0, {bad_low}, false, kStatusChecksum, {NakByte}, payload},
      {"retries 2: the third bad frame", 2, {bad_low, bad_high, other_payload}, false,
       kStatusChecksum, {NakByte, NakByte, NakByte}, {9, 9, 9, 9}},
      {"echo never comes", 3, {good}, false, kStatusTimeout, {AckByte}, payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    line_.written.clear();
    LinkSettings.retries = c.retries;
    uint8_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    StatusCode status;
    {
      ScriptedPeer peer(&line_);
      for (size_t i = 0; i < c.frames.size(); ++i) {
        peer.Send(c.frames[i], "frame");
        peer.Expect({c.answers[i]}, "answer");
      }
      // The echo's value is not examined; the byte after it must stay.
      if (c.echo) peer.Send({0x00, 0x77}, "echo and a later byte");
      peer.Start();
      status = ReceiveBlock(buffer, static_cast<uint16_t>(payload.size()));
      EXPECT_TRUE(peer.finished()) << peer.Where();
      EXPECT_THAT(peer.extra(), IsEmpty());
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(line_.written, c.answers);
    EXPECT_EQ(Bytes(buffer, buffer + 4), c.stored);
    EXPECT_EQ(buffer[4], 0xEE);  // the trailer is never stored
    EXPECT_EQ(line_.PendingInput(), c.echo ? 1u : 0u);
    uint8_t left;
    while (line_.ReadWaitingByte(&left)) {
    }
  }
}

TEST_F(BlocksTest, AFrameTimeOutEndsTheReceiveAtOnce) {
  LinkSettings.retries = 5;
  uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  line_.Arrive({1, 2, 3});  // three of the six frame bytes
  EXPECT_EQ(ReceiveBlock(buffer, 4), kStatusTimeout);
  EXPECT_THAT(line_.written, IsEmpty());  // no 'N', no further attempt
  EXPECT_EQ(buffer[0], 0xEE);             // nothing copied from a partial frame

  // A bad frame, then silence: the earlier payload stays in the buffer.
  line_.Arrive(Concat({5, 6, 7, 8}, {0, 0}));
  EXPECT_EQ(ReceiveBlock(buffer, 4), kStatusTimeout);
  EXPECT_THAT(line_.written, ElementsAre(NakByte));
  EXPECT_EQ(buffer[3], 8);
}

TEST_F(BlocksTest, TheFrameLimitCoversAllItsBytes) {
  // 255 bytes at 300 baud with 1 s: L = 257 * 18.2 / 30 + 18.2 = 174 ticks,
  // about 9.56 s. Bytes at the line rate (33.3 ms) take 8.6 s; at 40 ms a
  // byte they take 10.3 s.
  LinkSettings.timeoutSeconds = 1;
  Bytes payload(255);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  uint8_t buffer[255];
  line_.Arrive(Framed(payload), 0, 33334);
  line_.ArriveByte(AckByte);
  EXPECT_EQ(ReceiveBlock(buffer, 255), kStatusOk);

  line_.written.clear();
  line_.Arrive(Framed(payload), 0, 40000);
  EXPECT_EQ(ReceiveBlock(buffer, 255), kStatusTimeout);
  EXPECT_THAT(line_.written, IsEmpty());
}

TEST_F(BlocksTest, WaitForeverNeverGivesUp) {
  LinkSettings.waitForever = 1;
  const Bytes payload = {4, 5};
  line_.Arrive(Concat(Framed(payload), {AckByte}), 60000000);
  uint8_t buffer[2];
  EXPECT_EQ(ReceiveBlock(buffer, 2), kStatusOk);
  EXPECT_EQ(buffer[1], 5);
}

TEST_F(BlocksTest, AwaitReadyResults) {
  struct Case {
    std::optional<uint8_t> byte;
    StatusCode status;
  } cases[] = {
      {ReadyByte, kStatusOk},
      {'x', kStatusNotReady},
      {DoneByte, kStatusNotReady},
      {std::nullopt, kStatusTimeout},
  };
  for (const Case& c : cases) {
    if (c.byte) line_.ArriveByte(*c.byte, 100000);
    EXPECT_EQ(AwaitReady(), c.status) << int(c.byte.value_or(0));
    EXPECT_EQ(line_.PendingInput(), 0u);  // the byte was consumed
  }
  EXPECT_THAT(line_.written, IsEmpty());
}

// The values on which this side and the workstation agree.
TEST(StatusValuesTest, ValuesAndRefusalBytesAreThoseOfTheProtocol) {
  const StatusCode statuses[] = {kStatusOk,          kStatusBadCommand, kStatusNotReady,
                                 kStatusTimeout,     kStatusFileError,  kStatusShortRead,
                                 kStatusNoVerdict,   kStatusNoSpeed,    kStatusBadDirectory,
                                 kStatusChdirFailed, kStatusMkdirFailed, kStatusRmdirFailed,
                                 kStatusDeleteFailed, kStatusChecksum};
  EXPECT_THAT(statuses, ElementsAre(0, 1, 6, 13, 14, 15, 17, 18, 19, 24, 25, 26, 27, 45));
  const uint8_t refusals[] = {kRefuseFileProtected,  kRefuseFileNotFound,
                              kRefuseCannotCreate,   kRefuseCannotEnterDir,
                              kRefuseCannotMakeDir,  kRefuseCannotRemoveDir,
                              kRefuseCannotDelete};
  EXPECT_THAT(refusals, ElementsAre(0xA0, 0xA4, 0xA5, 0xAE, 0xAF, 0xB0, 0xB1));
  const uint8_t bytes[] = {ReadyByte, DoneByte, FailByte, AckByte, NakByte, LinkCheckByte,
                           FileByte,  DirByte,  EndByte,  TextByte, ProtectByte};
  EXPECT_THAT(bytes, ElementsAre(0x3F, 0x21, 0x31, 0x59, 0x4E, 0x4C, 0x46, 0x44, 0x45, 0x54,
                                 0x50));
}

}  // namespace
