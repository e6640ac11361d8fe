#include "platform/telnet_com_port.h"

#include <algorithm>

namespace {

// Subnegotiations longer than any COM-PORT-OPTION answer are not kept whole.
constexpr size_t kMaxSubnegotiation = 64;
// RFC 2217 values of the settings asked for.
constexpr uint8_t kDataBits8 = 8, kParityNone = 1, kStopBits1 = 1, kNoFlowControl = 1;

}  // namespace

TelnetComPort::TelnetComPort(std::unique_ptr<NetSocket> socket, MonotonicClock* clock)
    : socket_(std::move(socket)), clock_(clock) {}

bool TelnetComPort::Negotiate(int64_t timeout_us, std::string* error) {
  ours_[kBinary] = theirs_[kBinary] = true;
  ours_[kSuppressGoAhead] = theirs_[kSuppressGoAhead] = true;
  ours_[kComPort] = true;
  com_port_ = ComPortState::kAsked;
  if (!SendCommand(kWill, kBinary) || !SendCommand(kDo, kBinary) ||
      !SendCommand(kWill, kSuppressGoAhead) || !SendCommand(kDo, kSuppressGoAhead) ||
      !SendCommand(kWill, kComPort)) {
    *error = "the connection ended";
    return false;
  }
  WaitUntil(timeout_us, [this] { return com_port_ != ComPortState::kAsked; });
  if (com_port_ == ComPortState::kTaken) return true;
  if (com_port_ == ComPortState::kRefused)
    *error = "the server refused the COM-PORT-OPTION (RFC 2217)";
  else if (ended_)
    *error = "the connection ended";
  else
    *error = "the server did not answer the COM-PORT-OPTION (RFC 2217)";
  return false;
}

bool TelnetComPort::SetPortSettings(uint32_t baud, int64_t timeout_us) {
  if (com_port_ != ComPortState::kTaken) return false;
  std::fill(std::begin(answered_), std::end(answered_), false);
  const uint8_t speed[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                            static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
  const struct {
    uint8_t command, value;
  } settings[] = {{kSetDatasize, kDataBits8},
                  {kSetParity, kParityNone},
                  {kSetStopsize, kStopBits1},
                  {kSetControl, kNoFlowControl}};
  if (!SendSubcommand(kSetBaudrate, speed, sizeof speed)) return false;
  for (const auto& s : settings)
    if (!SendSubcommand(s.command, &s.value, 1)) return false;
  const bool all = WaitUntil(timeout_us, [this] {
    return std::all_of(answered_ + 1, answered_ + 6, [](bool a) { return a; });
  });
  if (!all || answer_[kSetBaudrate] != baud) return false;
  for (const auto& s : settings)
    if (answer_[s.command] != s.value) return false;
  return true;
}

bool TelnetComPort::Send(const uint8_t* data, size_t n) {
  if (ended_) return false;
  const uint8_t* end = data + n;
  while (data < end) {
    // Runs without IAC go as they are; each IAC goes twice.
    const uint8_t* iac = std::find(data, end, kIac);
    const size_t run = static_cast<size_t>(iac - data) + (iac < end ? 1 : 0);
    if (!socket_->Send(data, run)) break;
    if (iac < end && !socket_->Send(iac, 1)) break;
    data += run;
  }
  if (data < end) ended_ = true;
  return !ended_;
}

ptrdiff_t TelnetComPort::Receive(uint8_t* out, size_t max) {
  if (ended_) return -1;
  const ptrdiff_t got = socket_->Receive(out, max);
  if (got < 0) {
    ended_ = true;
    return -1;
  }
  return static_cast<ptrdiff_t>(Decode(out, static_cast<size_t>(got)));
}

LineWaitResult TelnetComPort::WaitReadable(int64_t timeout_us) {
  // The end is for Receive to tell.
  if (ended_) return LineWaitResult::kReadable;
  if (socket_->WaitReadable(timeout_us) == LineWaitResult::kTimedOut)
    return LineWaitResult::kTimedOut;
  return LineWaitResult::kReadable;
}

size_t TelnetComPort::Decode(uint8_t* bytes, size_t n) {
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i)
    if (TakeByte(bytes[i])) bytes[kept++] = bytes[i];
  return kept;
}

template <typename Done>
bool TelnetComPort::WaitUntil(int64_t timeout_us, Done done) {
  const int64_t deadline = timeout_us < 0 ? -1 : clock_->NowMicros() + timeout_us;
  uint8_t buffer[512];
  for (;;) {
    if (done()) return true;
    if (ended_) return false;
    // One read at a time, each followed by a look at |done| and the clock:
    // a server that floods data is not read for ever.
    const ptrdiff_t got = socket_->Receive(buffer, sizeof buffer);
    if (got < 0) {
      ended_ = true;
      continue;
    }
    const size_t data = Decode(buffer, static_cast<size_t>(got));
    if (data > 0 && on_data_while_waiting) on_data_while_waiting(buffer, data);
    const int64_t left = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - clock_->NowMicros());
    if (left == 0) return done();
    if (got == 0 && socket_->WaitReadable(left) == LineWaitResult::kGone) ended_ = true;
  }
}

bool TelnetComPort::TakeByte(uint8_t byte) {
  switch (parse_) {
    case Parse::kData:
      if (byte != kIac) return true;
      parse_ = Parse::kIac;
      return false;
    case Parse::kIac:
      parse_ = Parse::kData;
      if (byte == kIac) return true;  // a doubled IAC is one data byte
      if (byte >= kWill) {
        verb_ = byte;
        parse_ = Parse::kVerb;
      } else if (byte == kSb) {
        sub_.clear();
        parse_ = Parse::kSub;
      }
      // Any other command (NOP, go-ahead, ...) carries nothing for us.
      return false;
    case Parse::kVerb:
      parse_ = Parse::kData;
      TakeOption(verb_, byte);
      return false;
    case Parse::kSub:
      if (byte == kIac)
        parse_ = Parse::kSubIac;
      else if (sub_.size() < kMaxSubnegotiation)
        sub_.push_back(byte);
      return false;
    case Parse::kSubIac:
      if (byte == kSe) {
        parse_ = Parse::kData;
        TakeSubnegotiation();
        return false;
      }
      parse_ = Parse::kSub;
      if (byte == kIac && sub_.size() < kMaxSubnegotiation) sub_.push_back(byte);
      return false;
  }
  return false;
}

// Each request is answered only when it would change the option's state, so
// that two parties never answer each other's answers for ever.
void TelnetComPort::TakeOption(uint8_t verb, uint8_t option) {
  const bool we_may = option == kBinary || option == kSuppressGoAhead || option == kComPort;
  const bool they_may = option == kBinary || option == kSuppressGoAhead;
  switch (verb) {
    case kDo:
      if (option == kComPort && com_port_ == ComPortState::kAsked) com_port_ = ComPortState::kTaken;
      if (we_may && !ours_[option]) {
        ours_[option] = true;
        SendCommand(kWill, option);
      } else if (!we_may) {
        SendCommand(kWont, option);
      }
      return;
    case kDont:
      if (option == kComPort) com_port_ = ComPortState::kRefused;
      if (ours_[option]) {
        ours_[option] = false;
        SendCommand(kWont, option);
      }
      return;
    case kWill:
      if (they_may && !theirs_[option]) {
        theirs_[option] = true;
        SendCommand(kDo, option);
      } else if (!they_may) {
        SendCommand(kDont, option);
      }
      return;
    case kWont:
      if (theirs_[option]) {
        theirs_[option] = false;
        SendCommand(kDont, option);
      }
      return;
  }
}

void TelnetComPort::TakeSubnegotiation() {
  if (sub_.size() < 2 || sub_[0] != kComPort) return;
  const uint8_t command = sub_[1];
  if (command <= kServerOffset || command > kServerOffset + kSetControl) return;
  const size_t index = command - kServerOffset;
  uint32_t value = 0;
  for (size_t i = 2; i < sub_.size(); ++i) value = (value << 8) | sub_[i];
  // A setting's answer is one byte; the speed's is four.
  const size_t expected = index == kSetBaudrate ? 4 : 1;
  if (sub_.size() != 2 + expected) return;
  answer_[index] = value;
  answered_[index] = true;
}

bool TelnetComPort::SendCommand(uint8_t verb, uint8_t option) {
  const uint8_t command[3] = {kIac, verb, option};
  if (!ended_ && !socket_->Send(command, sizeof command)) ended_ = true;
  return !ended_;
}

bool TelnetComPort::SendSubcommand(uint8_t command, const uint8_t* value, size_t n) {
  std::vector<uint8_t> message = {kIac, kSb, kComPort, command};
  for (size_t i = 0; i < n; ++i) {
    message.push_back(value[i]);
    if (value[i] == kIac) message.push_back(kIac);
  }
  message.push_back(kIac);
  message.push_back(kSe);
  if (!ended_ && !socket_->Send(message.data(), message.size())) ended_ = true;
  return !ended_;
}
