#include "workstation/peer.h"

#include <algorithm>
#include <cstdio>

#include "wire/protocol.h"
#include "wire/wire_format.h"

namespace {

// A byte that no step of the parameter exchange accepts: as a method byte it
// draws '1', as any later byte '!' and a refusal. Either way Glimbrel starts
// its exchange over, so it puts a half-done exchange back to the beginning.
constexpr uint8_t kResetByte = 0xFF;
// How often an opening byte is sent before the other side counts as silent.
constexpr int kOpeningSends = 4;
constexpr int kProbeSends = 8;

void Trace(Workstation& ws, const std::string& text) {
  if (ws.trace) ws.trace(text);
}

std::string Hex(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

}  // namespace

WsResult WsOk() { return {}; }

WsResult WsFail(WsCode code, std::string message) {
  return {code, std::move(message)};
}

bool IsRefusalByte(uint8_t byte) {
  switch (byte) {
    case kRefuseFileProtected:
    case kRefuseFileNotFound:
    case kRefuseCannotCreate:
    case kRefuseCannotEnterDir:
    case kRefuseCannotMakeDir:
    case kRefuseCannotRemoveDir:
    case kRefuseCannotDelete:
      return true;
    default:
      return false;
  }
}

std::string RefusalMessage(uint8_t byte) {
  switch (byte) {
    case kRefuseFileProtected: return "remote: file exists and is protected";
    case kRefuseFileNotFound: return "remote: no such file";
    case kRefuseCannotCreate: return "remote: cannot create file";
    case kRefuseCannotEnterDir: return "remote: cannot enter directory";
    case kRefuseCannotMakeDir: return "remote: cannot make directory";
    case kRefuseCannotRemoveDir: return "remote: cannot remove directory";
    case kRefuseCannotDelete: return "remote: cannot delete file";
    default: return "remote: refused (byte " + Hex(byte) + ")";
  }
}

WsResult UnexpectedByte(uint8_t byte, const char* where) {
  if (IsRefusalByte(byte)) {
    WsResult r = WsFail(WsCode::kRefused, RefusalMessage(byte));
    r.refusal = byte;
    return r;
  }
  return WsFail(WsCode::kOutOfStep, std::string("remote out of step: byte ") +
                                        Hex(byte) + " " + where);
}

WsResult NotResponding() {
  return WsFail(WsCode::kNotResponding, "remote not responding");
}

int64_t CharMicros(const Workstation& ws) {
  uint32_t baud = ws.baud ? ws.baud : 300;
  return (10'000'000 + baud - 1) / baud;
}

int64_t ShortWaitMicros(const Workstation& ws) {
  return 200'000 + 8 * CharMicros(ws);
}

int64_t ReplyWaitMicros(const Workstation& ws, size_t chars) {
  int64_t seconds = std::max(ws.settings.timeout_seconds, 1);
  return seconds * 1'000'000 + 500'000 +
         static_cast<int64_t>(chars + 1) * CharMicros(ws);
}

bool SetLineSpeed(Workstation& ws, uint32_t baud) {
  ws.baud = baud;
  return ws.line->SetBaud(baud);
}

void WriteBytes(Workstation& ws, const uint8_t* data, size_t n) {
  if (n > 0) ws.line->Write(data, n);
}

void WriteByte(Workstation& ws, uint8_t byte) { WriteBytes(ws, &byte, 1); }

bool ReadByteWithin(Workstation& ws, uint8_t* byte, int64_t timeout_us) {
  int64_t deadline = ws.clock->NowMicros() + timeout_us;
  if (ws.keep_waiting && !ws.stopped && !ws.keep_waiting()) ws.stopped = true;
  for (;;) {
    if (ws.stopped) return false;
    if (ws.line->ReadWaitingByte(byte)) return true;
    int64_t left = deadline - ws.clock->NowMicros();
    if (left <= 0) return false;
    if (ws.keep_waiting) {
      if (!ws.keep_waiting()) {
        ws.stopped = true;
        return false;
      }
      left = std::min(left, kWaitHookMicros);
    }
    LineWaitResult r = ws.line->WaitReadable(left);
    if (r == LineWaitResult::kGone) {
      ws.gone = true;
      return false;
    }
  }
}

bool ReadBytesWithin(Workstation& ws, uint8_t* data, size_t n,
                     int64_t timeout_us) {
  int64_t deadline = ws.clock->NowMicros() + timeout_us;
  for (size_t i = 0; i < n; ++i) {
    int64_t left = std::max<int64_t>(deadline - ws.clock->NowMicros(), 0);
    if (!ReadByteWithin(ws, &data[i], left)) return false;
  }
  return true;
}

size_t DrainFor(Workstation& ws, int64_t us) {
  int64_t deadline = ws.clock->NowMicros() + us;
  size_t dropped = 0;
  uint8_t b;
  for (;;) {
    int64_t left = deadline - ws.clock->NowMicros();
    if (left <= 0) break;
    if (ReadByteWithin(ws, &b, left)) {
      ++dropped;
    } else if (Halted(ws)) {
      break;
    }
  }
  return dropped;
}

size_t DrainUntilQuiet(Workstation& ws, int64_t quiet_us, int64_t max_us) {
  int64_t deadline = ws.clock->NowMicros() + max_us;
  size_t dropped = 0;
  uint8_t b;
  for (;;) {
    int64_t left = deadline - ws.clock->NowMicros();
    if (left <= 0) break;
    if (!ReadByteWithin(ws, &b, std::min(quiet_us, left))) break;
    ++dropped;
  }
  return dropped;
}

int BlockAttempts(const Workstation& ws) {
  return ws.settings.retries < 0 ? 1 : ws.settings.retries + 1;
}

BlockSendResult SendBlockToRemote(Workstation& ws, const uint8_t* data,
                                  size_t n) {
  std::vector<uint8_t> frame = BlockFrame(data, n);
  if (n <= 1) {
    WriteBytes(ws, frame.data(), frame.size());
    return {};
  }
  int attempts = BlockAttempts(ws);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) ++ws.retried_blocks;
    WriteBytes(ws, frame.data(), frame.size());
    uint8_t answer;
    if (!ReadByteWithin(ws, &answer, ReplyWaitMicros(ws, frame.size()))) {
      return {SendOutcome::kNoAnswer, 0};
    }
    if (answer == AckByte) {
      WriteByte(ws, AckByte);
      return {};
    }
    if (answer != NakByte) return {SendOutcome::kOddAnswer, answer};
  }
  return {SendOutcome::kRefused, 0};
}

WsResult BlockSendToResult(const BlockSendResult& r) {
  switch (r.outcome) {
    case SendOutcome::kAcked: return WsOk();
    case SendOutcome::kRefused:
      return WsFail(WsCode::kBadBlock,
                    "remote refused a block on every attempt (line noise?)");
    case SendOutcome::kNoAnswer: return NotResponding();
    case SendOutcome::kOddAnswer:
      return UnexpectedByte(r.answer, "in answer to a block");
  }
  return NotResponding();
}

WsResult ReceiveBlockFromRemote(Workstation& ws, uint8_t* data, size_t n,
                                const uint8_t* first) {
  if (n == 0) return WsOk();
  if (n == 1) {
    if (first) {
      data[0] = *first;
      return WsOk();
    }
    return ReadByteWithin(ws, data, ReplyWaitMicros(ws)) ? WsOk()
                                                         : NotResponding();
  }
  std::vector<uint8_t> frame(n + 2);
  int attempts = BlockAttempts(ws);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    size_t have = 0;
    if (attempt == 0 && first) {
      frame[0] = *first;
      have = 1;
    }
    if (!ReadBytesWithin(ws, frame.data() + have, frame.size() - have,
                         ReplyWaitMicros(ws, frame.size()))) {
      return NotResponding();
    }
    if (HasBlockTrailer(frame.data(), n)) {
      std::copy(frame.begin(), frame.begin() + static_cast<long>(n), data);
      WriteByte(ws, AckByte);
      uint8_t echo;
      // The echo's value carries nothing; only that it came.
      if (!ReadByteWithin(ws, &echo, ReplyWaitMicros(ws))) return NotResponding();
      return WsOk();
    }
    WriteByte(ws, NakByte);
    ++ws.retried_blocks;
  }
  return WsFail(WsCode::kBadBlock,
                "a block from the remote failed its checksum on every attempt");
}

WsResult SendOpeningByte(Workstation& ws, uint8_t opening, uint8_t answer,
                         int sends, uint8_t* got) {
  for (int i = 0; i < sends; ++i) {
    WriteByte(ws, opening);
    uint8_t b;
    if (ReadByteWithin(ws, &b, ShortWaitMicros(ws))) {
      if (got) *got = b;
      if (b == answer) return WsOk();
      return UnexpectedByte(b, "in answer to an opening byte");
    }
    if (Halted(ws)) break;
  }
  return NotResponding();
}

WsResult ExpectByte(Workstation& ws, uint8_t answer, const char* where,
                    int64_t timeout_us) {
  uint8_t b;
  if (!ReadByteWithin(ws, &b, timeout_us)) return NotResponding();
  if (b != answer) return UnexpectedByte(b, where);
  return WsOk();
}

WsResult SendAndExpect(Workstation& ws, uint8_t byte, uint8_t answer,
                       const char* where) {
  WriteByte(ws, byte);
  return ExpectByte(ws, answer, where, ReplyWaitMicros(ws));
}

namespace {

// Puts Glimbrel's parameter exchange back to its first step, whatever step
// it waits at, and lets its flushes pass.
void ResetParameterExchange(Workstation& ws) {
  DrainUntilQuiet(ws, ShortWaitMicros(ws), 4 * ShortWaitMicros(ws));
  WriteByte(ws, kResetByte);
  DrainUntilQuiet(ws, ShortWaitMicros(ws), 4 * ShortWaitMicros(ws));
}

}  // namespace

WsResult ExchangeParameters(Workstation& ws, int64_t deadline_us) {
  const PeerSettings& s = ws.settings;
  const uint8_t values[3] = {static_cast<uint8_t>(s.speed_index),
                             static_cast<uint8_t>(s.timeout_seconds),
                             static_cast<uint8_t>(s.retries)};
  const char* names[3] = {"for the speed index", "for the timeout",
                          "for the retries"};
  WsResult last = NotResponding();
  while (ws.clock->NowMicros() < deadline_us && !Halted(ws)) {
    SetLineSpeed(ws, BaudRate[0]);
    Trace(ws, "sending method " + std::string(1, static_cast<char>(s.method)));
    uint8_t got = 0;
    WsResult r = SendOpeningByte(ws, s.method, DoneByte, kOpeningSends, &got);
    if (!r.ok()) {
      if (r.code == WsCode::kNotResponding) return r;
      last = r;
      // '1' means Glimbrel has started over already; anything else may have
      // left it in the middle of its exchange.
      if (got == FailByte) {
        DrainUntilQuiet(ws, ShortWaitMicros(ws), 4 * ShortWaitMicros(ws));
      } else {
        ResetParameterExchange(ws);
      }
      continue;
    }
    // A second answer means two method bytes got through: out of step.
    if (DrainUntilQuiet(ws, ShortWaitMicros(ws) / 2, ShortWaitMicros(ws)) > 0) {
      Trace(ws, "parameter exchange out of step, starting over");
      ResetParameterExchange(ws);
      continue;
    }
    bool in_step = true;
    for (int i = 0; i < 3 && in_step; ++i) {
      WriteByte(ws, values[i]);
      r = ExpectByte(ws, DoneByte, names[i], 2 * ShortWaitMicros(ws));
      if (!r.ok()) {
        last = r;
        in_step = false;
      }
    }
    if (in_step) {
      Trace(ws, "parameters accepted");
      return WsOk();
    }
    Trace(ws, "parameter exchange out of step, starting over");
    ResetParameterExchange(ws);
  }
  return last;
}

WsResult NegotiateSpeed(Workstation& ws) {
  uint8_t pattern[kPatternLength];
  for (int k = 0; k < kPatternLength; ++k) pattern[k] = static_cast<uint8_t>(k);
  for (int s = ws.settings.speed_index; s >= 0; --s) {
    SetLineSpeed(ws, BaudRate[s]);
    Trace(ws, "trying " + std::to_string(BaudRate[s]) + " baud");
    // Glimbrel changes speed once its closing '!' has left: give it a moment.
    DrainFor(ws, ShortWaitMicros(ws) / 2);
    WsResult r = SendOpeningByte(ws, ReadyByte, DoneByte, kOpeningSends);
    if (!r.ok()) return WsFail(WsCode::kOutOfStep, "speed negotiation: " + r.message);
    BlockSendResult sent = SendBlockToRemote(ws, pattern, kPatternLength);
    uint8_t verdict;
    if (sent.outcome == SendOutcome::kOddAnswer && sent.answer == FailByte) {
      // Glimbrel gave up on the frame and sent its verdict at once.
      verdict = sent.answer;
    } else if (!ReadByteWithin(ws, &verdict, ReplyWaitMicros(ws, 2))) {
      return WsFail(WsCode::kOutOfStep, "speed negotiation: no verdict");
    }
    if (verdict != DoneByte && verdict != FailByte) {
      return WsFail(WsCode::kOutOfStep, "speed negotiation: odd verdict");
    }
    WriteByte(ws, ReadyByte);
    bool agreed = false;
    if (verdict == DoneByte) {
      uint8_t theirs[kPatternLength];
      r = ReceiveBlockFromRemote(ws, theirs, kPatternLength);
      if (r.code == WsCode::kNotResponding || r.code == WsCode::kOutOfStep) {
        return WsFail(WsCode::kOutOfStep, "speed negotiation: " + r.message);
      }
      bool match = r.ok();
      for (int k = 0; match && k < kPatternLength; ++k) {
        match = theirs[k] == static_cast<uint8_t>(kPatternLength - 1 - k);
      }
      WriteByte(ws, match ? DoneByte : FailByte);
      agreed = match;
    }
    // Glimbrel closes every try with one byte. At a speed that damages bytes
    // it may come damaged; it still says the try is over on both sides.
    uint8_t closing;
    if (!ReadByteWithin(ws, &closing, ReplyWaitMicros(ws))) {
      return WsFail(WsCode::kOutOfStep, "speed negotiation: no byte closing a speed try");
    }
    if (closing != DoneByte) Trace(ws, "the byte closing the try came damaged");
    if (agreed) {
      ws.agreed_index = s;
      Trace(ws, "agreed on " + std::to_string(BaudRate[s]) + " baud");
      return WsOk();
    }
  }
  return WsFail(WsCode::kNotResponding,
                "no line speed carried the test patterns");
}

namespace {

// Glimbrel is still in an exchange that was left half done (a transfer cut
// off, a block it resends) and takes every byte sent now as part of it.
// Silence lets its waits run out: at most two follow each other (a block's
// answer, then the next request) before it is back waiting for a command.
void WaitOutRemoteExchange(Workstation& ws, int64_t max_us = 120'000'000) {
  ws.waiting_out = true;
  DrainUntilQuiet(ws, 2 * ReplyWaitMicros(ws, kMaxBlock + 2), max_us);
  ws.waiting_out = false;
}

// Bytes left on the line (a workstation that spoke before Glimbrel was
// ready, a transfer killed half way) are read and dropped before anything
// is sent, so that no answer is taken from them.
void DrainStaleBytes(Workstation& ws) {
  uint8_t stray;
  while (ws.line->ReadWaitingByte(&stray)) {
  }
  DrainUntilQuiet(ws, ShortWaitMicros(ws) / 4, ShortWaitMicros(ws));
}

enum class ProbeAnswer { kSilence, kDone, kFail, kOther };

ProbeAnswer Probe(Workstation& ws) {
  WriteByte(ws, LinkCheckByte);
  uint8_t b;
  if (!ReadByteWithin(ws, &b, ShortWaitMicros(ws))) return ProbeAnswer::kSilence;
  if (b == DoneByte) return ProbeAnswer::kDone;
  if (b == FailByte) return ProbeAnswer::kFail;
  return ProbeAnswer::kOther;
}

// A probe at speed index |s| was answered: Glimbrel serves commands there.
void TakeRunningSession(Workstation& ws, int s) {
  // Answers to earlier probes that crossed speeds may still trickle in.
  DrainUntilQuiet(ws, ShortWaitMicros(ws) / 2, 2 * ShortWaitMicros(ws));
  ws.agreed_index = s;
  ws.resumed = true;
  Trace(ws, "found a running session at " + std::to_string(BaudRate[s]) + " baud");
}

// Glimbrel's parameter exchange takes a probe for a speed, timeout or
// retries byte and answers '!' to at most two in a row before it refuses one
// or waits for a test pattern; only the command loop answers three.
constexpr int kProbesToConfirm = 3;

// After a probe at speed index |s| drew '!': whether the command loop
// answered it.
bool ConfirmServing(Workstation& ws, int s) {
  for (int i = 1; i < kProbesToConfirm; ++i) {
    if (Probe(ws) != ProbeAnswer::kDone) return false;
  }
  TakeRunningSession(ws, s);
  return true;
}

}  // namespace

bool FindRunningSession(Workstation& ws) {
  // From the start speed down, where a Glimbrel set up with these settings
  // serves, then the faster ones: an earlier run may have asked for more.
  const int start = std::clamp(ws.settings.speed_index, 0, kSpeedCount - 1);
  for (int k = 0; k < kSpeedCount && !Halted(ws); ++k) {
    const int s = k <= start ? start - k : k;
    SetLineSpeed(ws, BaudRate[s]);
    DrainFor(ws, ShortWaitMicros(ws) / 4);
    if (Probe(ws) == ProbeAnswer::kDone && ConfirmServing(ws, s)) return true;
  }
  SetLineSpeed(ws, BaudRate[0]);
  return false;
}

namespace {

// Whether Glimbrel sits in its parameter exchange at 300 baud: a probe there
// draws '1' (refused as a method byte) or '!' (taken for a later byte).
bool InParameterExchange(Workstation& ws) {
  SetLineSpeed(ws, BaudRate[0]);
  DrainStaleBytes(ws);
  ProbeAnswer a = Probe(ws);
  return a == ProbeAnswer::kFail || a == ProbeAnswer::kDone;
}

// A Glimbrel left serving by an earlier run mostly sits at the speed this run
// starts from: a probe or two there find it without disturbing it with
// parameter bytes at the wrong speed. A Glimbrel still in its parameter
// exchange is told apart at once, so that the set-up goes straight on.
bool ProbeAtStartSpeed(Workstation& ws, int64_t deadline_us) {
  // Once a speed was agreed, Glimbrel stays at it for the rest of its run.
  int s = std::clamp(ws.agreed_index >= 0 ? ws.agreed_index : ws.settings.speed_index, 0,
                     kSpeedCount - 1);
  SetLineSpeed(ws, BaudRate[s]);
  DrainStaleBytes(ws);
  int silent = 0;
  for (int probes = 0; probes < 8 && !Halted(ws) && ws.clock->NowMicros() < deadline_us;
       ++probes) {
    switch (Probe(ws)) {
      case ProbeAnswer::kDone:
        // Fewer than three answers: the parameter exchange took the probes.
        return ConfirmServing(ws, s);
      case ProbeAnswer::kFail:
        // The parameter exchange refused the probe as a method byte and
        // waits for the next one.
        return false;
      case ProbeAnswer::kSilence:
        if (++silent < 2) break;
        // Whatever a probe at the wrong speed stirred up is read and dropped.
        DrainUntilQuiet(ws, ShortWaitMicros(ws), 4 * ShortWaitMicros(ws));
        return false;
      case ProbeAnswer::kOther:
        // A garbled answer: Glimbrel at another speed, or busy with an
        // exchange an earlier run left half done.
        if (s != 0 && InParameterExchange(ws)) return false;
        SetLineSpeed(ws, BaudRate[s]);
        Trace(ws, "remote busy with an earlier exchange; waiting for it to give up");
        WaitOutRemoteExchange(ws, deadline_us - ws.clock->NowMicros());
        break;
    }
  }
  DrainUntilQuiet(ws, ShortWaitMicros(ws), 4 * ShortWaitMicros(ws));
  return false;
}

}  // namespace

WsResult Connect(Workstation& ws) {
  int64_t deadline = ws.clock->NowMicros() + ws.connect_timeout_us;
  WsResult last = NotResponding();
  if (ProbeAtStartSpeed(ws, deadline)) return WsOk();
  while (ws.clock->NowMicros() < deadline && !Halted(ws)) {
    WsResult r = ExchangeParameters(ws, deadline);
    if (!r.ok()) {
      last = r;
      if (r.code == WsCode::kNotResponding && FindRunningSession(ws)) {
        return WsOk();
      }
      continue;
    }
    r = NegotiateSpeed(ws);
    if (r.ok()) return r;
    last = r;
    // Glimbrel starts its exchange again at 300 baud after any failure; its
    // own waits run out within the timeout.
    SetLineSpeed(ws, BaudRate[0]);
    DrainUntilQuiet(ws, ReplyWaitMicros(ws), 4 * ReplyWaitMicros(ws));
  }
  if (ws.gone) return WsFail(WsCode::kNotResponding, "serial line has gone away");
  return last;
}

WsResult BeginCommand(Workstation& ws, const std::vector<uint8_t>& text) {
  if (text.empty() || text.size() > kMaxDataBlock) {
    return WsFail(WsCode::kLocal, "command too long");
  }
  if (ws.after_failure) {
    // Glimbrel flushes its port after a failed command; let that pass.
    DrainFor(ws, ShortWaitMicros(ws));
    ws.after_failure = false;
  } else {
    // Stray bytes left from an earlier exchange are dropped by reading them.
    uint8_t stray;
    while (ws.line->ReadWaitingByte(&stray)) {
    }
  }
  int sends = 0;
  WsResult r = NotResponding();
  for (; sends < kProbeSends && !Halted(ws); ++sends) {
    WriteByte(ws, LinkCheckByte);
    uint8_t b;
    if (ReadByteWithin(ws, &b, ShortWaitMicros(ws))) {
      if (b == DoneByte) {
        r = WsOk();
        ++sends;
        break;
      }
      // Not the answer: Glimbrel is still in the exchange that failed.
      WaitOutRemoteExchange(ws);
    }
  }
  if (!r.ok()) return Failed(ws, r);
  // More than one probe may have been answered; take the late answers now.
  if (sends > 1) DrainUntilQuiet(ws, ShortWaitMicros(ws), 2 * ShortWaitMicros(ws));
  r = SendAndExpect(ws, ReadyByte, DoneByte, "opening a command");
  if (r.ok()) {
    r = SendAndExpect(ws, static_cast<uint8_t>(text.size()), DoneByte,
                      "after the command length");
  }
  if (r.ok()) r = BlockSendToResult(SendBlockToRemote(ws, text.data(), text.size()));
  if (!r.ok()) return Failed(ws, r);
  return r;
}

void AbandonExchange(Workstation& ws) {
  DrainUntilQuiet(ws, ReplyWaitMicros(ws), 4 * ReplyWaitMicros(ws));
  ws.after_failure = true;
}

WsResult Failed(Workstation& ws, WsResult r) {
  if (!r.ok()) ws.after_failure = true;
  return r;
}
