// The two access methods of the port layer and the PC facts behind each.
// Neither the BIOS serial services nor the UART registers exist here: both
// methods drive Platform.line, but each keeps the calls and register writes it
// stands for as data, and reports them to an optional trace so that tests can
// see which method did what.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

enum class AccessMethod : uint8_t { kBios, kUart };

// accessMode 0 is the BIOS method; any other value (1, or -1 before the
// first parameter exchange) is the UART method.
constexpr AccessMethod MethodFor(int16_t accessMode) {
  return accessMode == 0 ? AccessMethod::kBios : AccessMethod::kUart;
}

// How many speed indices the method can program: 0 to 5 through the BIOS,
// 0 to 9 through the UART.
int MethodSpeedCount(AccessMethod method);

// The I/O base of COM1 (0x3F8) or COM2 (0x2F8).
uint16_t PortBaseFor(int16_t portIndex);

// The BIOS initialisation byte for |speedIndex|: speed code | 0x03 (8N1).
// None outside 0 to 5.
std::optional<uint8_t> BiosParameterByte(int32_t speedIndex);

struct PortWrite {
  uint16_t port;
  uint8_t value;
  bool operator==(const PortWrite&) const = default;
};
// The five register writes that program the UART for |speedIndex|:
// interrupts off, latch on, divisor low, divisor high, 8N1 with latch off.
// None outside 0 to 9.
std::optional<std::array<PortWrite, 5>> UartInitWrites(int16_t portIndex,
                                                       int32_t speedIndex);

// One PC-level access as the method performs it.
struct PortEvent {
  enum Kind : uint8_t {
    kBiosCall,   // |where| = INT 14h service number, |value| = AL / result
    kPortWrite,  // |where| = I/O address, |value| = the byte written
    kPortRead,   // |where| = I/O address, |value| = the byte read
  };
  Kind kind;
  uint16_t where;
  uint8_t value;
  bool operator==(const PortEvent&) const = default;
};

// Sets (or, with an empty function, clears) the trace; off by default.
void SetPortTrace(std::function<void(const PortEvent&)> trace);
