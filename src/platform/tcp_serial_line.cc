#include "platform/tcp_serial_line.h"

#include <algorithm>

#include "platform/break_signal.h"
#include "platform/clock.h"
#include "platform/tcp_socket.h"

namespace {

// How often a connection that went away is tried again.
constexpr int64_t kReconnectIntervalUs = 500000;
// A server farther than this is not worth waiting for at each try.
constexpr int64_t kConnectTimeoutUs = 5000000;
// How long a serial server may take to answer telnet options and settings.
constexpr int64_t kAnswerTimeoutUs = 3000000;
// A local port's driver takes this much before a write waits for room.
constexpr int64_t kDriverBufferBytes = 4096;

int64_t NowUs() { return SystemClock().NowMicros(); }

bool IsLineSpeed(uint32_t baud) {
  static constexpr uint32_t kSpeeds[] = {300,   600,   1200,  2400,  4800,
                                         9600, 19200, 38400, 57600, 115200};
  return std::find(std::begin(kSpeeds), std::end(kSpeeds), baud) != std::end(kSpeeds);
}

// Sleeps until |until_us|, serving a user break meanwhile.
void SleepUntil(int64_t until_us) {
  for (int64_t left = until_us - NowUs(); left > 0; left = until_us - NowUs())
    PollServingBreak(-1, 0, left);
}

}  // namespace

std::unique_ptr<TcpSerialLine> TcpSerialLine::Open(Protocol protocol, const std::string& host,
                                                   const std::string& port,
                                                   const std::string& line,
                                                   const std::string& port_name,
                                                   std::string* error) {
  std::unique_ptr<TcpSerialLine> opened(new TcpSerialLine());
  opened->protocol_ = protocol;
  opened->host_ = host;
  opened->port_ = port;
  opened->line_ = line;
  opened->port_name_ = port_name;
  std::string reason;
  opened->socket_ = opened->Connect(&reason);
  if (opened->socket_ == nullptr) {
    if (error != nullptr) *error = reason;
    return nullptr;
  }
  return opened;
}

std::unique_ptr<NetSocket> TcpSerialLine::Connect(std::string* error) {
  const std::string where = line_ + " (" + port_name_ + ")";
  std::string reason;
  std::unique_ptr<NetSocket> socket = ConnectTcp(host_, port_, kConnectTimeoutUs, &reason);
  if (socket == nullptr) {
    *error = "cannot connect to " + where + ": " + reason;
    return nullptr;
  }
  telnet_ = nullptr;
  if (protocol_ == Protocol::kRaw) return socket;
  auto telnet = std::make_unique<TelnetComPort>(std::move(socket), &SystemClock());
  if (!telnet->Negotiate(kAnswerTimeoutUs, &reason)) {
    *error = "cannot set up " + where + ": " + reason;
    return nullptr;
  }
  if (!telnet->SetPortSettings(baud_, kAnswerTimeoutUs)) {
    *error = "cannot set up " + where + ": the server did not take raw 8N1 at " +
             std::to_string(baud_) + " baud";
    return nullptr;
  }
  telnet_ = telnet.get();
  return telnet;
}

void TcpSerialLine::MarkGone() {
  if (socket_ == nullptr) return;
  socket_.reset();
  telnet_ = nullptr;
  next_reconnect_us_ = NowUs() + kReconnectIntervalUs;
  if (notice) {
    const std::string text = "SerialLine(): Device " + line_ + " Gone, Waiting For It\n";
    notice(text.c_str());
  }
}

bool TcpSerialLine::TryReconnect() {
  const int64_t now = NowUs();
  if (now < next_reconnect_us_) return false;
  std::string ignored;
  socket_ = Connect(&ignored);
  // Counted from the end of the try: a try that waited long is not repeated
  // at once.
  next_reconnect_us_ = NowUs() + kReconnectIntervalUs;
  if (socket_ == nullptr) return false;
  if (notice) {
    const std::string text =
        "SerialLine(): Device " + line_ + " Back At " + std::to_string(baud_) + " Baud\n";
    notice(text.c_str());
  }
  return true;
}

bool TcpSerialLine::FillInput() {
  if (input_start_ == input_end_) input_start_ = input_end_ = 0;
  if (input_end_ == kInputSize) return true;
  const ptrdiff_t got = socket_->Receive(input_ + input_end_, kInputSize - input_end_);
  if (got < 0) return false;
  input_end_ += static_cast<size_t>(got);
  return true;
}

bool TcpSerialLine::SetBaud(uint32_t baud) {
  if (!IsLineSpeed(baud)) return false;
  // Remembered even while gone: it is set again on return.
  baud_ = baud;
  if (socket_ == nullptr) return false;
  if (telnet_ == nullptr) return true;  // raw: the far end's speed is its own
  if (telnet_->SetPortSettings(baud, kAnswerTimeoutUs)) return true;
  if (telnet_->ended()) MarkGone();
  return false;
}

void TcpSerialLine::Write(const uint8_t* data, size_t n) {
  if (socket_ == nullptr || n == 0) return;
  // As a port's driver: room for a buffer's worth beyond what is on the line.
  const int64_t byte_us = 10 * 1000000 / static_cast<int64_t>(baud_);
  SleepUntil(line_free_us_ - kDriverBufferBytes * byte_us);
  if (!socket_->Send(data, n)) {
    MarkGone();
    return;
  }
  line_free_us_ = std::max(line_free_us_, NowUs()) + static_cast<int64_t>(n) * byte_us;
}

void TcpSerialLine::DrainOutput() {
  if (socket_ != nullptr) SleepUntil(line_free_us_);
}

bool TcpSerialLine::ByteWaiting() {
  if (input_start_ < input_end_) return true;
  if (socket_ == nullptr) return false;
  if (!FillInput()) {
    MarkGone();
    return false;
  }
  return input_start_ < input_end_;
}

bool TcpSerialLine::ReadWaitingByte(uint8_t* byte) {
  if (!ByteWaiting()) return false;
  *byte = input_[input_start_++];
  return true;
}

LineWaitResult TcpSerialLine::WaitReadable(int64_t timeout_us) {
  const int64_t deadline = timeout_us < 0 ? -1 : NowUs() + timeout_us;
  for (;;) {
    if (input_start_ < input_end_) return LineWaitResult::kReadable;
    const int64_t left = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - NowUs());

    if (socket_ == nullptr) {
      if (TryReconnect()) continue;
      if (left == 0) return LineWaitResult::kGone;
      const int64_t until_retry = std::max<int64_t>(0, next_reconnect_us_ - NowUs());
      PollServingBreak(-1, 0, left < 0 ? until_retry : std::min(until_retry, left));
      continue;
    }

    if (socket_->WaitReadable(left) == LineWaitResult::kGone || !FillInput()) {
      MarkGone();
      return input_start_ < input_end_ ? LineWaitResult::kReadable : LineWaitResult::kGone;
    }
    if (input_start_ < input_end_) return LineWaitResult::kReadable;
    if (deadline >= 0 && NowUs() >= deadline) return LineWaitResult::kTimedOut;
  }
}
