// A network line whose server floods Glimbrel with data while it is in the
// 300-baud parameter exchange, which takes a byte every line time: Glimbrel
// holds a bounded input and lets TCP push back (or, while it waits for a
// serial server's answer, drops what does not fit, as a UART overruns), so
// its memory stays flat; when the server drops the connection and takes it
// again, the link is set up as if nothing had happened.
//
// The server is the test's own: it listens on a loopback port the system
// picks, speaks as much telnet and COM-PORT-OPTION as Glimbrel asks for
// (rfc2217:) or none (tcp:), and plays the workstation afterwards.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wire/protocol.h"
#include "tests/support/harness.h"
#include "tests/support/screen_text.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 60000;
// Far more than the kernel's socket buffers on both sides hold: a Glimbrel
// that read without bound would take most of it.
constexpr long long kFloodCap = 64LL << 20;
// Resident memory may grow this much over the flood (log text, allocator
// slack); a read without bound grows by tens of MiB.
constexpr long long kMemorySlack = 2LL << 20;
// A send that finds no room for this long means Glimbrel's side is full:
// TCP is pushing back.
constexpr int kPushedBackMs = 1000;

constexpr uint8_t kIac = 255, kDo = 253, kWill = 251, kSb = 250, kSe = 240, kComPort = 44,
                  kServerOffset = 100;

// One connection as the server sees it: data bytes received (telnet taken
// out and answered when |telnet|), data sent (IAC doubled when |telnet|).
class ServerSide {
 public:
  ServerSide(int fd, bool telnet) : fd_(fd), telnet_(telnet) {}
  ~ServerSide() {
    if (fd_ >= 0) close(fd_);
  }
  ServerSide(const ServerSide&) = delete;
  ServerSide& operator=(const ServerSide&) = delete;

  // Reads what has come (waiting up to |wait_ms|); false once it ended.
  bool Hear(int wait_ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return true;
    uint8_t buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
    for (ssize_t i = 0; i < got; ++i) Take(buffer[i]);
    return true;
  }

  // Sends |byte| as data; false once the connection failed.
  bool SendData(uint8_t byte) {
    std::vector<uint8_t> bytes = {byte};
    if (telnet_ && byte == kIac) bytes.push_back(kIac);
    return SendRaw(bytes);
  }

  // Sends as much of |n| flood bytes as there is room for, at once; the
  // count taken, -1 once the connection failed.
  ssize_t Flood(const uint8_t* bytes, size_t n) {
    const ssize_t sent = send(fd_, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return sent;
  }
  bool WaitForRoom(int wait_ms) {
    pollfd p = {fd_, POLLOUT, 0};
    return poll(&p, 1, wait_ms) > 0 && (p.revents & POLLOUT) != 0;
  }

  // Ends the connection with a reset: what Glimbrel has not read yet is
  // thrown away by its kernel, as when a server restarts.
  void Reset() {
    const linger abort_close = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    close(fd_);
    fd_ = -1;
  }

  std::vector<uint8_t> data;  // data bytes received, not yet looked at
  int settings_answered = 0;

 private:
  bool SendRaw(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno == EAGAIN) {
        WaitForRoom(100);
        continue;
      }
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }

  // The smallest serial server that Glimbrel's telnet side is content with:
  // the COM-PORT-OPTION taken, each setting answered with the value asked.
  void Take(uint8_t byte) {
    if (!telnet_) {
      data.push_back(byte);
      return;
    }
    switch (state_) {
      case State::kData:
        if (byte == kIac)
          state_ = State::kCommand;
        else
          data.push_back(byte);
        return;
      case State::kCommand:
        state_ = State::kData;
        if (byte == kIac) {
          data.push_back(byte);
        } else if (byte == kSb) {
          sub_.clear();
          state_ = State::kSub;
        } else if (byte >= kWill) {
          verb_ = byte;
          state_ = State::kVerb;
        }
        return;
      case State::kVerb:
        state_ = State::kData;
        if (verb_ == kWill && byte == kComPort) SendRaw({kIac, kDo, kComPort});
        if (verb_ == kDo) SendRaw({kIac, kWill, byte});
        return;
      case State::kSub:
        if (byte == kIac)
          state_ = State::kSubIac;
        else
          sub_.push_back(byte);
        return;
      case State::kSubIac:
        if (byte != kSe) {
          sub_.push_back(byte);
          state_ = State::kSub;
          return;
        }
        state_ = State::kData;
        if (sub_.size() >= 2 && sub_[0] == kComPort) {
          std::vector<uint8_t> answer = {kIac, kSb, kComPort,
                                         static_cast<uint8_t>(sub_[1] + kServerOffset)};
          for (size_t i = 2; i < sub_.size(); ++i) {
            answer.push_back(sub_[i]);
            if (sub_[i] == kIac) answer.push_back(kIac);
          }
          answer.push_back(kIac);
          answer.push_back(kSe);
          SendRaw(answer);
          ++settings_answered;
        }
        return;
    }
  }

  enum class State { kData, kCommand, kVerb, kSub, kSubIac };
  int fd_;
  bool telnet_;
  State state_ = State::kData;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sub_;
};

struct FloodCase {
  const char* name;
  const char* scheme;
  bool telnet;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class FloodingServer : public testing::TestWithParam<FloodCase> {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (glimbrel_ != nullptr) glimbrel_->Kill();
    if (listener_ >= 0) close(listener_);
  }

  // The next connection Glimbrel makes; null when none came in time.
  std::unique_ptr<ServerSide> Accept(bool telnet) {
    for (const int64_t end = NowMs() + kLimitMs; NowMs() < end && !stop_;) {
      pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return std::make_unique<ServerSide>(fd, telnet);
    }
    return nullptr;
  }

  // Plays the workstation's side of the parameter exchange until Glimbrel
  // has answered all four bytes with DoneByte: a byte that came while
  // Glimbrel dropped one, or an answer out of step, starts it over.
  bool ExchangeParameters(ServerSide& side) {
    const uint8_t steps[] = {kMethodBiosByte, 0 /* 300 baud */, 3 /* seconds */, 0 /* retries */};
    for (const int64_t end = NowMs() + kLimitMs; NowMs() < end && !stop_;) {
      size_t step = 0;
      for (; step < sizeof steps; ++step) {
        side.data.clear();
        if (!side.SendData(steps[step])) return false;
        // The answer, or silence for a second: a dropped byte, so start over.
        for (const int64_t wait = NowMs() + 1000; side.data.empty() && NowMs() < wait;)
          if (!side.Hear(50)) return false;
        if (side.data.empty() || side.data.front() != DoneByte) break;
      }
      if (step == sizeof steps) return true;
      // Let an exchange out of step fail and Glimbrel go back to its start.
      for (const int64_t settle = NowMs() + 500; NowMs() < settle;)
        if (!side.Hear(50)) return false;
    }
    return false;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::unique_ptr<Process> glimbrel_;
};

TEST_P(FloodingServer, MemoryStaysFlatAndTheLinkIsSetUpAfterwards) {
  const FloodCase& c = GetParam();
  const std::string line = std::string(c.scheme) + "127.0.0.1:" + std::to_string(port_);
  std::atomic<bool> flood{false}, flooded{false}, exchanged{false};
  std::atomic<long long> sent_total{0};
  std::atomic<bool> pushed_back{false};
  server_ = std::thread([&] {
    std::unique_ptr<ServerSide> side = Accept(c.telnet);
    if (side == nullptr) return;
    while (!flood && !stop_) side->Hear(20);
    std::vector<uint8_t> zeros(64 << 10, 0x00);  // never a method byte, never IAC
    int64_t room_since = NowMs();
    while (sent_total < kFloodCap && !stop_) {
      side->Hear(0);
      const ssize_t sent = side->Flood(zeros.data(), zeros.size());
      if (sent < 0) break;
      if (sent > 0) {
        sent_total += sent;
        room_since = NowMs();
        continue;
      }
      if (!side->WaitForRoom(50) && NowMs() - room_since >= kPushedBackMs) {
        pushed_back = true;
        break;
      }
    }
    flooded = true;
    // Wait for the figures to be read before letting go.
    while (flood && !stop_) side->Hear(20);
    side->Reset();
    side = Accept(c.telnet);
    if (side != nullptr && ExchangeParameters(*side)) exchanged = true;
  });

  ScopedTempDir dir;
  SpawnOptions spawn;
  spawn.cwd = dir.path();  // drive C:, never touched here
  spawn.env = {"TERM=xterm", "TZ=UTC"};
  std::string error;
  glimbrel_ = Process::Start({BuiltProgram("glimbrel"), "-v", "--com2=" + line}, spawn, &error);
  ASSERT_NE(glimbrel_, nullptr) << error;
  ASSERT_TRUE(WaitForShown(*glimbrel_, "Press Return Key To Begin", kLimitMs))
      << glimbrel_->Output() << glimbrel_->Errors();
  ASSERT_TRUE(glimbrel_->Send("\r"));
  ASSERT_TRUE(WaitForShown(*glimbrel_, "main(): Getting Communication Parameters...", kLimitMs))
      << glimbrel_->Output() << glimbrel_->Errors();

  const long long before = ResidentBytes(glimbrel_->pid());
  ASSERT_GT(before, 0);
  flood = true;
  for (const int64_t end = NowMs() + kLimitMs; !flooded && NowMs() < end;) usleep(20000);
  ASSERT_TRUE(flooded) << "the flood did not end";
  const long long peak = PeakResidentBytes(glimbrel_->pid());
  const long long after = ResidentBytes(glimbrel_->pid());
  std::printf("%s: %lld bytes sent (%s), resident %lld KiB before, %lld KiB after, peak %lld KiB\n",
              c.name, sent_total.load(), pushed_back ? "pushed back" : "all of it", before >> 10,
              after >> 10, peak >> 10);
  EXPECT_LT(peak - before, kMemorySlack) << sent_total << " bytes sent";
  EXPECT_GT(sent_total, 0);
  flood = false;  // the server drops the connection and takes the next

  ASSERT_TRUE(
      WaitForShown(*glimbrel_, "SerialLine(): Device " + line + " Back At 300 Baud", kLimitMs))
      << ShownSince(*glimbrel_);
  for (const int64_t end = NowMs() + kLimitMs; !exchanged && NowMs() < end;) usleep(20000);
  EXPECT_TRUE(exchanged) << "the parameter exchange after the flood failed\n"
                         << ShownSince(*glimbrel_).substr(0, 4000);
  EXPECT_TRUE(glimbrel_->Running());
}

INSTANTIATE_TEST_SUITE_P(Lines, FloodingServer,
                         testing::Values(FloodCase{"RawTcp", "tcp:", false},
                                         FloodCase{"Rfc2217", "rfc2217:", true}),
                         [](const testing::TestParamInfo<FloodCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace e2e
