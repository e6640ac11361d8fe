// The one program-wide transfer buffer, used by one command at a time.
#pragma once

#include <cstdint>

// Position 0: length byte of the last command packet.
constexpr int kDataArea = 1;     // 1 to 510: a data block, a pattern, a date
constexpr int kNameArea = 511;   // 511 to 766: command text, names, lines
// One byte longer than the 766 the protocol needs, so that a 255-byte text
// stored from position 511 keeps its terminating zero inside the buffer.
constexpr int kTransferBufferSize = 767;

extern uint8_t TransferBuffer[kTransferBufferSize];
