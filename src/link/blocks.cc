#include "link/blocks.h"

#include "wire/protocol.h"
#include "wire/wire_format.h"
#include "serial/link_settings.h"
#include "serial/port.h"
#include "serial/tick_clock.h"

namespace {

// A frame: up to 256 payload bytes and the two-byte sum.
constexpr int kFrameSize = kMaxBlock + 2;

int64_t Attempts() {
  return LinkSettings.retries < 0 ? 1 : static_cast<int64_t>(LinkSettings.retries) + 1;
}

}  // namespace

void SendBlock(const uint8_t* data, uint16_t n) {
  // No caller sends more than 256 bytes; a longer block is not sent at all
  // rather than cut short.
  if (n > kMaxBlock) return;
  if (n <= 1) {
    SendPacket(data, static_cast<int16_t>(n));
    return;
  }
  uint8_t frame[kFrameSize];
  for (uint16_t i = 0; i < n; ++i) frame[i] = data[i];
  PutBlockTrailer(frame, n);

  for (int64_t attempt = Attempts(); attempt > 0; --attempt) {
    SendPacket(frame, static_cast<int16_t>(n + 2));
    uint8_t answer = 0;
    if (ReceivePacket(&answer, 1) == kStatusOk && answer == AckByte) {
      SendPacket(&AckByte, 1);
      return;
    }
    // 'N', any other byte, or silence: the attempt is spent.
  }
}

StatusCode ReceiveBlock(uint8_t* buffer, uint16_t n) {
  if (n > kMaxBlock) return kStatusChecksum;
  if (n <= 1) return ReceivePacket(buffer, n);

  uint8_t frame[kFrameSize];
  for (int64_t attempt = Attempts(); attempt > 0; --attempt) {
    const StatusCode received = ReceivePacket(frame, static_cast<uint16_t>(n + 2));
    if (received != kStatusOk) return received;
    for (uint16_t i = 0; i < n; ++i) buffer[i] = frame[i];
    if (HasBlockTrailer(frame, n)) {
      SendPacket(&AckByte, 1);
      uint8_t echo = 0;  // its value does not matter
      return ReceivePacket(&echo, 1);
    }
    SendPacket(&NakByte, 1);
  }
  return kStatusChecksum;
}

StatusCode AwaitReady() {
  uint8_t byte = 0;
  const StatusCode received = ReceiveBlock(&byte, 1);
  if (received != kStatusOk) return received;
  return byte == ReadyByte ? kStatusOk : kStatusNotReady;
}
