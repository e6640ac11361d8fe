// The workstation's half of the link: raw bytes with time limits, checksummed
// blocks from the workstation's side, the parameter exchange, the speed
// negotiation, and the handshake and command packet that open every command.
// Glimbrel is the passive partner; everything here drives the exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_line.h"

// What the workstation tells Glimbrel in the parameter exchange.
struct PeerSettings {
  uint8_t method = 'H';     // 'B' (BIOS services, up to index 5) or 'H' (UART)
  int speed_index = 9;      // where the negotiation starts
  int timeout_seconds = 3;  // 1 to 99
  int retries = 3;          // 0 to 99: a block is tried retries + 1 times
};

// Told how a transfer moves: bytes the other side acknowledged (or that this
// side accepted), and blocks that had to be sent again.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  virtual void Begin(const std::string& name, uint64_t total) = 0;
  virtual void Advance(uint64_t done, uint64_t retried_blocks) = 0;
  virtual void End(bool ok) = 0;
};

struct Workstation {
  SerialLine* line = nullptr;
  MonotonicClock* clock = nullptr;
  PeerSettings settings;
  uint32_t baud = 300;        // the speed the line is set to now
  int agreed_index = -1;      // the negotiated speed index, -1 before
  bool resumed = false;       // found Glimbrel already in its command loop
  bool after_failure = false; // Glimbrel flushes after a failed command
  bool gone = false;          // the device went away
  uint64_t retried_blocks = 0;
  TransferObserver* observer = nullptr;
  // Trace of the set-up steps, for --verbose; may be empty.
  std::function<void(const std::string&)> trace;
  // How long Connect keeps trying before it gives up.
  int64_t connect_timeout_us = 30'000'000;
  // Asked at least every kWaitHookMicros while a read waits: false stops that
  // wait and every later one (the user interrupted, or the set-up ran out of
  // time) until |stopped| is cleared. May be empty.
  std::function<bool()> keep_waiting;
  bool stopped = false;
  // Glimbrel is busy with an exchange left half done; the waits let it run
  // out.
  bool waiting_out = false;
};

constexpr int64_t kWaitHookMicros = 100'000;
// The device went away or the waits were stopped: nothing more can be read.
inline bool Halted(const Workstation& ws) { return ws.gone || ws.stopped; }

enum class WsCode {
  kOk,
  kRefused,        // a refusal byte came
  kNotResponding,  // silence where an answer was due
  kOutOfStep,      // a byte that does not belong here
  kBadBlock,       // a block failed on every attempt
  kLocal,          // a local file or argument problem
};

struct WsResult {
  WsCode code = WsCode::kOk;
  std::string message;  // one line, empty on success
  uint8_t refusal = 0;  // the refusal byte of a kRefused result
  bool ok() const { return code == WsCode::kOk; }
};

WsResult WsOk();
WsResult WsFail(WsCode code, std::string message);
// "remote: no such file" and so on; a byte that is no refusal gets a message
// naming its value.
std::string RefusalMessage(uint8_t byte);
bool IsRefusalByte(uint8_t byte);
// The result for a byte received where |expected| was due: a refusal, or
// out of step.
WsResult UnexpectedByte(uint8_t byte, const char* where);
WsResult NotResponding();

// Time of one character (ten bit times) at the line's speed.
int64_t CharMicros(const Workstation& ws);
// How long to wait for the answer to an opening byte before sending it
// again: a round trip and a USB adapter's latency, with room to spare.
int64_t ShortWaitMicros(const Workstation& ws);
// How long to wait for Glimbrel's answer when it may first read a disk:
// the timeout setting, plus |chars| characters on the line.
int64_t ReplyWaitMicros(const Workstation& ws, size_t chars = 1);

bool SetLineSpeed(Workstation& ws, uint32_t baud);
void WriteBytes(Workstation& ws, const uint8_t* data, size_t n);
void WriteByte(Workstation& ws, uint8_t byte);
// Reads one byte within |timeout_us|; false on silence or a lost device.
bool ReadByteWithin(Workstation& ws, uint8_t* byte, int64_t timeout_us);
// Reads |n| bytes, the whole packet within |timeout_us|.
bool ReadBytesWithin(Workstation& ws, uint8_t* data, size_t n,
                     int64_t timeout_us);
// Waits |us|, reading and dropping whatever arrives. Returns bytes dropped.
size_t DrainFor(Workstation& ws, int64_t us);
// Drops bytes until none has come for |quiet_us| (at most |max_us| in all).
size_t DrainUntilQuiet(Workstation& ws, int64_t quiet_us, int64_t max_us);

int BlockAttempts(const Workstation& ws);

enum class SendOutcome {
  kAcked,      // 'Y' came and was echoed (or a raw block went out)
  kRefused,    // 'N' on every attempt
  kNoAnswer,   // silence after the frame
  kOddAnswer,  // a byte that is neither 'Y' nor 'N'
};
struct BlockSendResult {
  SendOutcome outcome = SendOutcome::kAcked;
  uint8_t answer = 0;  // the odd answer
};
// Sends a block: frame, wait for 'Y' or 'N', echo 'Y' after 'Y', send again
// after 'N'. An odd answer or silence ends the try: a resent frame could not
// be told from the echo Glimbrel may be waiting for.
BlockSendResult SendBlockToRemote(Workstation& ws, const uint8_t* data,
                                  size_t n);
WsResult BlockSendToResult(const BlockSendResult& r);
// Receives a block of |n| bytes, answers 'Y' or 'N' and takes the echo.
// |first|, when given, is the frame's first byte, already read.
WsResult ReceiveBlockFromRemote(Workstation& ws, uint8_t* data, size_t n,
                                const uint8_t* first = nullptr);

// Sends |opening| and waits for |answer|, sending the opening byte again when
// no answer comes within the short wait (Glimbrel may have dropped it while
// flushing). |got| receives the byte that came (also a wrong one).
WsResult SendOpeningByte(Workstation& ws, uint8_t opening, uint8_t answer,
                         int sends, uint8_t* got = nullptr);
// Sends a byte and expects |answer| within the reply wait.
WsResult SendAndExpect(Workstation& ws, uint8_t byte, uint8_t answer,
                       const char* where);
WsResult ExpectByte(Workstation& ws, uint8_t answer, const char* where,
                    int64_t timeout_us);

// Parameter exchange at 300 baud: method, speed index, timeout, retries,
// each answered '!'. Starts over when out of step. |deadline_us| on the
// clock ends the attempts.
WsResult ExchangeParameters(Workstation& ws, int64_t deadline_us);
// Speed negotiation from settings.speed_index down; sets agreed_index and
// the line speed. kOutOfStep means both sides must start over at 300 baud.
WsResult NegotiateSpeed(Workstation& ws);
// Looks for a Glimbrel that is already in its command loop (set up by an
// earlier run): an 'L' probe at each speed from the start index down, then
// at each faster one.
bool FindRunningSession(Workstation& ws);
// The whole set-up: parameter exchange and negotiation, starting over as
// Glimbrel does; or a running session found by probing (first at the speed
// agreed before, if any, else at the start speed).
WsResult Connect(Workstation& ws);

// Opens a command: 'L' probes until answered, '?', the length byte, the
// text (a raw byte when it is one byte long, else a block).
WsResult BeginCommand(Workstation& ws, const std::vector<uint8_t>& text);
// After an exchange was left half done: waits until Glimbrel's own wait
// has run out and it is back waiting for a command.
void AbandonExchange(Workstation& ws);
// Marks a failed command: Glimbrel flushes its port after it.
WsResult Failed(Workstation& ws, WsResult r);
