// The setting of the line-level tests: a scripted far end on a fake clock,
// log lines caught by a fake console, every PC-level port access recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "wire/wire_format.h"
#include "platform/platform.h"
#include "serial/access_methods.h"
#include "serial/link_settings.h"
#include "serial/tick_clock.h"
#include "testing/fake_clock.h"
#include "testing/fake_console.h"
#include "testing/fake_serial_line.h"

using Bytes = std::vector<uint8_t>;

inline Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A block as it goes on the line: the payload, then its 16-bit sum high byte
// first; 0 or 1 byte go as they are.
inline Bytes Framed(const Bytes& payload) { return BlockFrame(payload.data(), payload.size()); }

// The workstation played from a script over a FakeSerialLine: what it sends,
// and what it expects this side to send, checked byte by byte as this side
// writes them. A send may come after a delay (the workstation's reaction
// time, or its pause after a speed change).
class ScriptedPeer {
 public:
  explicit ScriptedPeer(FakeSerialLine* line) : line_(line) {
    line_->responder = [this](const uint8_t* data, size_t n) {
      for (size_t i = 0; i < n; ++i) Take(data[i]);
    };
  }
  ~ScriptedPeer() { line_->responder = nullptr; }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  ScriptedPeer& Send(Bytes bytes, std::string label = "", int64_t delay_us = 0) {
    ops_.push_back({Op::kSend, std::move(bytes), std::move(label), delay_us, nullptr});
    return *this;
  }
  // A block to this side: the frame, this side's 'Y', then the echo.
  ScriptedPeer& SendBlock(const Bytes& payload, const std::string& label = "") {
    if (payload.size() <= 1) return Send(payload, label);
    Send(Framed(payload), label);
    Expect({'Y'}, label + " ack");
    return Send({'Y'}, label + " echo");
  }
  ScriptedPeer& Expect(Bytes bytes, std::string label = "") {
    ops_.push_back({Op::kExpect, std::move(bytes), std::move(label), 0, nullptr});
    return *this;
  }
  // A block from this side: its frame, our 'Y', then its echo.
  ScriptedPeer& ExpectBlock(const Bytes& payload, const std::string& label = "") {
    if (payload.size() <= 1) return Expect(payload, label);
    Expect(Framed(payload), label);
    Send({'Y'}, label + " ack");
    return Expect({'Y'}, label + " echo");
  }
  // Runs |fn| when the script gets there.
  ScriptedPeer& Do(std::function<void()> fn) {
    ops_.push_back({Op::kCall, {}, "", 0, std::move(fn)});
    return *this;
  }
  // Plays the leading sends; call once the script is complete.
  void Start() { Run(); }

  bool finished() const { return error_.empty() && current_ == ops_.size(); }
  // Where the script stands, or its first deviation.
  std::string Where() const {
    if (!error_.empty()) return error_;
    if (current_ < ops_.size()) return "stopped at '" + ops_[current_].label + "'";
    return "finished";
  }
  // What this side sent after the script ended or went wrong.
  const Bytes& extra() const { return extra_; }

 private:
  struct Op {
    enum Kind { kSend, kExpect, kCall } kind;
    Bytes bytes;
    std::string label;
    int64_t delay_us;
    std::function<void()> fn;
  };

  void Run() {
    while (error_.empty() && current_ < ops_.size()) {
      Op& op = ops_[current_];
      if (op.kind == Op::kExpect) {
        if (position_ < op.bytes.size()) return;
        position_ = 0;
      } else if (op.kind == Op::kSend) {
        line_->Arrive(op.bytes, op.delay_us);
      } else {
        op.fn();
      }
      ++current_;
    }
  }

  void Take(uint8_t byte) {
    if (!error_.empty() || current_ == ops_.size() || ops_[current_].kind != Op::kExpect) {
      extra_.push_back(byte);
      return;
    }
    const Op& op = ops_[current_];
    if (op.bytes[position_] != byte) {
      char text[200];
      std::snprintf(text, sizeof text, "at '%s': byte %zu expected 0x%02X, got 0x%02X",
                    op.label.c_str(), position_, op.bytes[position_], byte);
      error_ = text;
      extra_.push_back(byte);
      return;
    }
    ++position_;
    Run();
  }

  FakeSerialLine* line_;
  std::vector<Op> ops_;
  size_t current_ = 0;
  size_t position_ = 0;
  std::string error_;
  Bytes extra_;
};

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform.line = &line_;
    Platform.clock = &clock_;
    Platform.console = &console_;
    console_.terminal = false;
    LinkSettings = LinkSettingsData{};
    SetPortTrace([this](const PortEvent& e) { events_.push_back(e); });
    ResetTickCount();
  }
  void TearDown() override {
    SetPortTrace(nullptr);
    Platform = PlatformServices{};
    LinkSettings = LinkSettingsData{};
  }

  // How often |line| was logged.
  int Logged(const std::string& line) const {
    int count = 0;
    for (size_t at = console_.output.find(line); at != std::string::npos;
         at = console_.output.find(line, at + 1))
      ++count;
    return count;
  }

  // The events of one kind at one place (BIOS service or I/O address).
  std::vector<uint8_t> ValuesAt(PortEvent::Kind kind, uint16_t where) const {
    std::vector<uint8_t> values;
    for (const PortEvent& e : events_)
      if (e.kind == kind && e.where == where) values.push_back(e.value);
    return values;
  }

  FakeClock clock_;
  FakeSerialLine line_{&clock_};
  FakeConsole console_;
  std::vector<PortEvent> events_;
};

// The first microsecond at which a count reset at |start_us| reads |tick|.
inline int64_t TickTime(int64_t start_us, int32_t tick) {
  return start_us + (static_cast<int64_t>(tick) * 10000000 + 181) / 182;
}
