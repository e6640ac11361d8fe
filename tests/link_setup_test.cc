// The link set-up of build/glimbrel over the virtual cable, with the
// workstation peer on the other end: the parameter exchange, the speed
// negotiation settling on the cable's highest clean speed, a negotiation that
// fails and starts over at 300 baud, and the command packets that open every
// command, in verbose mode and with the idle display running.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "wire/protocol.h"
#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"
#include "tests/support/screen_text.h"
#include "workstation/peer.h"
#include "workstation/remote_commands.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 60000;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sends |byte| and expects |answer| within the reply wait.
bool Answered(Workstation& ws, uint8_t byte, uint8_t answer) {
  return SendAndExpect(ws, byte, answer, "in the test").ok();
}

// The workstation's test pattern: byte k is k.
std::vector<uint8_t> WorkstationPattern() {
  std::vector<uint8_t> p(kPatternLength);
  for (int k = 0; k < kPatternLength; ++k) p[static_cast<size_t>(k)] = static_cast<uint8_t>(k);
  return p;
}

class LinkSetUp : public testing::Test {
 protected:
  void Start(const std::vector<std::string>& cable_args, bool verbose) {
    LinkOptions options;
    options.cable_args = cable_args;
    options.verbose = verbose;
    // The log as plain lines; the idle display wants a terminal.
    options.on_pty = !verbose;
    // Short waits keep the failing tries and the time-outs quick.
    options.settings.timeout_seconds = 1;
    options.settings.retries = 2;
    std::string error;
    ASSERT_TRUE(link_.Start(options, &error)) << error;
    ASSERT_TRUE(link_.dir().WriteFile("drive/NOTES.TXT", "notes\n"));
  }
  Process& glimbrel() { return link_.glimbrel(); }
  Workstation& ws() { return link_.ws(); }

  // Waits for |text| in Glimbrel's log after the output offset |from|.
  bool Logged(const std::string& text, size_t from) {
    const bool seen = WaitForShown(glimbrel(), text, kLimitMs, from);
    EXPECT_TRUE(seen) << "no \"" << text << "\" in:\n" << ShownSince(glimbrel(), from);
    return seen;
  }

  // The listing of C:\ works and shows NOTES.TXT.
  void ExpectListing() {
    std::vector<std::string> lines;
    const WsResult r = ListRemoteDirectory(ws(), &lines);
    ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(glimbrel());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("NOTES.TXT"), std::string::npos) << lines[0];
  }

  Link link_;
};

TEST_F(LinkSetUp, VerboseSetUpSettlesOnTheHighestCleanSpeed) {
  Start({"--max-clean=38400"}, true);
  const WsResult r = link_.Connect();
  ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(glimbrel());
  EXPECT_EQ(ws().agreed_index, 7);
  EXPECT_EQ(ws().baud, 38400u);
  ASSERT_TRUE(Logged("SetSerial(): Speed Set At 7\n", 0));
  std::string log = ShownSince(glimbrel());
  log.erase(log.find("SetSerial(): Speed Set At 7"));
  // Every speed from the start down to the clean one was tried, in order,
  // after a parameter exchange that went through.
  const size_t params = log.rfind("main(): Getting Communication Parameters... Done\n");
  ASSERT_NE(params, std::string::npos) << log;
  size_t at = params;
  for (int speed : {9, 8, 7}) {
    const std::string trying = "SetSerial(): Trying Speed No. " + std::to_string(speed) + "\n";
    const size_t next = log.find(trying, at);
    ASSERT_NE(next, std::string::npos) << trying << " missing or out of order in:\n" << log;
    at = next;
  }
  EXPECT_EQ(log.find("Trying Speed No. 6"), std::string::npos) << log;
  EXPECT_EQ(log.find("Speed Set At 9"), std::string::npos) << log;
  EXPECT_EQ(log.find("Speed Set At 8"), std::string::npos) << log;
  const size_t mark = glimbrel().OutputSize();
  ExpectListing();
  Logged("main(): Command Received: DIR...\nmain(): Done\n", mark);
}

// Command packets of every size whose key names no command, and the key 0.
TEST_F(LinkSetUp, CommandPacketsWithUnknownKeysAreLoggedAndTheLoopGoesOn) {
  Start({"--max-clean=38400"}, true);
  WsResult r = link_.Connect();
  ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(glimbrel());
  struct Packet {
    const char* name;
    std::vector<uint8_t> text;
    const char* log;
  };
  std::vector<uint8_t> full(255, 'x');
  full[0] = 'Z';
  const Packet packets[] = {
      {"one raw byte", {'9'}, "Unknown Command...\n"},
      {"a letter key", {'A'}, "Unknown Command...\n"},
      {"two bytes in a block", {'9', 'X'}, "Unknown Command...\n"},
      {"the key 0", {0x00}, "Error In Command...\n"},
      {"255 bytes", full, "Unknown Command...\n"},
  };
  for (const Packet& packet : packets) {
    SCOPED_TRACE(packet.name);
    const size_t mark = glimbrel().OutputSize();
    r = BeginCommand(ws(), packet.text);
    ASSERT_TRUE(r.ok()) << r.message;
    ws().after_failure = true;  // Glimbrel flushes its port after it
    Logged(std::string("main(): Command Received: ") + packet.log + "main(): Failed\n", mark);
  }
  ExpectListing();
}

// The handshake byte by byte: probes, stray bytes, an empty packet, a length
// that never comes and a text that never passes its checksum.
TEST_F(LinkSetUp, TheHandshakeAnswersProbesIgnoresStrayBytesAndSurvivesBadPackets) {
  Start({}, true);
  WsResult r = link_.Connect();
  ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(glimbrel());
  ASSERT_EQ(ws().agreed_index, 9);
  DrainUntilQuiet(ws(), ShortWaitMicros(ws()), 4 * ShortWaitMicros(ws()));

  // Three probes, each answered by exactly one '!'.
  size_t mark = glimbrel().OutputSize();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Answered(ws(), LinkCheckByte, DoneByte)) << "probe " << i;
  EXPECT_EQ(DrainFor(ws(), ShortWaitMicros(ws())), 0u) << "a probe drew more than one answer";
  // A stray '!', a noise byte and a command key before '?' draw nothing.
  for (uint8_t stray : {DoneByte, uint8_t{0x7E}, kKeyDir}) WriteByte(ws(), stray);
  EXPECT_EQ(DrainFor(ws(), 3 * ShortWaitMicros(ws())), 0u) << "a stray byte was answered";
  // The empty packet: both bytes answered, then the stale key is not trusted.
  ASSERT_TRUE(Answered(ws(), ReadyByte, DoneByte));
  ASSERT_TRUE(Answered(ws(), 0, DoneByte));
  ASSERT_TRUE(Logged("main(): Command Received: Error In Command...\nmain(): Failed\n", mark));
  const std::string log = ShownSince(glimbrel(), mark);
  EXPECT_EQ(Count(log, "EstablishConnection(): Link Availability Checked\n"), 3u) << log;
  EXPECT_EQ(Count(log, "EstablishConnection(): Synchronization Lost\n"), 3u) << log;

  // No length byte: the time limit passes, and the key 13 names no command.
  mark = glimbrel().OutputSize();
  ASSERT_TRUE(Answered(ws(), ReadyByte, DoneByte));
  Logged("ReceivePacket(): Workstation Not Responding\n", mark);
  Logged("main(): Command Received: Unknown Command...\nmain(): Failed\n", mark);

  // A command text whose checksum is wrong on every attempt.
  mark = glimbrel().OutputSize();
  ASSERT_TRUE(Answered(ws(), ReadyByte, DoneByte));
  ASSERT_TRUE(Answered(ws(), 4, DoneByte));
  const uint8_t bad_frame[] = {'2', 'A', 'B', 'C', 0x00, 0x00};
  for (int attempt = 0; attempt < ws().settings.retries + 1; ++attempt) {
    WriteBytes(ws(), bad_frame, sizeof bad_frame);
    ASSERT_TRUE(ExpectByte(ws(), NakByte, "after a bad frame", ReplyWaitMicros(ws())).ok())
        << "attempt " << attempt;
  }
  Logged("main(): Command Received: Error In Command...\nmain(): Failed\n", mark);

  // After all that the next command is served.
  ws().after_failure = true;
  mark = glimbrel().OutputSize();
  ExpectListing();
  Logged("main(): Command Received: DIR...\nmain(): Done\n", mark);
}

// The negotiation fails in two ways; each time Glimbrel reports the status,
// starts its set-up again with the parameter exchange at 300 baud, and a
// second negotiation succeeds.
struct FailedTry {
  const char* name;
  int start_index;
  int status;
};

void PrintTo(const FailedTry& c, std::ostream* os) { *os << c.name; }

class FailedNegotiation : public LinkSetUp, public testing::WithParamInterface<FailedTry> {};

TEST_P(FailedNegotiation, StartsTheSetUpOverAt300BaudAndThenSucceeds) {
  const FailedTry& c = GetParam();
  Start({}, true);
  ws().settings.speed_index = c.start_index;
  WsResult r = ExchangeParameters(ws(), SystemClock().NowMicros() + 60'000'000);
  ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(glimbrel());
  ASSERT_TRUE(Logged("main(): Getting Communication Parameters... Done\n", 0));
  const size_t mark = glimbrel().OutputSize();

  SetLineSpeed(ws(), c.start_index == 0 ? 300 : 115200);
  DrainFor(ws(), ShortWaitMicros(ws()));
  r = SendOpeningByte(ws(), ReadyByte, DoneByte, 4);
  ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(glimbrel());
  std::vector<uint8_t> pattern = WorkstationPattern();
  if (c.status == 18) {
    // The only try, at 300 baud: a pattern wrong in its last byte only.
    pattern[254] = 0;
    ASSERT_EQ(SendBlockToRemote(ws(), pattern.data(), pattern.size()).outcome, SendOutcome::kAcked);
    ASSERT_TRUE(ExpectByte(ws(), FailByte, "verdict on the pattern", ReplyWaitMicros(ws())).ok());
    ASSERT_TRUE(Answered(ws(), ReadyByte, DoneByte)) << "no closing '!' after the failed try";
  } else {
    // Glimbrel accepts the pattern and sends its own; its verdict never comes.
    ASSERT_EQ(SendBlockToRemote(ws(), pattern.data(), pattern.size()).outcome, SendOutcome::kAcked);
    ASSERT_TRUE(ExpectByte(ws(), DoneByte, "verdict on the pattern", ReplyWaitMicros(ws())).ok());
    WriteByte(ws(), ReadyByte);
    uint8_t theirs[kPatternLength];
    r = ReceiveBlockFromRemote(ws(), theirs, kPatternLength);
    ASSERT_TRUE(r.ok()) << r.message;
    for (int k = 0; k < kPatternLength; ++k) ASSERT_EQ(theirs[k], 254 - k) << "byte " << k;
  }
  const std::string error_line = "main(): Error = " + std::to_string(c.status) + "\n";
  ASSERT_TRUE(Logged(error_line, mark));
  if (c.status == 17) {
    // No closing '!' after a verdict that never came: the line stays quiet.
    EXPECT_EQ(DrainFor(ws(), 2'000'000), 0u);
  }
  EXPECT_EQ(ShownSince(glimbrel(), mark).find("Speed Set At"), std::string::npos);

  // The workstation starts over too, and the second set-up goes through.
  ws().settings.speed_index = 9;
  r = link_.Connect();
  ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(glimbrel(), mark);
  EXPECT_EQ(ws().agreed_index, 9);
  ASSERT_TRUE(Logged("SetSerial(): Speed Set At 9\n", mark));
  const std::string after = ShownSince(glimbrel(), mark);
  const size_t again =
      after.find("main(): Getting Communication Parameters... Done\n", after.find(error_line));
  ASSERT_NE(again, std::string::npos) << after;
  EXPECT_NE(after.find("SetSerial(): Speed Set At 9\n", again), std::string::npos) << after;
  ExpectListing();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FailedNegotiation,
    testing::Values(FailedTry{"LastSpeedFailsGives18", 0, 18},
                    FailedTry{"VerdictNeverComesGives17", 9, 17}),
    [](const testing::TestParamInfo<FailedTry>& param_info) {
      return std::string(param_info.param.name);
    });

// Without -v: the idle display runs on Glimbrel's terminal while it waits,
// the same set-up and commands work, and no log line is ever written.
TEST_F(LinkSetUp, NonVerboseSetUpAndCommandsWithTheIdleDisplayRunning) {
  Start({"--max-clean=38400"}, false);
  const size_t drawn = glimbrel().WaitForOutput("IBM IBM IBM", kLimitMs);
  ASSERT_NE(drawn, std::string::npos) << ShownSince(glimbrel());
  WsResult r = link_.Connect();
  ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(glimbrel());
  EXPECT_EQ(ws().agreed_index, 7);

  r = BeginCommand(ws(), {'9'});
  ASSERT_TRUE(r.ok()) << r.message;
  ws().after_failure = true;
  ExpectListing();
  // Between commands the spinner goes on turning.
  for (const char* spinner : {"|", "/", "-"}) {
    const size_t mark = glimbrel().OutputSize();
    EXPECT_NE(glimbrel().WaitForOutput(spinner, kLimitMs, mark), std::string::npos)
        << "the idle display stopped";
  }
  ExpectListing();
  const std::string shown = ShownSince(glimbrel());
  for (const char* log : {"main(): ", "SetSerial(): ", "EstablishConnection(): ", "ReceivePacket(): ",
                          "Unknown Command", "DIR..."}) {
    EXPECT_EQ(shown.find(log), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace e2e
