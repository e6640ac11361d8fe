#include "link.h"

#include "gws_os.h"

namespace {

// A byte no step of the parameter exchange accepts as a method: it puts a
// half-done exchange back to its first step.
constexpr uint8_t kResetByte = 0xFF;
constexpr int kOpeningSends = 4;
constexpr int kProbeSends = 8;
// Only Glimbrel's command loop answers three 'L' probes in a row with '!':
// its parameter exchange takes at most two for later parameter bytes.
constexpr int kProbesToConfirm = 3;

}  // namespace

uint16_t SumOfBlock(const uint8_t* data, size_t n) {
  uint16_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint16_t>(sum + data[i]);
  return sum;
}

Result Ok() { return {}; }

Result Fail(Code code, const char* what, uint8_t byte) {
  Result r;
  r.code = code;
  r.what = what;
  r.byte = byte;
  return r;
}

bool IsRefusal(uint8_t byte) {
  return byte == kRefuseFileProtected || byte == kRefuseFileNotFound ||
         byte == kRefuseCannotCreate || byte == kRefuseCannotEnterDir ||
         byte == kRefuseCannotMakeDir || byte == kRefuseCannotRemoveDir ||
         byte == kRefuseCannotDelete;
}

const char* RefusalText(uint8_t byte) {
  switch (byte) {
    case kRefuseFileProtected: return "remote file exists and is protected";
    case kRefuseFileNotFound: return "remote object not found";
    case kRefuseCannotCreate: return "remote file cannot be created";
    case kRefuseCannotEnterDir: return "remote directory cannot be entered";
    case kRefuseCannotMakeDir: return "remote directory cannot be made";
    case kRefuseCannotRemoveDir: return "remote directory cannot be removed";
    case kRefuseCannotDelete: return "remote file cannot be deleted";
    default: return "remote refused";
  }
}

namespace {

Result Unexpected(uint8_t byte, const char* where) {
  if (IsRefusal(byte)) return Fail(Code::kRefused, RefusalText(byte), byte);
  return Fail(Code::kOutOfStep, where, byte);
}

Result Silence() {
  if (os::BreakPending()) return Fail(Code::kBroken, "***Break");
  return Fail(Code::kNotResponding, "remote not responding");
}

}  // namespace

int32_t CharMicros(const Link& link) {
  return static_cast<int32_t>((10000000UL + link.baud - 1) / link.baud);
}

// Generous: on an emulated Amiga the clock runs several times faster than
// the host's, so a wait measured here is shorter in the PC's time.
int32_t ShortWaitMicros(const Link& link) { return 400000 + 12 * CharMicros(link); }

int32_t ReplyWaitMicros(const Link& link, size_t chars) {
  int32_t seconds = link.settings.timeout_seconds < 1 ? 1 : link.settings.timeout_seconds;
  return seconds * 1000000 + 500000 + static_cast<int32_t>(chars + 1) * CharMicros(link);
}

void SetSpeed(Link& link, int index) {
  link.baud = BaudRate[index];
  os::SetBaud(link.baud);
}

void SendByte(Link& link, uint8_t byte) {
  (void)link;
  os::Write(&byte, 1);
}

bool ReceiveByte(Link& link, uint8_t* byte, int32_t timeout_us) {
  (void)link;
  if (os::BreakPending()) return false;
  int b = os::ReadByte(timeout_us);
  if (b < 0) return false;
  *byte = static_cast<uint8_t>(b);
  return true;
}

void DrainUntilQuiet(Link& link, int32_t quiet_us, int32_t max_us) {
  uint32_t start = os::NowMicros();
  uint8_t b;
  for (;;) {
    int32_t left = max_us - static_cast<int32_t>(os::NowMicros() - start);
    if (left <= 0) return;
    if (!ReceiveByte(link, &b, quiet_us < left ? quiet_us : left)) return;
  }
}

Result ReadReply(Link& link, uint8_t* byte) {
  if (!ReceiveByte(link, byte, ReplyWaitMicros(link))) return Silence();
  return Ok();
}

Result ExpectByte(Link& link, uint8_t answer, const char* where) {
  uint8_t b;
  Result r = ReadReply(link, &b);
  if (r.ok() && b != answer) r = Unexpected(b, where);
  return r;
}

Result SendAndExpect(Link& link, uint8_t byte, uint8_t answer, const char* where) {
  SendByte(link, byte);
  return ExpectByte(link, answer, where);
}

namespace {

int Attempts(const Link& link) { return link.settings.retries + 1; }

bool ReceiveBytes(Link& link, uint8_t* data, size_t n, int32_t timeout_us) {
  uint32_t start = os::NowMicros();
  for (size_t i = 0; i < n; ++i) {
    int32_t left = timeout_us - static_cast<int32_t>(os::NowMicros() - start);
    if (left < 0) left = 0;
    if (!ReceiveByte(link, &data[i], left)) return false;
  }
  return true;
}

}  // namespace

Result SendBlock(Link& link, const uint8_t* data, size_t n) {
  if (n <= 1) {
    os::Write(data, n);
    return Ok();
  }
  uint8_t frame[kMaxDataBlock + 1 + 2];
  for (size_t i = 0; i < n; ++i) frame[i] = data[i];
  uint16_t sum = SumOfBlock(data, n);
  frame[n] = static_cast<uint8_t>(sum >> 8);
  frame[n + 1] = static_cast<uint8_t>(sum);
  for (int attempt = 0; attempt < Attempts(link); ++attempt) {
    if (attempt > 0) ++link.retried_blocks;
    os::Write(frame, n + 2);
    uint8_t answer;
    if (!ReceiveByte(link, &answer, ReplyWaitMicros(link, n + 2))) return Silence();
    if (answer == AckByte) {
      SendByte(link, AckByte);
      return Ok();
    }
    // A frame sent again after any other answer could not be told from
    // the echo Glimbrel may be waiting for.
    if (answer != NakByte) return Unexpected(answer, "odd answer to a block");
  }
  return Fail(Code::kBadBlock, "remote refused a block on every attempt");
}

Result ReceiveBlock(Link& link, uint8_t* data, size_t n, const uint8_t* first) {
  if (n == 0) return Ok();
  if (n == 1) {
    if (first != nullptr) {
      data[0] = *first;
      return Ok();
    }
    return ReadReply(link, data);
  }
  uint8_t frame[kMaxDataBlock + 1 + 2];
  for (int attempt = 0; attempt < Attempts(link); ++attempt) {
    size_t have = 0;
    if (attempt == 0 && first != nullptr) {
      frame[0] = *first;
      have = 1;
    }
    if (!ReceiveBytes(link, frame + have, n + 2 - have, ReplyWaitMicros(link, n + 2))) {
      return Silence();
    }
    uint16_t sum = SumOfBlock(frame, n);
    if (frame[n] == static_cast<uint8_t>(sum >> 8) && frame[n + 1] == static_cast<uint8_t>(sum)) {
      for (size_t i = 0; i < n; ++i) data[i] = frame[i];
      SendByte(link, AckByte);
      uint8_t echo;  // its value carries nothing, only that it came
      if (!ReceiveByte(link, &echo, ReplyWaitMicros(link))) return Silence();
      return Ok();
    }
    SendByte(link, NakByte);
    ++link.retried_blocks;
  }
  return Fail(Code::kBadBlock, "a block from the remote failed on every attempt");
}

namespace {

// Sends |opening| and waits for |answer|, sending it again when no answer
// comes in the short wait: Glimbrel may have dropped it while flushing.
Result SendOpening(Link& link, uint8_t opening, uint8_t answer, uint8_t* got) {
  for (int i = 0; i < kOpeningSends; ++i) {
    SendByte(link, opening);
    uint8_t b;
    if (ReceiveByte(link, &b, ShortWaitMicros(link))) {
      if (got != nullptr) *got = b;
      return b == answer ? Ok() : Unexpected(b, "odd answer to an opening byte");
    }
    if (os::BreakPending()) break;
  }
  return Silence();
}

void ResetExchange(Link& link) {
  DrainUntilQuiet(link, ShortWaitMicros(link), 4 * ShortWaitMicros(link));
  SendByte(link, kResetByte);
  DrainUntilQuiet(link, ShortWaitMicros(link), 4 * ShortWaitMicros(link));
}

bool TimeLeft(uint32_t start, int seconds) {
  return static_cast<int32_t>(os::NowMicros() - start) < seconds * 1000000 && !os::BreakPending();
}

Result ExchangeParameters(Link& link, uint32_t start, int seconds) {
  const LinkSettings& s = link.settings;
  const uint8_t values[3] = {static_cast<uint8_t>(s.speed_index),
                             static_cast<uint8_t>(s.timeout_seconds),
                             static_cast<uint8_t>(s.retries)};
  Result last = Silence();
  while (TimeLeft(start, seconds)) {
    SetSpeed(link, 0);
    uint8_t got = 0;
    Result r = SendOpening(link, s.method, DoneByte, &got);
    if (!r.ok()) {
      if (r.code == Code::kNotResponding || r.code == Code::kBroken) return r;
      last = r;
      // '1' means Glimbrel started over already; anything else may have
      // left it in the middle of its exchange.
      if (got == FailByte) {
        DrainUntilQuiet(link, ShortWaitMicros(link), 4 * ShortWaitMicros(link));
      } else {
        ResetExchange(link);
      }
      continue;
    }
    bool in_step = true;
    for (int i = 0; i < 3 && in_step; ++i) {
      SendByte(link, values[i]);
      uint8_t b;
      if (!ReceiveByte(link, &b, 2 * ShortWaitMicros(link)) || b != DoneByte) {
        last = Fail(Code::kOutOfStep, "parameter exchange out of step", b);
        in_step = false;
      }
    }
    if (in_step) return Ok();
    ResetExchange(link);
  }
  return last;
}

Result NegotiateSpeed(Link& link) {
  uint8_t pattern[kPatternLength];
  for (int k = 0; k < kPatternLength; ++k) pattern[k] = static_cast<uint8_t>(k);
  for (int s = link.settings.speed_index; s >= 0; --s) {
    SetSpeed(link, s);
    // Glimbrel changes speed once its closing '!' has left: a moment.
    DrainUntilQuiet(link, ShortWaitMicros(link) / 2, ShortWaitMicros(link) / 2);
    Result r = SendOpening(link, ReadyByte, DoneByte, nullptr);
    if (!r.ok()) return Fail(Code::kOutOfStep, "speed negotiation out of step");
    uint8_t verdict;
    r = SendBlock(link, pattern, kPatternLength);
    if (r.code == Code::kOutOfStep && r.byte == FailByte) {
      verdict = FailByte;  // Glimbrel gave up on the frame and judged at once
    } else if (!ReceiveByte(link, &verdict, ReplyWaitMicros(link, 2))) {
      return Fail(Code::kOutOfStep, "speed negotiation: no verdict");
    }
    if (verdict != DoneByte && verdict != FailByte) {
      return Fail(Code::kOutOfStep, "speed negotiation: odd verdict");
    }
    SendByte(link, ReadyByte);
    bool agreed = false;
    if (verdict == DoneByte) {
      uint8_t theirs[kPatternLength];
      r = ReceiveBlock(link, theirs, kPatternLength);
      if (r.code == Code::kNotResponding || r.code == Code::kOutOfStep) {
        return Fail(Code::kOutOfStep, "speed negotiation: no pattern");
      }
      bool match = r.ok();
      for (int k = 0; match && k < kPatternLength; ++k) {
        match = theirs[k] == static_cast<uint8_t>(kPatternLength - 1 - k);
      }
      SendByte(link, match ? DoneByte : FailByte);
      agreed = match;
    }
    // Every try ends with one byte from Glimbrel, damaged or not.
    uint8_t closing;
    if (!ReceiveByte(link, &closing, ReplyWaitMicros(link))) {
      return Fail(Code::kOutOfStep, "speed negotiation: no closing byte");
    }
    if (agreed) {
      link.agreed_index = s;
      return Ok();
    }
  }
  return Fail(Code::kNotResponding, "no line speed carried the test patterns");
}

enum class Probe { kSilence, kDone, kFail, kOther };

Probe SendProbe(Link& link) {
  SendByte(link, LinkCheckByte);
  uint8_t b;
  if (!ReceiveByte(link, &b, ShortWaitMicros(link))) return Probe::kSilence;
  if (b == DoneByte) return Probe::kDone;
  if (b == FailByte) return Probe::kFail;
  return Probe::kOther;
}

bool ConfirmServing(Link& link, int s) {
  for (int i = 1; i < kProbesToConfirm; ++i) {
    if (SendProbe(link) != Probe::kDone) return false;
  }
  // Answers to probes that crossed speeds may still trickle in.
  DrainUntilQuiet(link, ShortWaitMicros(link) / 2, 2 * ShortWaitMicros(link));
  link.agreed_index = s;
  link.resumed = true;
  return true;
}

// Stray bytes on the line (the boot log of an emulated machine's ROM, a run
// cut off half way) are read and dropped before anything is sent.
void DropStaleBytes(Link& link) {
  DrainUntilQuiet(link, ShortWaitMicros(link) / 4, 4 * ShortWaitMicros(link));
}

// Glimbrel left serving by an earlier run at a speed below the start one
// (a cable that stepped down) answers probes there.
bool FindServing(Link& link) {
  for (int s = link.settings.speed_index - 1; s > 0 && !os::BreakPending(); --s) {
    SetSpeed(link, s);
    DropStaleBytes(link);
    if (SendProbe(link) == Probe::kDone && ConfirmServing(link, s)) return true;
    // A probe at the wrong speed may stir up a garbled answer or two.
    DrainUntilQuiet(link, ShortWaitMicros(link) / 2, ShortWaitMicros(link));
  }
  SetSpeed(link, 0);
  return false;
}

// Glimbrel busy with an exchange left half done takes every byte as part
// of it; silence lets its waits run out.
void WaitOutRemote(Link& link) {
  DrainUntilQuiet(link, 2 * ReplyWaitMicros(link, kMaxDataBlock + 3), 120000000);
}

// A Glimbrel still serving from an earlier run sits at the speed that run
// agreed, mostly the start speed: probes there find it without disturbing
// it with parameter bytes at the wrong speed.
bool ProbeAtStartSpeed(Link& link, uint32_t start, int seconds) {
  SetSpeed(link, link.settings.speed_index);
  DropStaleBytes(link);
  int silent = 0, garbled = 0;
  for (int probes = 0; probes < 8 && TimeLeft(start, seconds); ++probes) {
    switch (SendProbe(link)) {
      case Probe::kDone: return ConfirmServing(link, link.settings.speed_index);
      case Probe::kFail: return false;  // its parameter exchange refused a method byte
      case Probe::kSilence:
        if (++silent < 2) break;
        DrainUntilQuiet(link, ShortWaitMicros(link), 4 * ShortWaitMicros(link));
        return false;
      case Probe::kOther:
        // Garbled: Glimbrel at another speed, or still busy with an
        // exchange an earlier run left half done (a transfer cut off).
        if (++garbled > 2) return false;
        WaitOutRemote(link);
        break;
    }
  }
  DrainUntilQuiet(link, ShortWaitMicros(link), 4 * ShortWaitMicros(link));
  return false;
}

}  // namespace

Result Connect(Link& link, int seconds) {
  uint32_t start = os::NowMicros();
  if (ProbeAtStartSpeed(link, start, seconds)) return Ok();
  Result last = Silence();
  bool searched = false;
  while (TimeLeft(start, seconds)) {
    Result r = ExchangeParameters(link, start, seconds);
    if (!r.ok()) {
      last = r;
      if (r.code == Code::kBroken) return r;
      if (r.code == Code::kNotResponding && !searched) {
        // Silent at 300 baud: Glimbrel may serve at a lower speed than the
        // start one (a cable that stepped down).
        searched = true;
        if (FindServing(link)) return Ok();
      }
      continue;
    }
    r = NegotiateSpeed(link);
    if (r.ok()) return r;
    last = r;
    // Glimbrel starts its exchange over at 300 baud after any failure.
    SetSpeed(link, 0);
    DrainUntilQuiet(link, ReplyWaitMicros(link), 4 * ReplyWaitMicros(link));
  }
  if (os::BreakPending()) return Fail(Code::kBroken, "***Break");
  return last;
}

Result BeginCommand(Link& link, const uint8_t* text, size_t n) {
  if (n == 0 || n > kMaxDataBlock) return Fail(Code::kLocal, "command too long");
  if (link.after_failure) {
    // Glimbrel flushes its port after a failed command; let that pass.
    DrainUntilQuiet(link, ShortWaitMicros(link), ShortWaitMicros(link));
    link.after_failure = false;
  } else {
    // Stray bytes from an earlier exchange are dropped by reading them.
    while (os::ReadByte(0) >= 0) {
    }
  }
  int sends = 0;
  Result r = Silence();
  for (; sends < kProbeSends && !os::BreakPending(); ++sends) {
    SendByte(link, LinkCheckByte);
    uint8_t b;
    if (ReceiveByte(link, &b, ShortWaitMicros(link))) {
      if (b == DoneByte) {
        r = Ok();
        ++sends;
        break;
      }
      WaitOutRemote(link);
    }
  }
  if (!r.ok()) return Failed(link, os::BreakPending() ? Silence() : r);
  if (sends > 1) DrainUntilQuiet(link, ShortWaitMicros(link), 2 * ShortWaitMicros(link));
  r = SendAndExpect(link, ReadyByte, DoneByte, "odd answer opening a command");
  if (r.ok()) {
    r = SendAndExpect(link, static_cast<uint8_t>(n), DoneByte, "odd answer to a command length");
  }
  if (r.ok()) r = SendBlock(link, text, n);
  return Failed(link, r);
}

void AbandonExchange(Link& link) {
  DrainUntilQuiet(link, ReplyWaitMicros(link), 4 * ReplyWaitMicros(link));
  link.after_failure = true;
}

Result Failed(Link& link, Result r) {
  if (!r.ok()) link.after_failure = true;
  return r;
}
