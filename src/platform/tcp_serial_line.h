// A serial line reached over TCP, as a serial server (ser2net) or an
// emulator offers it: "tcp:HOST:PORT" carries the bytes as they are both
// ways; "rfc2217:HOST:PORT" speaks telnet with the COM-PORT-OPTION, so that
// each speed set here is set on the server's real port too.
//
// It behaves as a local port: a write waits for room, DrainOutput waits for
// the line time of what was written at the speed set (a socket takes bytes
// long before a UART would have sent them), and a dropped connection is a
// device that went away: told once, connected again to the same address
// every half second while a wait goes on, and set up again as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/buffered_serial_line.h"
#include "platform/net_socket.h"
#include "platform/telnet_com_port.h"

class TcpSerialLine : public BufferedSerialLine {
 public:
  enum class Protocol { kRaw, kRfc2217 };

  // Connects to |host|:|port| (|line| is the text the user gave, "COM2" or
  // similar in |port_name|, both for the messages). On failure returns null
  // and sets |error| to one line such as "cannot connect to
  // rfc2217:127.0.0.1:7000 (COM2): Connection refused".
  static std::unique_ptr<TcpSerialLine> Open(Protocol protocol, const std::string& host,
                                             const std::string& port, const std::string& line,
                                             const std::string& port_name, std::string* error);

  // Told of events worth a verbose line (the connection went away, came
  // back), each a whole log line ending in a newline.
  std::function<void(const char* text)> notice;

  // SerialLine.
  bool SetBaud(uint32_t baud) override;
  void Write(const uint8_t* data, size_t n) override;
  void DrainOutput() override;

 private:
  TcpSerialLine() = default;

  // Connects and sets the line up; null with |error| set on failure.
  std::unique_ptr<NetSocket> Connect(std::string* error);

  // BufferedSerialLine: the connection is read and polled; once gone it is
  // tried again every half second.
  ptrdiff_t ReadInput(uint8_t* out, size_t room) override;
  LineWaitResult WaitForInput(int64_t timeout_us) override;
  bool Connected() const override { return socket_ != nullptr; }
  void MarkGone() override;
  bool TryComeBack() override;
  int64_t NextTryUs() const override { return next_reconnect_us_; }

  Protocol protocol_ = Protocol::kRaw;
  std::string host_, port_, line_, port_name_;
  std::unique_ptr<NetSocket> socket_;  // null while gone
  TelnetComPort* telnet_ = nullptr;    // the socket itself, for rfc2217
  uint32_t baud_ = 300;
  // When the last byte written has left the line at the speed set.
  int64_t line_free_us_ = 0;
  int64_t next_reconnect_us_ = 0;
  // The speeds the server was seen not to take, told once each (bit i: the
  // i-th line speed).
  uint32_t told_refused_ = 0;
};
