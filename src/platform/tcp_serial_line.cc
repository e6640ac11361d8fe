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

constexpr uint32_t kSpeeds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// Where |baud| is among the line speeds; -1 when it is none.
int SpeedIndex(uint32_t baud) {
  const auto* at = std::find(std::begin(kSpeeds), std::end(kSpeeds), baud);
  return at == std::end(kSpeeds) ? -1 : static_cast<int>(at - std::begin(kSpeeds));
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
  // Data that comes while the server's answers are awaited is the line's
  // input like any other, within the same bound.
  telnet->on_data_while_waiting = [this](const uint8_t* data, size_t n) { KeepInput(data, n); };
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

bool TcpSerialLine::TryComeBack() {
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

ptrdiff_t TcpSerialLine::ReadInput(uint8_t* out, size_t room) {
  return socket_->Receive(out, room);
}

LineWaitResult TcpSerialLine::WaitForInput(int64_t timeout_us) {
  return socket_->WaitReadable(timeout_us);
}

bool TcpSerialLine::SetBaud(uint32_t baud) {
  LineUsed();
  const int index = SpeedIndex(baud);
  if (index < 0) return false;
  // Remembered even while gone: it is set again on return.
  baud_ = baud;
  if (socket_ == nullptr) return false;
  if (telnet_ == nullptr) return true;  // raw: the far end's speed is its own
  if (telnet_->SetPortSettings(baud, kAnswerTimeoutUs)) return true;
  if (telnet_->ended()) {
    MarkGone();
    return false;
  }
  // The speed negotiation finds out whether the line carries bytes anyway;
  // the operator is told why it may not.
  const uint32_t bit = 1u << index;
  if (notice && (told_refused_ & bit) == 0) {
    const std::string text = "SerialLine(): Server Of " + line_ + " Did Not Set " +
                             std::to_string(baud) + " Baud, Going On\n";
    notice(text.c_str());
  }
  told_refused_ |= bit;
  return false;
}

void TcpSerialLine::Write(const uint8_t* data, size_t n) {
  LineUsed();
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
  LineUsed();
  if (socket_ != nullptr) SleepUntil(line_free_us_);
}
