// The serial line a user names: a device path ("/dev/ttyUSB0"), or a serial
// server or emulator over TCP ("tcp:HOST:PORT" raw, "rfc2217:HOST:PORT" with
// the telnet COM-PORT-OPTION).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/serial_line.h"

struct OpenedLine {
  std::unique_ptr<SerialLine> line;
  // Whether received bytes reach us without the driver's delay (a device
  // that took ASYNC_LOW_LATENCY; a TCP connection, sent without delay).
  bool low_latency = false;
  // Whether the line has that setting at all (a serial device, not a pty or
  // a TCP connection); the low-latency notice is only for such a line.
  bool has_latency_setting = false;
};

// Where a network line points; false when |text| names no network line.
// |error| is set when it starts like one but is malformed.
struct NetworkLineAddress {
  bool rfc2217 = false;
  std::string host, port;
};
bool ParseNetworkLine(const std::string& text, NetworkLineAddress* address, std::string* error);

// Opens the line named |text| ("COM2" or similar in |port_name| for the
// messages); |notice| is told of the line going away and coming back. On
// failure the line is null and |error| holds one line saying why.
OpenedLine OpenSerialLine(const std::string& text, const std::string& port_name,
                          std::function<void(const char* text)> notice, std::string* error);
