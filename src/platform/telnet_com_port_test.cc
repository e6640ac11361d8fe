#include "platform/telnet_com_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/fake_net_socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using T = TelnetComPort;

constexpr int64_t kTimeoutUs = 3000000;

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// A serial server as far as the telnet layer can tell: it answers the
// COM-PORT-OPTION offer as told, and each setting with the value it holds
// (the value asked for, unless |speed_answer| says otherwise).
struct ScriptedServer {
  enum class Offer { kTake, kRefuse, kIgnore, kHangUp };
  Offer offer = Offer::kTake;
  bool answers_settings = true;
  uint32_t speed_answer = 0;  // 0: the speed asked for
  Bytes pending;              // what was sent and not yet looked at

  void Hear(FakeNetSocket* socket, const uint8_t* data, size_t n) {
    pending.insert(pending.end(), data, data + n);
    for (;;) {
      if (pending.size() >= 3 && pending[0] == T::kIac && pending[1] == T::kWill) {
        if (pending[2] == T::kComPort && offer == Offer::kHangUp) socket->closed = true;
        if (pending[2] == T::kComPort && (offer == Offer::kTake || offer == Offer::kRefuse))
          socket->Arrive({T::kIac, offer == Offer::kTake ? T::kDo : T::kDont, T::kComPort});
        pending.erase(pending.begin(), pending.begin() + 3);
        continue;
      }
      const auto se = std::find(pending.begin(), pending.end(), T::kSe);
      if (pending.size() >= 4 && pending[1] == T::kSb && se != pending.end()) {
        Bytes answer(pending.begin(), se + 1);
        answer[3] = static_cast<uint8_t>(answer[3] + T::kServerOffset);
        if (answer[3] == T::kServerOffset + T::kSetBaudrate && speed_answer != 0) {
          for (int i = 0; i < 4; ++i)
            answer[4 + i] = static_cast<uint8_t>(speed_answer >> (24 - 8 * i));
        }
        if (answers_settings) socket->Arrive(answer);
        pending.erase(pending.begin(), se + 1);
        continue;
      }
      if (pending.size() >= 3 && pending[0] == T::kIac) {
        pending.erase(pending.begin(), pending.begin() + 3);
        continue;
      }
      return;
    }
  }
};

class TelnetComPortTest : public testing::Test {
 protected:
  TelnetComPortTest() {
    auto socket = std::make_unique<FakeNetSocket>(&clock_);
    socket_ = socket.get();
    socket_->responder = [this](const uint8_t* data, size_t n) { server_.Hear(socket_, data, n); };
    port_ = std::make_unique<TelnetComPort>(std::move(socket), &clock_);
    port_->on_data_while_waiting = [this](const uint8_t* data, size_t n) {
      waited_.insert(waited_.end(), data, data + n);
    };
  }

  // Everything the port has received as data, until nothing is waiting.
  Bytes ReceiveAll() {
    Bytes got;
    uint8_t buffer[16];
    for (ptrdiff_t n; (n = port_->Receive(buffer, sizeof buffer)) > 0;)
      got.insert(got.end(), buffer, buffer + n);
    return got;
  }

  FakeClock clock_;
  ScriptedServer server_;
  // Data handed on while an answer was awaited.
  Bytes waited_;
  FakeNetSocket* socket_;
  std::unique_ptr<TelnetComPort> port_;
};

TEST_F(TelnetComPortTest, DataPassesUnchangedWithEveryIacDoubledOnTheWire) {
  std::string error;
  ASSERT_TRUE(port_->Negotiate(kTimeoutUs, &error)) << error;
  socket_->sent.clear();
  const Bytes data = {0x00, T::kIac, 0x41, T::kIac, T::kIac, 0x0D};
  ASSERT_TRUE(port_->Send(data.data(), data.size()));
  EXPECT_EQ(socket_->sent, (Bytes{0x00, T::kIac, T::kIac, 0x41, T::kIac, T::kIac, T::kIac,
                                  T::kIac, 0x0D}));

  // Commands among the data are taken out: a doubled IAC, a no-op (241), a
  // modem-state notice, an offer of echo (refused).
  socket_->sent.clear();
  socket_->Arrive({0x10, T::kIac, T::kIac, 0x11, T::kIac, 241, 0x12, T::kIac, T::kSb,
                   T::kComPort, 107, 0x30, T::kIac, T::kSe, T::kIac, T::kWill, 1, 0x13});
  EXPECT_EQ(port_->WaitReadable(0), LineWaitResult::kReadable);
  EXPECT_EQ(ReceiveAll(), (Bytes{0x10, T::kIac, 0x11, 0x12, 0x13}));
  EXPECT_EQ(socket_->sent, (Bytes{T::kIac, T::kDont, 1}));
}

TEST_F(TelnetComPortTest, OffersOnlyWhatItCanDoAndNeverAnswersAnAnswer) {
  std::string error;
  ASSERT_TRUE(port_->Negotiate(kTimeoutUs, &error)) << error;
  socket_->sent.clear();
  // Agreement to what it asked for needs no reply; what it cannot do is
  // refused; binary mode switched off is agreed to.
  socket_->Arrive({T::kIac, T::kDo, T::kBinary, T::kIac, T::kWill, T::kBinary, T::kIac, T::kDo,
                   24, T::kIac, T::kWill, 5, T::kIac, T::kWont, T::kBinary});
  ReceiveAll();
  EXPECT_EQ(socket_->sent, (Bytes{T::kIac, T::kWont, 24, T::kIac, T::kDont, 5, T::kIac, T::kDont,
                                  T::kBinary}));
}

TEST_F(TelnetComPortTest, SetsRaw8N1WithoutFlowControlAtTheSpeedAndReadsTheAnswerBack) {
  std::string error;
  ASSERT_TRUE(port_->Negotiate(kTimeoutUs, &error)) << error;
  EXPECT_TRUE(Contains(socket_->sent, {T::kIac, T::kWill, T::kComPort}));
  EXPECT_TRUE(
      Contains(socket_->sent, {T::kIac, T::kWill, T::kBinary, T::kIac, T::kDo, T::kBinary}));
  socket_->sent.clear();
  ASSERT_TRUE(port_->SetPortSettings(38400, kTimeoutUs));
  EXPECT_EQ(socket_->sent,
            (Bytes{T::kIac, T::kSb, T::kComPort, 1, 0x00, 0x00, 0x96, 0x00, T::kIac, T::kSe,
                   T::kIac, T::kSb, T::kComPort, 2, 8, T::kIac, T::kSe,
                   T::kIac, T::kSb, T::kComPort, 3, 1, T::kIac, T::kSe,
                   T::kIac, T::kSb, T::kComPort, 4, 1, T::kIac, T::kSe,
                   T::kIac, T::kSb, T::kComPort, 5, 1, T::kIac, T::kSe}));

  // A server whose port cannot go that fast answers with the speed it has.
  server_.speed_answer = 57600;
  EXPECT_FALSE(port_->SetPortSettings(115200, kTimeoutUs));
  // Data that came with the answers is handed on, not lost.
  server_.speed_answer = 0;
  socket_->Arrive({0x55});
  ASSERT_TRUE(port_->SetPortSettings(9600, kTimeoutUs));
  EXPECT_EQ(waited_, Bytes{0x55});
  EXPECT_EQ(ReceiveAll(), Bytes{});
}

TEST_F(TelnetComPortTest, AServerWithoutTheOptionIsToldApartAndNotWaitedForLong) {
  struct Case {
    const char* what;
    ScriptedServer::Offer offer;
    bool answers_settings;
    bool negotiated, set;
    const char* error;
  };
  const Case cases[] = {
      {"refuses the option", ScriptedServer::Offer::kRefuse, true, false, false,
       "the server refused the COM-PORT-OPTION (RFC 2217)"},
      {"never answers the offer", ScriptedServer::Offer::kIgnore, true, false, false,
       "the server did not answer the COM-PORT-OPTION (RFC 2217)"},
      {"hangs up instead", ScriptedServer::Offer::kHangUp, true, false, false,
       "the connection ended"},
      {"takes it, never answers a setting", ScriptedServer::Offer::kTake, false, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    ScriptedServer server;
    server.offer = c.offer;
    server.answers_settings = c.answers_settings;
    auto owned = std::make_unique<FakeNetSocket>(&clock);
    FakeNetSocket* socket = owned.get();
    socket->responder = [&](const uint8_t* data, size_t n) { server.Hear(socket, data, n); };
    TelnetComPort port(std::move(owned), &clock);
    const int64_t began = clock.NowMicros();
    std::string error;
    EXPECT_EQ(port.Negotiate(kTimeoutUs, &error), c.negotiated);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(port.SetPortSettings(9600, kTimeoutUs), c.set);
    EXPECT_LE(clock.NowMicros() - began, 2 * kTimeoutUs);
  }
}

TEST_F(TelnetComPortTest, AConnectionThatEndsIsReportedOnceItsDataIsTaken) {
  std::string error;
  ASSERT_TRUE(port_->Negotiate(kTimeoutUs, &error)) << error;
  socket_->Arrive({0x01, T::kIac});  // a command cut off by the end
  socket_->closed = true;
  EXPECT_EQ(port_->WaitReadable(kTimeoutUs), LineWaitResult::kReadable);
  uint8_t buffer[4];
  EXPECT_EQ(port_->Receive(buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], 0x01);
  EXPECT_EQ(port_->Receive(buffer, sizeof buffer), -1);
  EXPECT_TRUE(port_->ended());
  EXPECT_FALSE(port_->SetPortSettings(9600, kTimeoutUs));
  EXPECT_FALSE(port_->Send(buffer, 1));
}

}  // namespace
