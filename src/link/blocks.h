// Checksummed blocks with acknowledgement, echo and retries.
#pragma once

#include <cstdint>

#include "serial/status.h"

// Sends a block of |n| bytes (n <= 256); 0 or 1 byte go raw.
void SendBlock(const uint8_t* data, uint16_t n);
// Sends one protocol byte (it goes raw, without trailer or acknowledgement).
inline void SendByte(uint8_t byte) { SendBlock(&byte, 1); }
// Receives a block of |n| bytes: 0, 13 (time limit) or 45 (bad trailers).
StatusCode ReceiveBlock(uint8_t* buffer, uint16_t n);
// Receives one byte that must be ReadyByte: 0, 6 (another byte) or 13.
StatusCode AwaitReady();
