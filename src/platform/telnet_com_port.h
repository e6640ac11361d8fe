// Telnet with the COM-PORT-OPTION (RFC 2217) over a NetSocket: the serial
// server's real port is set to raw 8N1 without flow control at the speed
// asked for, and its answers are read back as termios settings are read back
// on a local port. Data bytes pass unchanged both ways (binary mode; an IAC
// byte in the data is doubled on the wire). Other options the server offers
// are refused, except binary mode and suppress-go-ahead.
//
// It holds no data of its own: a receive takes raw bytes into the caller's
// buffer and takes the telnet commands out in place, so the caller's buffer
// is the only bound on what is read, and a server that floods is pushed back
// by TCP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/net_socket.h"

class TelnetComPort : public NetSocket {
 public:
  // Speaks over |socket|, which it owns; |clock| times the waits for answers.
  TelnetComPort(std::unique_ptr<NetSocket> socket, MonotonicClock* clock);

  // Asks for binary mode and offers the COM-PORT-OPTION; waits up to
  // |timeout_us| for the server to take it. False with |error| set when the
  // server refused it, did not answer in time, or the connection ended.
  bool Negotiate(int64_t timeout_us, std::string* error);
  // Sets the server's port to raw 8N1, no flow control, at |baud|, and waits
  // up to |timeout_us| for every answer. True only when each answer says the
  // setting asked for.
  bool SetPortSettings(uint32_t baud, int64_t timeout_us);
  // Whether the connection has ended (the socket said so).
  bool ended() const { return ended_; }

  // Given the data bytes that come while Negotiate or SetPortSettings waits
  // for an answer (dropped when unset).
  std::function<void(const uint8_t* data, size_t n)> on_data_while_waiting;

  // NetSocket: the data bytes only.
  bool Send(const uint8_t* data, size_t n) override;
  ptrdiff_t Receive(uint8_t* out, size_t max) override;
  LineWaitResult WaitReadable(int64_t timeout_us) override;

  // Telnet bytes and COM-PORT-OPTION subcommands.
  static constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251,
                           kSb = 250, kSe = 240;
  static constexpr uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;
  static constexpr uint8_t kSetBaudrate = 1, kSetDatasize = 2, kSetParity = 3,
                           kSetStopsize = 4, kSetControl = 5;
  // A server's answer to a subcommand is the subcommand plus this.
  static constexpr uint8_t kServerOffset = 100;

 private:
  enum class ComPortState { kAsked, kTaken, kRefused };
  enum class Parse { kData, kIac, kVerb, kSub, kSubIac };

  // Takes the telnet commands out of |n| received bytes, in place; the count
  // of data bytes left at the front.
  size_t Decode(uint8_t* bytes, size_t n);
  // Reads and takes apart what comes until |done| holds, up to |timeout_us|;
  // false when it never did.
  template <typename Done>
  bool WaitUntil(int64_t timeout_us, Done done);
  // Takes one received byte; true when it is a data byte.
  bool TakeByte(uint8_t byte);
  void TakeOption(uint8_t verb, uint8_t option);
  void TakeSubnegotiation();
  bool SendCommand(uint8_t verb, uint8_t option);
  bool SendSubcommand(uint8_t command, const uint8_t* value, size_t n);

  std::unique_ptr<NetSocket> socket_;
  MonotonicClock* clock_;
  bool ended_ = false;
  ComPortState com_port_ = ComPortState::kAsked;
  // Which options are on: ours (WILL) and the server's (DO).
  bool ours_[256] = {};
  bool theirs_[256] = {};

  Parse parse_ = Parse::kData;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sub_;
  // The server's last answer to each of the five settings, and whether it
  // came since the settings were sent.
  uint32_t answer_[6] = {};
  bool answered_[6] = {};
};
