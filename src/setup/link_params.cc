#include "setup/link_params.h"

#include "link/blocks.h"
#include "wire/protocol.h"
#include "platform/break_signal.h"
#include "platform/platform.h"
#include "platform/serial_line.h"
#include "serial/access_methods.h"
#include "serial/link_settings.h"
#include "serial/port.h"
#include "setup/idle_display.h"

uint8_t WaitForByteWithMethod(int16_t accessMode) {
  for (;;) {
    // The wait tests by the method in force; the byte is taken by the one asked for.
    while (RxEmpty() != 0) {
      // Between commands no file is open: the place to end the run for a
      // device that can never come back.
      if (const char* why = Platform.line->GoneForGood()) EndOnDeviceLost(why);
      if (IdleDisplayShown()) {
        // One step of the animation; its 45 ms pause ends when a byte comes.
        AnimateIdle();
      } else {
        // The line's own wait serves a pending user break.
        Platform.line->WaitReadable(-1);
      }
    }
    uint8_t byte = 0;
    if (TryReadByteWithMethod(accessMode, &byte)) return byte;
  }
}

uint8_t WaitForByte() { return WaitForByteWithMethod(LinkSettings.accessMode); }

int16_t GetCommParams() {
  LinkSettings.accessMode = 0;
  InitPort(0);

  // All four bytes come through the BIOS receive service, whatever method
  // is in force; each reply goes out before its byte is tested.
  const uint8_t method_byte = WaitForByteWithMethod(0);
  int16_t method;
  if (method_byte == kMethodBiosByte) {
    method = 0;
  } else if (method_byte == kMethodUartByte) {
    method = 1;
  } else {
    SendByte(FailByte);
    return -1;
  }
  SendByte(DoneByte);

  const uint8_t speed = WaitForByteWithMethod(0);
  SendByte(DoneByte);
  // Only an index the chosen method can program is taken (0 to 5 through
  // the BIOS, 0 to 9 through the UART).
  if (speed >= MethodSpeedCount(MethodFor(method))) return -1;
  LinkSettings.accessMode = method;
  LinkSettings.speedIndex = speed;

  const uint8_t timeout = WaitForByteWithMethod(0);
  SendByte(DoneByte);
  LinkSettings.timeoutSeconds = timeout;
  if (timeout < 1 || timeout > 99) return -1;

  const uint8_t retries = WaitForByteWithMethod(0);
  SendByte(DoneByte);
  LinkSettings.retries = retries;
  if (retries > 99) return -1;
  return 0;
}
