// The input half that the real lines share: bytes read from the device in
// chunks and taken one at a time, and the wait for the next one with its time
// limit, across the device going away and coming back. The lines differ only
// in how they read, what they wait on and how they have the device again.
//
// What is held here is bounded: a look reads only into free room and nothing
// is read while the buffer is full, so that the device's own flow control (a
// tty driver's buffer, TCP's window) pushes back on a far end that sends
// faster than the link takes bytes, as a device driver does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/serial_line.h"

class BufferedSerialLine : public SerialLine {
 public:
  // Received bytes held here at most: more than any exchange of the link
  // has in flight (a block or a test pattern: a few hundred bytes), and
  // worked through in seconds even at 300 baud once the far end stops.
  // Beyond it the kernel holds a little more (a tty driver 4 KiB, a TCP
  // line its receive buffer, tcp_socket.cc), then the far end is pushed back.
  static constexpr size_t kInputBound = 1024;

  // SerialLine.
  bool ByteWaiting() final;
  bool ReadWaitingByte(uint8_t* byte) final;
  LineWaitResult WaitReadable(int64_t timeout_us) final;

  // Drops the received bytes held here (not those the device still holds).
  void DropHeldInput();
  // How many received bytes are held here.
  size_t HeldInput() const { return input_end_ - input_start_; }

 protected:
  // Takes up to |room| bytes the device holds into |out| without blocking:
  // their count, 0 when none are waiting, -1 when the device failed or ended.
  virtual ptrdiff_t ReadInput(uint8_t* out, size_t room) = 0;
  // Waits up to |timeout_us| microseconds (negative: without limit) for the
  // device: kReadable when ReadInput has something to say, kGone when it hung
  // up (what it still holds is read, then it is let go), else kTimedOut (the
  // time ran out, or a served signal woke the wait).
  virtual LineWaitResult WaitForInput(int64_t timeout_us) = 0;
  // Whether the device is had now.
  virtual bool Connected() const = 0;
  // The device failed: let it go, and look for it again from now on.
  virtual void MarkGone() = 0;
  // While the device is not had: tries to have it again if a try is due;
  // true when it is back.
  virtual bool TryComeBack() = 0;
  // When the next try is due on the monotonic clock; -1 when never.
  virtual int64_t NextTryUs() const = 0;

  // Something other than a read was done on the line: the next look that
  // must not block asks the device again.
  void LineUsed() { drained_at_us_ = -1; }
  // Keeps what fits of |n| bytes received while the line waited for
  // something else (a serial server's answer); the rest is lost, as a UART
  // overruns. The count lost.
  size_t KeepInput(const uint8_t* data, size_t n);

 private:
  // Reads what fits from the device; false when the device failed.
  bool FillInput();
  // Moves what is held to the front; the free room after it.
  size_t MakeRoom();

  uint8_t input_[kInputBound] = {};
  size_t input_start_ = 0;
  size_t input_end_ = 0;
  // When a read last found the device empty (it left room or had nothing);
  // -1 once anything else was done on the line since.
  int64_t drained_at_us_ = -1;
};
