#include "platform/buffered_serial_line.h"

#include <algorithm>
#include <cstring>

#include "platform/break_signal.h"
#include "platform/clock.h"

namespace {

// A device found empty this short a while ago is not asked again by a look
// that must not block: the bytes just read are being taken one by one, and
// another read would only say "nothing" before the caller goes to wait.
// Shorter than a character at 115200 baud, so a byte is seen no later than if
// it had come a fraction of a character later.
constexpr int64_t kFreshLookUs = 50;

int64_t NowUs() { return SystemClock().NowMicros(); }

}  // namespace

size_t BufferedSerialLine::MakeRoom() {
  if (input_start_ > 0) {
    std::memmove(input_, input_ + input_start_, input_end_ - input_start_);
    input_end_ -= input_start_;
    input_start_ = 0;
  }
  return kInputBound - input_end_;
}

bool BufferedSerialLine::FillInput() {
  const size_t room = MakeRoom();
  if (room == 0) return true;  // full: the device keeps the rest
  const ptrdiff_t got = ReadInput(input_ + input_end_, room);
  if (got < 0) return false;
  input_end_ += static_cast<size_t>(got);
  drained_at_us_ = static_cast<size_t>(got) < room ? NowUs() : -1;
  return true;
}

size_t BufferedSerialLine::KeepInput(const uint8_t* data, size_t n) {
  const size_t kept = std::min(n, MakeRoom());
  std::memcpy(input_ + input_end_, data, kept);
  input_end_ += kept;
  return n - kept;
}

void BufferedSerialLine::DropHeldInput() { input_start_ = input_end_ = 0; }

bool BufferedSerialLine::ByteWaiting() {
  if (input_start_ < input_end_) return true;
  if (!Connected()) return false;
  if (drained_at_us_ >= 0 && NowUs() - drained_at_us_ < kFreshLookUs) return false;
  if (!FillInput()) {
    MarkGone();
    return false;
  }
  return input_start_ < input_end_;
}

bool BufferedSerialLine::ReadWaitingByte(uint8_t* byte) {
  if (!ByteWaiting()) return false;
  *byte = input_[input_start_++];
  return true;
}

LineWaitResult BufferedSerialLine::WaitReadable(int64_t timeout_us) {
  drained_at_us_ = -1;
  const int64_t deadline = timeout_us < 0 ? -1 : NowUs() + timeout_us;
  for (;;) {
    if (input_start_ < input_end_) return LineWaitResult::kReadable;
    const int64_t left = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - NowUs());

    if (!Connected()) {
      if (TryComeBack()) continue;
      if (left == 0) return LineWaitResult::kGone;
      // Asleep until the next try (none: the end of the wait, or a break).
      const int64_t next = NextTryUs();
      int64_t pause = left;
      if (next >= 0) {
        const int64_t until_try = std::max<int64_t>(0, next - NowUs());
        pause = left < 0 ? until_try : std::min(until_try, left);
      }
      PollServingBreak(-1, 0, pause);
      continue;
    }

    switch (WaitForInput(left)) {
      case LineWaitResult::kGone:
        // Take what the device still holds, then let it go.
        FillInput();
        MarkGone();
        return input_start_ < input_end_ ? LineWaitResult::kReadable : LineWaitResult::kGone;
      case LineWaitResult::kReadable:
        if (!FillInput()) {
          MarkGone();
          return input_start_ < input_end_ ? LineWaitResult::kReadable : LineWaitResult::kGone;
        }
        // Bytes: returned above. Nothing to read (a wake-up for nothing, or
        // only a telnet server's commands): wait again, within the time.
        break;
      case LineWaitResult::kTimedOut: break;
    }
    if (input_start_ == input_end_ && deadline >= 0 && NowUs() >= deadline)
      return LineWaitResult::kTimedOut;
  }
}
