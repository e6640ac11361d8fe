// The workstation's half of the link, written for a small machine: raw
// bytes with time limits, checksummed blocks, the parameter exchange, the
// speed negotiation, finding a Glimbrel already serving, and the opening
// of every command. The bytes are those of doc/protocol.md; Glimbrel only
// ever answers, so everything here drives the exchange.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The protocol's bytes, command keys, refusal bytes and speeds.
#include "wire/protocol.h"

// The 16-bit sum of a block, sent high byte first behind it.
uint16_t SumOfBlock(const uint8_t* data, size_t n);

struct LinkSettings {
  // kMethodBiosByte allows speed indices 0 to 5, kMethodUartByte 0 to 9.
  uint8_t method = kMethodUartByte;
  int speed_index = 9;  // where the negotiation starts
  int timeout_seconds = 3;
  int retries = 3;
};

enum class Code {
  kOk,
  kRefused,        // a refusal byte came: the command was refused
  kNotResponding,  // silence where an answer was due
  kOutOfStep,      // a byte that does not belong here
  kBadBlock,       // a block failed on every attempt
  kLocal,          // a local file or argument problem
  kBroken,         // the user pressed Ctrl-C
};

struct Result {
  Code code = Code::kOk;
  uint8_t byte = 0;          // the refusal or the odd byte
  const char* what = "";     // one line, for the message
  bool ok() const { return code == Code::kOk; }
};

Result Ok();
Result Fail(Code code, const char* what, uint8_t byte = 0);
bool IsRefusal(uint8_t byte);
const char* RefusalText(uint8_t byte);

struct Link {
  LinkSettings settings;
  uint32_t baud = 300;
  int agreed_index = -1;  // the speed index in force, -1 before
  bool resumed = false;   // found Glimbrel serving from an earlier run
  bool after_failure = false;
  uint32_t retried_blocks = 0;
};

int32_t CharMicros(const Link& link);
int32_t ShortWaitMicros(const Link& link);
int32_t ReplyWaitMicros(const Link& link, size_t chars = 1);

void SetSpeed(Link& link, int index);
void SendByte(Link& link, uint8_t byte);
// A byte within |timeout_us|; false on silence or a break.
bool ReceiveByte(Link& link, uint8_t* byte, int32_t timeout_us);
// Drops bytes until none came for |quiet_us|, at most |max_us| in all.
void DrainUntilQuiet(Link& link, int32_t quiet_us, int32_t max_us);

// A block to Glimbrel: frame, 'Y' or 'N', the echo after 'Y'.
Result SendBlock(Link& link, const uint8_t* data, size_t n);
// A block of |n| bytes from Glimbrel; |first| is its first byte when it was
// read already.
Result ReceiveBlock(Link& link, uint8_t* data, size_t n, const uint8_t* first = nullptr);
// Sends |byte| and expects |answer| within the reply wait.
Result SendAndExpect(Link& link, uint8_t byte, uint8_t answer, const char* where);
Result ExpectByte(Link& link, uint8_t answer, const char* where);
// Reads one byte within the reply wait.
Result ReadReply(Link& link, uint8_t* byte);

// The whole set-up: Glimbrel found already serving (an 'L' probe answered
// at the speed in force), or the parameter exchange and the negotiation,
// started over as Glimbrel does, for up to |seconds|.
Result Connect(Link& link, int seconds);
// Opens a command: 'L' probes until answered, '?', the length, the text.
Result BeginCommand(Link& link, const uint8_t* text, size_t n);
// After an exchange left half done: lets Glimbrel's waits run out.
void AbandonExchange(Link& link);
// Notes a failed command (Glimbrel flushes its port after one).
Result Failed(Link& link, Result r);
