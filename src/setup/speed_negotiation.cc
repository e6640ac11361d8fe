#include "setup/speed_negotiation.h"

#include "link/blocks.h"
#include "wire/protocol.h"
#include "link/transfer_buffer.h"
#include "serial/link_settings.h"
#include "serial/port.h"

namespace {

// True when all 255 bytes of the workstation's pattern equal their positions.
bool PatternMatches(const uint8_t* pattern) {
  uint8_t k = 0;
  while (k < kPatternLength && pattern[k] == k) ++k;
  return k == kPatternLength;
}

}  // namespace

StatusCode SetSerial() {
  bool agreed = false;
  while (!agreed && LinkSettings.speedIndex >= 0) {
    Log("SetSerial(): Trying Speed No. %d\n", LinkSettings.speedIndex);
    LinkSettings.waitForever = 1;
    InitPort(static_cast<uint16_t>(LinkSettings.speedIndex));

    StatusCode status = AwaitReady();
    if (status != kStatusOk) return status;
    SendByte(DoneByte);
    LinkSettings.waitForever = 0;

    uint8_t* const theirs = TransferBuffer + kDataArea;
    const StatusCode received = ReceiveBlock(theirs, kPatternLength);
    const bool matches = PatternMatches(theirs);
    if (received == kStatusOk && matches) {
      SendByte(DoneByte);
      status = AwaitReady();
      if (status != kStatusOk) return status;
      uint8_t* const ours = TransferBuffer + kNameArea;
      for (int k = 0; k < kPatternLength; ++k) ours[k] = static_cast<uint8_t>(254 - k);
      SendBlock(ours, kPatternLength);
      uint8_t* const verdict = TransferBuffer + kDataArea;
      if (ReceiveBlock(verdict, 1) != kStatusOk) return kStatusNoVerdict;
      if (*verdict == DoneByte)
        agreed = true;
      else
        --LinkSettings.speedIndex;
    } else {
      SendByte(FailByte);
      status = AwaitReady();
      if (status != kStatusOk) return status;
      --LinkSettings.speedIndex;
    }
    // The closing byte leaves at this try's speed, before the next InitPort.
    FlushPort();
    SendByte(DoneByte);
  }
  if (LinkSettings.speedIndex < 0) return kStatusNoSpeed;
  Log("SetSerial(): Speed Set At %d\n", LinkSettings.speedIndex);
  return kStatusOk;
}
