#include "workstation/peer.h"

#include <gtest/gtest.h>

#include "wire/protocol.h"
#include "workstation/scripted_remote.h"

namespace {

Bytes Pattern(bool ours) {
  Bytes p(kPatternLength);
  for (int k = 0; k < kPatternLength; ++k) {
    p[k] = static_cast<uint8_t>(ours ? k : kPatternLength - 1 - k);
  }
  return p;
}

TEST(BlockFrame, TrailerIsTheSumHighByteFirstAndShortBlocksGoRaw) {
  struct Case {
    Bytes payload;
    Bytes frame;
  };
  const Case cases[] = {
      {{}, {}},
      {{0x41}, {0x41}},
      {B("abc"), {0x61, 0x62, 0x63, 0x01, 0x26}},
      {Bytes(256, 0xFF), Cat(Bytes(256, 0xFF), {0xFF, 0x00})},
  };
  for (const Case& c : cases) EXPECT_EQ(Frame(c.payload), c.frame);
}

TEST(SendBlockToRemote, AnswersDecideResendsAndTheEcho) {
  const Bytes data = B("hello");
  const Bytes frame = Frame(data);
  struct Case {
    const char* name;
    int retries;
    Bytes answers;  // Glimbrel's answer to each frame, in turn
    SendOutcome outcome;
    int frames;
    bool echo;
  };
  const Case cases[] = {
      {"accepted", 0, {'Y'}, SendOutcome::kAcked, 1, true},
      {"refused then accepted", 2, {'N', 'Y'}, SendOutcome::kAcked, 2, true},
      {"refused on every attempt", 1, {'N', 'N'}, SendOutcome::kRefused, 2, false},
      {"odd answer ends the try", 3, {'?'}, SendOutcome::kOddAnswer, 1, false},
      {"silence", 3, {}, SendOutcome::kNoAnswer, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRemote remote;
    remote.ws.settings.retries = c.retries;
    for (uint8_t a : c.answers) remote.On(frame, {a});
    if (c.answers.empty()) remote.On(frame);
    if (c.echo) remote.On({AckByte});
    BlockSendResult r = SendBlockToRemote(remote.ws, data.data(), data.size());
    EXPECT_EQ(r.outcome, c.outcome);
    remote.ExpectFinished();
    EXPECT_EQ(remote.line.written.size(), c.frames * frame.size() + (c.echo ? 1 : 0));
  }
}

TEST(ReceiveBlockFromRemote, ChecksTheTrailerAnswersAndTakesTheEcho) {
  const Bytes data = B("listing line");
  Bytes bad = Frame(data);
  bad.back() ^= 1;
  {
    SCOPED_TRACE("good frame");
    ScriptedRemote remote;
    remote.line.Arrive(Frame(data));
    remote.On({AckByte}, {AckByte});
    uint8_t got[16] = {};
    EXPECT_TRUE(ReceiveBlockFromRemote(remote.ws, got, data.size()).ok());
    EXPECT_EQ(Bytes(got, got + data.size()), data);
    remote.ExpectFinished();
    EXPECT_EQ(remote.line.PendingInput(), 0u);  // the echo was taken
  }
  {
    SCOPED_TRACE("bad, then good");
    ScriptedRemote remote;
    remote.ws.settings.retries = 1;
    remote.line.Arrive(bad);
    remote.On({NakByte}, Frame(data)).On({AckByte}, {AckByte});
    uint8_t got[16] = {};
    EXPECT_TRUE(ReceiveBlockFromRemote(remote.ws, got, data.size()).ok());
    EXPECT_EQ(remote.ws.retried_blocks, 1u);
    remote.ExpectFinished();
  }
  {
    SCOPED_TRACE("bad on every attempt");
    ScriptedRemote remote;
    remote.ws.settings.retries = 2;
    remote.line.Arrive(bad);
    remote.On({NakByte}, bad).On({NakByte}, bad).On({NakByte});
    uint8_t got[16];
    EXPECT_EQ(ReceiveBlockFromRemote(remote.ws, got, data.size()).code, WsCode::kBadBlock);
    remote.ExpectFinished();
  }
  {
    SCOPED_TRACE("no echo after the acknowledgement");
    ScriptedRemote remote;
    remote.line.Arrive(Frame(data));
    remote.On({AckByte});
    uint8_t got[16];
    EXPECT_EQ(ReceiveBlockFromRemote(remote.ws, got, data.size()).code,
              WsCode::kNotResponding);
  }
  {
    SCOPED_TRACE("one byte travels raw with no answer");
    ScriptedRemote remote;
    remote.ws.settings.retries = 5;
    remote.line.ArriveByte(0x42);
    uint8_t got = 0;
    EXPECT_TRUE(ReceiveBlockFromRemote(remote.ws, &got, 1).ok());
    EXPECT_EQ(got, 0x42);
    EXPECT_TRUE(remote.line.written.empty());
  }
}

TEST(ExchangeParameters, SendsEachParameterAsItsOwnValue) {
  ScriptedRemote remote;
  remote.ws.settings = {'H', 9, 3, 5};
  remote.On({'H'}, {'!'}).On({9}, {'!'}).On({3}, {'!'}).On({5}, {'!'});
  EXPECT_TRUE(ExchangeParameters(remote.ws, remote.clock.NowMicros() + 60'000'000).ok());
  remote.ExpectFinished();
  EXPECT_EQ(remote.line.bauds.front(), 300u);
}

TEST(ExchangeParameters, RecoversFromDroppedAndRefusedOpenings) {
  struct Case {
    const char* name;
    void (*script)(ScriptedRemote&);
  };
  const Case cases[] = {
      {"method byte dropped by a flush, then sent again",
       [](ScriptedRemote& r) {
         r.On({'B'}).On({'B'}, {'!'});
       }},
      {"method refused with '1': start over",
       [](ScriptedRemote& r) {
         r.On({'B'}, {'1'}).On({'B'}, {'!'});
       }},
      {"two answers to the method (both got through): reset and start over",
       [](ScriptedRemote& r) {
         r.On({'B'}, {'!', '!'}).On({0xFF}, {'1'}).On({'B'}, {'!'});
       }},
      {"silence after the speed byte: reset and start over",
       [](ScriptedRemote& r) {
         r.On({'B'}, {'!'}).On({5}).On({0xFF}, {'!'}).On({'B'}, {'!'});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRemote remote;
    remote.ws.settings = {'B', 5, 2, 0};
    c.script(remote);
    remote.On({5}, {'!'}).On({2}, {'!'}).On({0}, {'!'});
    EXPECT_TRUE(ExchangeParameters(remote.ws, remote.clock.NowMicros() + 60'000'000).ok());
    remote.ExpectFinished();
  }
}

TEST(ExchangeParameters, SilenceIsNotResponding) {
  ScriptedRemote remote;
  remote.ws.settings = {'H', 9, 3, 0};
  for (int i = 0; i < 4; ++i) remote.On({'H'});
  WsResult r = ExchangeParameters(remote.ws, remote.clock.NowMicros() + 60'000'000);
  EXPECT_EQ(r.code, WsCode::kNotResponding);
  EXPECT_EQ(r.message, "remote not responding");
  remote.ExpectFinished();
}

// One try of the negotiation as Glimbrel plays it. |their_ok|: Glimbrel's
// verdict on our pattern; |ours_ok|: whether its own pattern arrives intact.
void SpeedTry(ScriptedRemote& r, bool their_ok, bool ours_ok, bool agree,
              uint8_t closing = DoneByte) {
  r.On({ReadyByte}, {DoneByte});
  r.On(Frame(Pattern(true)), {AckByte});
  r.On({AckByte}, {static_cast<uint8_t>(their_ok ? DoneByte : FailByte)});
  if (!their_ok) {
    r.On({ReadyByte}, {closing});
    return;
  }
  Bytes theirs = Pattern(false);
  if (!ours_ok) theirs[254] = 7;  // only the last byte wrong
  r.On({ReadyByte}, Frame(theirs));
  r.On({AckByte}, {AckByte});
  r.On({static_cast<uint8_t>(agree ? DoneByte : FailByte)}, {closing});
}

TEST(NegotiateSpeed, StepsDownInStepWithGlimbrel) {
  ScriptedRemote remote;
  remote.ws.settings = {'H', 9, 3, 0};
  // 115200: our pattern refused, and the closing byte damaged on the way
  SpeedTry(remote, false, true, false, 0x7F);
  SpeedTry(remote, true, false, false);  // 57600: theirs wrong in its last byte
  SpeedTry(remote, true, true, true);    // 38400: agreed
  ASSERT_TRUE(NegotiateSpeed(remote.ws).ok());
  remote.ExpectFinished();
  EXPECT_EQ(remote.ws.agreed_index, 7);
  EXPECT_EQ(remote.ws.baud, 38400u);
  EXPECT_EQ(remote.line.bauds, (std::vector<uint32_t>{115200, 57600, 38400}));
}

TEST(NegotiateSpeed, ResendsTheOpeningDroppedByTheSpeedChange) {
  ScriptedRemote remote;
  remote.ws.settings = {'H', 0, 3, 0};
  remote.On({ReadyByte});  // dropped by the flush after the speed change
  SpeedTry(remote, true, true, true);
  EXPECT_TRUE(NegotiateSpeed(remote.ws).ok());
  remote.ExpectFinished();
  EXPECT_EQ(remote.ws.agreed_index, 0);
}

TEST(NegotiateSpeed, EveryTryFailingEndsWithNoSpeed) {
  ScriptedRemote remote;
  remote.ws.settings = {'B', 1, 3, 0};
  SpeedTry(remote, false, true, false);
  SpeedTry(remote, false, true, false);
  WsResult r = NegotiateSpeed(remote.ws);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.message, "no line speed carried the test patterns");
  remote.ExpectFinished();
}

TEST(NegotiateSpeed, MissingVerdictIsOutOfStep) {
  ScriptedRemote remote;
  remote.ws.settings = {'H', 3, 3, 0};
  remote.On({ReadyByte}, {DoneByte});
  remote.On(Frame(Pattern(true)), {AckByte});
  remote.On({AckByte});
  EXPECT_EQ(NegotiateSpeed(remote.ws).code, WsCode::kOutOfStep);
  remote.ExpectFinished();
}

TEST(Connect, FindsASessionServingAtTheStartSpeedWithProbesAlone) {
  ScriptedRemote remote;
  remote.ws.settings = {'H', 9, 3, 0};
  remote.On({LinkCheckByte});  // dropped by a flush
  // Three answers in a row: the parameter exchange gives two at most.
  for (int i = 0; i < 3; ++i) remote.On({LinkCheckByte}, {DoneByte});
  ASSERT_TRUE(Connect(remote.ws).ok());
  remote.ExpectFinished();
  EXPECT_TRUE(remote.ws.resumed);
  EXPECT_EQ(remote.ws.agreed_index, 9);
  EXPECT_EQ(remote.line.bauds, std::vector<uint32_t>{115200});
}

TEST(Connect, WaitsInSilenceWhileGlimbrelFinishesAnExchangeLeftByAnEarlierRun) {
  ScriptedRemote remote;
  remote.ws.settings = {'H', 9, 3, 3};
  // Glimbrel was sending a file: the probe is taken as a block size and
  // answered with data, which it sends again while no answer comes.
  Bytes block(76, 0x5A);
  remote.On({LinkCheckByte}, Frame(block));
  remote.On({}, Frame(block), 3'100'000);
  remote.On({}, Frame(block), 6'200'000);
  remote.On({LinkCheckByte});  // at 300 baud: no parameter exchange answers
  int64_t start = remote.clock.NowMicros();
  for (int i = 0; i < 3; ++i) remote.On({LinkCheckByte}, {DoneByte});
  ASSERT_TRUE(Connect(remote.ws).ok());
  remote.ExpectFinished();
  EXPECT_TRUE(remote.ws.resumed);
  // The second probe went out only after the line had stayed quiet for two
  // of Glimbrel's waits.
  EXPECT_GE(remote.clock.NowMicros() - start,
            6'200'000 + 2 * ReplyWaitMicros(remote.ws, kMaxBlock + 2));
}

TEST(Connect, SetsTheLinkUpWhenNoSessionAnswers) {
  ScriptedRemote remote;
  remote.ws.settings = {'B', 0, 3, 0};
  remote.On({LinkCheckByte}).On({LinkCheckByte});  // Glimbrel waits for parameters
  remote.On({'B'}, {'!'}).On({0}, {'!'}).On({3}, {'!'}).On({0}, {'!'});
  SpeedTry(remote, true, true, true);
  ASSERT_TRUE(Connect(remote.ws).ok());
  remote.ExpectFinished();
  EXPECT_FALSE(remote.ws.resumed);
  EXPECT_EQ(remote.ws.agreed_index, 0);
}

// Glimbrel still in its parameter exchange answers probes as parameter
// bytes: that is never taken for a running session, and the set-up goes
// straight on with the exchange.
TEST(Connect, ProbesTakenByTheParameterExchangeAreNoRunningSession) {
  struct Case {
    const char* name;
    std::vector<Bytes> answers;  // to the probes, in order
  };
  const Case cases[] = {
      {"refused as a method byte", {{FailByte}}},
      {"taken for the speed byte, the next refused", {{DoneByte}, {FailByte}}},
      {"taken for the timeout and the retries, the next lost", {{DoneByte}, {DoneByte}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRemote remote;
    remote.ws.settings = {'B', 0, 3, 0};
    for (const Bytes& answer : c.answers) remote.On({LinkCheckByte}, answer);
    remote.On({'B'}, {'!'}).On({0}, {'!'}).On({3}, {'!'}).On({0}, {'!'});
    SpeedTry(remote, true, true, true);
    ASSERT_TRUE(Connect(remote.ws).ok());
    remote.ExpectFinished();
    EXPECT_FALSE(remote.ws.resumed);
    EXPECT_EQ(remote.ws.agreed_index, 0);
  }
}

TEST(Connect, FindsASessionSetUpByAnEarlierRun) {
  ScriptedRemote remote;
  remote.ws.settings = {'H', 9, 3, 0};
  // Glimbrel sits in its command loop at 38400: the first probes at 115200,
  // the method bytes at 300 baud and the probes at higher speeds go
  // unanswered.
  remote.On({LinkCheckByte}).On({LinkCheckByte});
  for (int i = 0; i < 4; ++i) remote.On({'H'});
  remote.On({LinkCheckByte}).On({LinkCheckByte});
  for (int i = 0; i < 3; ++i) remote.On({LinkCheckByte}, {DoneByte});
  ASSERT_TRUE(Connect(remote.ws).ok());
  remote.ExpectFinished();
  EXPECT_TRUE(remote.ws.resumed);
  EXPECT_EQ(remote.ws.agreed_index, 7);
  EXPECT_EQ(remote.ws.baud, 38400u);
}

// An earlier run may have set Glimbrel up faster than this run's start
// speed: it is found there too, after the slower speeds.
TEST(Connect, FindsASessionServingFasterThanTheStartSpeed) {
  ScriptedRemote remote;
  remote.ws.settings = {'H', 5, 3, 0};
  remote.On({LinkCheckByte}).On({LinkCheckByte});  // at 9600
  for (int i = 0; i < 4; ++i) remote.On({'H'});    // no parameter exchange
  for (int i = 0; i < 9; ++i) remote.On({LinkCheckByte});  // 9600 to 300, 19200 to 57600
  for (int i = 0; i < 3; ++i) remote.On({LinkCheckByte}, {DoneByte});
  ASSERT_TRUE(Connect(remote.ws).ok());
  remote.ExpectFinished();
  EXPECT_TRUE(remote.ws.resumed);
  EXPECT_EQ(remote.ws.agreed_index, 9);
  EXPECT_EQ(remote.ws.baud, 115200u);
  const std::vector<uint32_t> probed(remote.line.bauds.begin() + 2, remote.line.bauds.end());
  EXPECT_EQ(probed, (std::vector<uint32_t>{9600, 4800, 2400, 1200, 600, 300, 19200, 38400,
                                           57600, 115200}));
}

TEST(BeginCommand, ProbesUntilAnsweredThenSendsThePacket) {
  struct Case {
    const char* name;
    Bytes text;
  };
  const Case cases[] = {{"key alone travels raw", B("2")},
                        {"two bytes already go as a block", B("6A")},
                        {"a longer command", B("4NOTES.TXT")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRemote remote;
    remote.On({LinkCheckByte});  // dropped while Glimbrel flushed
    remote.Command(c.text);
    EXPECT_TRUE(BeginCommand(remote.ws, c.text).ok());
    remote.ExpectFinished();
  }
}

TEST(BeginCommand, WaitsAfterAFailedCommandAndDropsStrayBytes) {
  ScriptedRemote remote;
  remote.ws.after_failure = true;
  remote.line.Arrive({0x13, 0x37});  // left over from the failed exchange
  int64_t start = remote.clock.NowMicros();
  remote.Command(B("2"));
  EXPECT_TRUE(BeginCommand(remote.ws, B("2")).ok());
  remote.ExpectFinished();
  EXPECT_GE(remote.clock.NowMicros() - start, ShortWaitMicros(remote.ws));
  EXPECT_FALSE(remote.ws.after_failure);
}

TEST(BeginCommand, UnansweredProbesMeanNotResponding) {
  ScriptedRemote remote;
  for (int i = 0; i < 8; ++i) remote.On({LinkCheckByte});
  WsResult r = BeginCommand(remote.ws, B("2"));
  EXPECT_EQ(r.message, "remote not responding");
  EXPECT_TRUE(remote.ws.after_failure);
  remote.ExpectFinished();
}

TEST(RefusalMessage, EveryRefusalByteHasItsMessage) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0xA0, "remote: file exists and is protected"},
      {0xA4, "remote: no such file"},
      {0xA5, "remote: cannot create file"},
      {0xAE, "remote: cannot enter directory"},
      {0xAF, "remote: cannot make directory"},
      {0xB0, "remote: cannot remove directory"},
      {0xB1, "remote: cannot delete file"},
  };
  for (const auto& [byte, text] : cases) {
    EXPECT_TRUE(IsRefusalByte(byte));
    EXPECT_EQ(RefusalMessage(byte), text);
    EXPECT_EQ(UnexpectedByte(byte, "x").code, WsCode::kRefused);
  }
  EXPECT_EQ(UnexpectedByte('Q', "x").code, WsCode::kOutOfStep);
}

}  // namespace
