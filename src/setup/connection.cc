#include "setup/connection.h"

#include "link/blocks.h"
#include "wire/protocol.h"
#include "link/transfer_buffer.h"
#include "serial/link_settings.h"
#include "setup/link_params.h"

void EstablishConnection() {
  for (;;) {
    const uint8_t byte = WaitForByte();
    if (byte == LinkCheckByte) {
      SendBlock(&DoneByte, 1);
      Log("EstablishConnection(): Link Availability Checked\n");
    } else if (byte == ReadyByte) {
      // Answered by ReceiveCommand's first DoneByte.
      return;
    } else {
      Log("EstablishConnection(): Synchronization Lost\n");
    }
  }
}

uint8_t ReceiveCommand() {
  SendBlock(&DoneByte, 1);
  const StatusCode length_status = ReceiveBlock(TransferBuffer, 1);
  if (length_status != kStatusOk) return static_cast<uint8_t>(length_status);
  SendBlock(&DoneByte, 1);
  const uint16_t n = TransferBuffer[0];
  // An empty packet carries no key: whatever position 511 still holds is
  // stale, so it counts as a failed command text.
  if (n == 0) return 0;
  // The text fills at most 511..765; the buffer keeps room for the zero a
  // handler puts behind it.
  if (ReceiveBlock(TransferBuffer + kNameArea, n) != kStatusOk) return 0;
  return TransferBuffer[kNameArea];
}
