// The serial device as the port layer sees it: raw 8N1 bytes at a line speed.
// Both access methods of the port layer (BIOS services, UART registers) sit on
// top of this one interface; LinuxSerialLine drives a real tty through termios,
// TcpSerialLine reaches one through a serial server or an emulator over TCP,
// FakeSerialLine scripts the far end for tests.
#pragma once

#include <cstddef>
#include <cstdint>

enum class LineWaitResult {
  kReadable,  // a received byte is waiting
  kTimedOut,  // the wait ran out with nothing received
  kGone,      // the device has gone away (unplugged, hung up)
};

class SerialLine {
 public:
  virtual ~SerialLine() = default;

  // Programs raw 8N1 at |baud|; false when the device refuses that speed.
  virtual bool SetBaud(uint32_t baud) = 0;
  // Hands all |n| bytes to the driver, waiting for room as needed.
  virtual void Write(const uint8_t* data, size_t n) = 0;
  // Waits until the driver has sent what it was given.
  virtual void DrainOutput() = 0;
  // True when a received byte is waiting; never blocks.
  virtual bool ByteWaiting() = 0;
  // Takes one waiting byte. False when none was waiting or the device failed;
  // an error or end of file is never taken as a byte.
  virtual bool ReadWaitingByte(uint8_t* byte) = 0;
  // Waits up to |timeout_us| microseconds (negative: without limit) until a
  // received byte is waiting. Never busy-waits.
  virtual LineWaitResult WaitReadable(int64_t timeout_us) = 0;
  // Null while the device may still come back; once it has hung up for
  // good (a pty named by its own /dev/pts path is never made again), one
  // line saying so, for the message the program ends with.
  virtual const char* GoneForGood() { return nullptr; }
};
