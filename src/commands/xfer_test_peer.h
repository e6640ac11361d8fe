// A scripted workstation for the transfer tests: an ordered list of what it
// sends and what it expects this side to send, played over FakeSerialLine.
// Bytes from this side are checked one at a time, so it does not matter how
// the port layer splits its writes. Blocks of two or more bytes carry the
// 16-bit sum trailer and the acknowledgement exchange; 0 or 1 byte go raw.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fake_serial_line.h"

using Bytes = std::vector<uint8_t>;

inline Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class ScriptedWorkstation {
 public:
  explicit ScriptedWorkstation(FakeSerialLine* line) : line_(line) {
    line_->responder = [this](const uint8_t* data, size_t n) {
      for (size_t i = 0; i < n; ++i) Take(data[i]);
    };
  }
  ~ScriptedWorkstation() { line_->responder = nullptr; }
  ScriptedWorkstation(const ScriptedWorkstation&) = delete;
  ScriptedWorkstation& operator=(const ScriptedWorkstation&) = delete;

  // Raw bytes to this side.
  ScriptedWorkstation& Send(Bytes bytes, std::string label = "") {
    ops_.push_back({Op::kSend, std::move(bytes), std::move(label), nullptr});
    return *this;
  }
  // A block to this side: the frame, this side's 'Y', the echo.
  ScriptedWorkstation& SendBlock(const Bytes& payload, const std::string& label = "") {
    if (payload.size() <= 1) return Send(payload, label);
    Send(Framed(payload), label);
    Expect({'Y'}, label + " ack");
    return Send({'Y'}, label + " echo");
  }
  // Raw bytes this side must send next.
  ScriptedWorkstation& Expect(Bytes bytes, std::string label = "") {
    ops_.push_back({Op::kExpect, std::move(bytes), std::move(label), nullptr});
    return *this;
  }
  // A block this side must send next: its frame, our 'Y', its echo.
  ScriptedWorkstation& ExpectBlock(const Bytes& payload, const std::string& label = "") {
    if (payload.size() <= 1) return Expect(payload, label);
    Expect(Framed(payload), label);
    Send({'Y'}, label + " ack");
    return Expect({'Y'}, label + " echo");
  }
  // Runs |fn| when the script gets here (between a byte and the next).
  ScriptedWorkstation& Do(std::function<void()> fn) {
    ops_.push_back({Op::kCall, {}, "", std::move(fn)});
    return *this;
  }

  // Plays the leading sends; call once the script is complete.
  void Start() { Run(); }

  bool finished() const { return error_.empty() && current_ == ops_.size(); }
  // The first deviation from the script, empty while there is none.
  const std::string& error() const { return error_; }
  // Bytes this side sent once the script had ended or gone wrong.
  const Bytes& extra() const { return extra_; }
  // Where the script stands, for messages.
  std::string Where() const {
    if (!error_.empty()) return error_;
    if (current_ < ops_.size()) return "stopped at step '" + ops_[current_].label + "'";
    return "finished";
  }

  static Bytes Framed(const Bytes& payload) {
    Bytes frame = payload;
    unsigned sum = 0;
    for (uint8_t b : payload) sum += b;
    frame.push_back(static_cast<uint8_t>(sum >> 8));
    frame.push_back(static_cast<uint8_t>(sum));
    return frame;
  }

 private:
  struct Op {
    enum Kind { kSend, kExpect, kCall } kind;
    Bytes bytes;
    std::string label;
    std::function<void()> fn;
  };

  void Run() {
    while (error_.empty() && current_ < ops_.size()) {
      Op& op = ops_[current_];
      if (op.kind == Op::kExpect) {
        if (position_ < op.bytes.size()) return;
        position_ = 0;
      } else if (op.kind == Op::kSend) {
        line_->Arrive(op.bytes);
      } else {
        op.fn();
      }
      ++current_;
    }
  }

  void Take(uint8_t byte) {
    if (!error_.empty() || current_ == ops_.size()) {
      extra_.push_back(byte);
      return;
    }
    Op& op = ops_[current_];
    if (op.kind != Op::kExpect || position_ >= op.bytes.size()) {
      extra_.push_back(byte);
      return;
    }
    if (op.bytes[position_] != byte) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "step '%s': byte %zu expected 0x%02X, got 0x%02X",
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
