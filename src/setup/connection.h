// The handshake that opens every command, and the command packet.
#pragma once

#include <cstdint>

// Waits without limit for ReadyByte, answering link probes.
void EstablishConnection();
// Takes the command packet into TransferBuffer; returns the command key,
// 13 after a time-out on the length byte, 0 when the text was not received
// (or the packet was empty).
uint8_t ReceiveCommand();
