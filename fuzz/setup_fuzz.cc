// The link set-up against arbitrary bytes from the workstation: the real
// set-up loop (parameter exchange and speed negotiation, repeated until both
// succeed), then connection handshakes and command packets up to the quit
// command.
//
// Header: one byte of mode bits (verbose; a terminal, so that the idle
// display runs in the waits). The chunks follow.
#include <cstddef>
#include <cstdint>

#include "console/main_loop.h"
#include "fuzz/fuzz_harness.h"
#include "wire/protocol.h"
#include "link/transfer_buffer.h"
#include "serial/access_methods.h"
#include "serial/link_settings.h"
#include "serial/speed_table.h"
#include "serial/status.h"
#include "setup/connection.h"
#include "setup/link_params.h"
#include "setup/speed_negotiation.h"

namespace {

FuzzRun* current_run = nullptr;

// Every speed the line was ever set to is one of the table's.
void CheckBauds() {
  for (uint32_t baud : current_run->line().bauds) {
    bool known = false;
    for (uint32_t b : BaudRate) known = known || b == baud;
    FuzzCheck(known, "the line was set to a speed outside the table");
  }
}

// Once the line plays the closing bytes the set-up loop is let go: the
// input has nothing more for it.
bool ClosingBegun() { return current_run->line().closing(); }

int16_t CheckedGetCommParams() {
  if (ClosingBegun()) return 0;
  const int16_t result = GetCommParams();
  FuzzCheck(result == 0 || result == -1, "GetCommParams gave neither 0 nor -1");
  if (result == 0) {
    FuzzCheck(LinkSettings.accessMode == 0 || LinkSettings.accessMode == 1,
              "an access method outside the two");
    FuzzCheck(LinkSettings.speedIndex >= 0 &&
                  LinkSettings.speedIndex < MethodSpeedCount(MethodFor(LinkSettings.accessMode)),
              "a speed index the method cannot program was kept");
    FuzzCheck(LinkSettings.timeoutSeconds >= 1 && LinkSettings.timeoutSeconds <= 99,
              "a timeout outside 1 to 99 was kept");
    FuzzCheck(LinkSettings.retries >= 0 && LinkSettings.retries <= 99,
              "a retry count outside 0 to 99 was kept");
  }
  CheckBauds();
  return result;
}

StatusCode CheckedSetSerial() {
  if (ClosingBegun()) return kStatusOk;
  const int32_t start = LinkSettings.speedIndex;
  const StatusCode status = SetSerial();
  FuzzCheck(status == kStatusOk || status == kStatusNotReady || status == kStatusTimeout ||
                status == kStatusNoVerdict || status == kStatusNoSpeed ||
                status == kStatusChecksum,
            "SetSerial gave a status of its own");
  if (status == kStatusOk)
    FuzzCheck(LinkSettings.speedIndex >= 0 && LinkSettings.speedIndex <= start,
              "the agreed speed is not one tried");
  FuzzCheck(LinkSettings.waitForever == 0 || status != kStatusOk,
            "the negotiation left the receive waiting without limit");
  CheckBauds();
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeaderReader header(data, size);
  const uint8_t mode = header.Next();
  FuzzRun run(header.rest(), header.rest_size());
  current_run = &run;
  LinkSettings.verbose = (mode & 1) != 0 ? 1 : 0;
  run.console().terminal = (mode & 2) != 0;

  MainLoopSteps steps = StandardMainLoopSteps();
  steps.getCommParams = CheckedGetCommParams;
  steps.setSerial = CheckedSetSerial;
  RunSetupLoop(steps);
  // Until the quit command, as in Glimbrel's own loop; the line plays one
  // once the input is used up.
  for (uint8_t key = 0; key != kKeyQuit;) {
    EstablishConnection();
    key = ReceiveCommand();
    // The text never reaches past the buffer's end, and the key is what
    // the packet carried.
    if (key != 0 && key != kStatusTimeout && TransferBuffer[0] != 0)
      FuzzCheck(key == TransferBuffer[kNameArea], "a key that the packet did not carry");
  }
  current_run = nullptr;
  return 0;
}
