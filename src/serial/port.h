// Byte access to the serial port by the access method in LinkSettings:
// accessMode 0 goes through the BIOS serial services, any other value through
// the UART registers. Both methods are back ends over the OS serial driver.
#pragma once

#include <cstdint>

// Programs the line speed (8N1) for |speedIndex|, then FlushPort(). An index
// outside the method's range leaves the speed as it was.
void InitPort(uint16_t speedIndex);
// Sends |n| bytes; nothing when n <= 0. Returns when they have left.
void SendPacket(const uint8_t* bytes, int16_t n);
// 1 when no received byte is waiting, 0 when one is.
int RxEmpty();
// Takes the waiting byte (call only after RxEmpty() returned 0).
uint8_t ReadByte();
// The same, through the method given rather than the one in force.
uint8_t ReadByteWithMethod(int16_t accessMode);
// Takes a waiting byte through the method given; false when none could be
// read (the device failed between the test and the read): a failed read is
// never a byte.
bool TryReadByteWithMethod(int16_t accessMode, uint8_t* byte);
// RxEmpty() through the method given.
int RxEmptyWithMethod(int16_t accessMode);
// Lets the transmitter drain, then drops at most one waiting received byte.
void FlushPort();
// Lets the transmitter drain, then drops every received byte already waiting
// (at most kMaxStrayInput). A UART holds one stray byte, but a Linux tty
// holds all that piled up while the parameter exchange answered a stream of
// noise one byte at a time, such as an emulated Amiga's boot log. A
// workstation that waits for each answer has nothing waiting at this point.
void FlushStrayInput();
constexpr int kMaxStrayInput = 65536;
