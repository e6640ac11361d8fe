#include "serial/port.h"

#include <utility>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/serial_line.h"
#include "serial/access_methods.h"
#include "serial/link_settings.h"
#include "serial/speed_table.h"

namespace {

// INT 14h services and the UART's register offsets.
constexpr uint16_t kBiosInit = 0;
constexpr uint16_t kBiosSend = 1;
constexpr uint16_t kBiosReceive = 2;
constexpr uint16_t kBiosStatus = 3;
constexpr uint16_t kRegData = 0;        // receive / transmit, divisor low
constexpr uint16_t kRegInterrupt = 1;   // interrupt enable, divisor high
constexpr uint16_t kRegLineControl = 3;
constexpr uint16_t kRegLineStatus = 5;
// Line status bits 0 (data ready) and 6 (transmitter empty): the BIOS status
// word carries them in its high byte.
constexpr uint8_t kLineStatusDataReady = 0x01;
constexpr uint8_t kLineStatusTxEmpty = 0x40;

std::function<void(const PortEvent&)>& Trace() {
  static std::function<void(const PortEvent&)> trace;
  return trace;
}

void Report(PortEvent::Kind kind, uint16_t where, uint8_t value) {
  if (Trace()) Trace()(PortEvent{kind, where, value});
}

// One access as the method makes it: a BIOS service, or a read or write of
// a register of the UART of the port in use.
void ReportAccess(AccessMethod method, uint16_t bios_service, PortEvent::Kind uart_access,
                  uint16_t uart_register, uint8_t value) {
  if (method == AccessMethod::kBios)
    Report(PortEvent::kBiosCall, bios_service, value);
  else
    Report(uart_access, static_cast<uint16_t>(PortBaseFor(LinkSettings.portIndex) + uart_register),
           value);
}

// The line status as the method reads it: BIOS service 3 or register B+5.
void ReportStatusRead(AccessMethod method, uint8_t status) {
  ReportAccess(method, kBiosStatus, PortEvent::kPortRead, kRegLineStatus, status);
}

// The five primitives of the port, by either method.

bool MethodByteWaiting(AccessMethod method) {
  const bool waiting = Platform.line->ByteWaiting();
  ReportStatusRead(method, static_cast<uint8_t>(kLineStatusTxEmpty |
                                                (waiting ? kLineStatusDataReady : 0)));
  return waiting;
}

bool MethodReadByte(AccessMethod method, uint8_t* byte) {
  if (!Platform.line->ReadWaitingByte(byte)) return false;
  ReportAccess(method, kBiosReceive, PortEvent::kPortRead, kRegData, *byte);
  return true;
}

void MethodReportWrite(AccessMethod method, uint8_t byte) {
  ReportAccess(method, kBiosSend, PortEvent::kPortWrite, kRegData, byte);
}

void MethodWaitTransmitterEmpty(AccessMethod method) {
  Platform.line->DrainOutput();
  ReportStatusRead(method, kLineStatusTxEmpty);
}

// Programs the speed; false (and the speed untouched) when the method has no
// setting for the index.
bool MethodSetSpeed(AccessMethod method, int32_t speedIndex) {
  if (method == AccessMethod::kBios) {
    const std::optional<uint8_t> parameter = BiosParameterByte(speedIndex);
    if (!parameter) return false;
    Report(PortEvent::kBiosCall, kBiosInit, *parameter);
  } else {
    const auto writes = UartInitWrites(LinkSettings.portIndex, speedIndex);
    if (!writes) return false;
    for (const PortWrite& w : *writes) Report(PortEvent::kPortWrite, w.port, w.value);
  }
  // Nothing is reported on failure, as with the BIOS call it stands for.
  Platform.line->SetBaud(BaudRate[speedIndex]);
  return true;
}

AccessMethod MethodInForce() { return MethodFor(LinkSettings.accessMode); }

// The line speed the port was last programmed to, for the send's line time.
uint32_t current_baud = BaudRate[0];

}  // namespace

int MethodSpeedCount(AccessMethod method) {
  return method == AccessMethod::kBios ? kBiosSpeedCount : kSpeedCount;
}

uint16_t PortBaseFor(int16_t portIndex) {
  static constexpr uint16_t kPortBase[2] = {0x3F8, 0x2F8};
  return kPortBase[portIndex == 0 ? 0 : 1];
}

std::optional<uint8_t> BiosParameterByte(int32_t speedIndex) {
  if (speedIndex < 0 || speedIndex >= kBiosSpeedCount) return std::nullopt;
  return static_cast<uint8_t>((BiosSpeedCode[speedIndex] & 0xFF) | 0x03);
}

std::optional<std::array<PortWrite, 5>> UartInitWrites(int16_t portIndex,
                                                       int32_t speedIndex) {
  if (speedIndex < 0 || speedIndex >= kSpeedCount) return std::nullopt;
  const uint16_t base = PortBaseFor(portIndex);
  const uint16_t divisor = UartDivisor[speedIndex];
  auto at = [base](uint16_t offset) { return static_cast<uint16_t>(base + offset); };
  return std::array<PortWrite, 5>{{
      {at(kRegInterrupt), 0x00},
      {at(kRegLineControl), 0x80},
      {at(kRegData), static_cast<uint8_t>(divisor & 0xFF)},
      {at(kRegInterrupt), static_cast<uint8_t>(divisor >> 8)},
      {at(kRegLineControl), 0x03},
  }};
}

void SetPortTrace(std::function<void(const PortEvent&)> trace) { Trace() = std::move(trace); }

void InitPort(uint16_t speedIndex) {
  if (MethodSetSpeed(MethodInForce(), speedIndex)) current_baud = BaudRate[speedIndex];
  FlushPort();
}

void SendPacket(const uint8_t* bytes, int16_t n) {
  if (n <= 0) return;
  const AccessMethod method = MethodInForce();
  for (int16_t i = 0; i < n; ++i) MethodReportWrite(method, bytes[i]);
  MonotonicClock* clock = Platform.clock;
  const int64_t began = clock != nullptr ? clock->NowMicros() : 0;
  // The bytes go to the driver in one piece: handing them over one at a time
  // and draining after each would cost a driver round trip per byte.
  Platform.line->Write(bytes, static_cast<size_t>(n));
  MethodWaitTransmitterEmpty(method);
  // On a real UART the drain took the bytes' line time; a pty returns at
  // once. Either way the bytes have left before the caller may change the
  // speed, so a closing byte goes out at the old speed.
  if (clock != nullptr) {
    const int64_t line_time = static_cast<int64_t>(n) * 10 * 1000000 / current_baud;
    const int64_t left = began + line_time - clock->NowMicros();
    if (left > 0) clock->SleepMicros(left);
  }
}

int RxEmptyWithMethod(int16_t accessMode) {
  return MethodByteWaiting(MethodFor(accessMode)) ? 0 : 1;
}

int RxEmpty() { return RxEmptyWithMethod(LinkSettings.accessMode); }

bool TryReadByteWithMethod(int16_t accessMode, uint8_t* byte) {
  return MethodReadByte(MethodFor(accessMode), byte);
}

uint8_t ReadByteWithMethod(int16_t accessMode) {
  uint8_t byte = 0;
  // Called only after a byte was seen waiting; if the device failed in
  // between there is no byte, and 0 stands in.
  TryReadByteWithMethod(accessMode, &byte);
  return byte;
}

uint8_t ReadByte() { return ReadByteWithMethod(LinkSettings.accessMode); }

void FlushPort() {
  const AccessMethod method = MethodInForce();
  MethodWaitTransmitterEmpty(method);
  uint8_t dropped;
  if (MethodByteWaiting(method)) MethodReadByte(method, &dropped);
}

void FlushStrayInput() {
  const AccessMethod method = MethodInForce();
  MethodWaitTransmitterEmpty(method);
  uint8_t dropped;
  // Bounded: a line that keeps bringing bytes as fast as they are read must
  // not hold the set-up here.
  for (int n = 0; n < kMaxStrayInput && MethodByteWaiting(method); ++n) {
    if (!MethodReadByte(method, &dropped)) break;
  }
}
