// Each access method's PC facts by speed index (the indices and their baud
// rates are wire facts, in wire/protocol.h).
#pragma once

#include <cstdint>

#include "wire/protocol.h"

// 115200 / baud: the value for the UART's divisor latch.
constexpr uint16_t UartDivisor[kSpeedCount] = {384, 192, 96, 48, 24,
                                               12,  6,   3,  2,  1};
// Speed field (bits 7-5) of the BIOS initialisation byte.
constexpr uint16_t BiosSpeedCode[kBiosSpeedCount] = {0x40, 0x60, 0x80,
                                                     0xA0, 0xC0, 0xE0};
// baud / 10: a character is ten bit times.
constexpr uint16_t CharsPerSecond[kSpeedCount] = {30,  60,   120,  240,  480,
                                                  960, 1920, 3840, 5760, 11520};
