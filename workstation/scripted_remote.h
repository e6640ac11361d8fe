// Test support: a Glimbrel played from a script on a FakeSerialLine. Each
// step waits for the exact bytes the workstation must write next and then
// queues Glimbrel's reply. A step with no reply plays a byte that Glimbrel
// dropped while flushing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/protocol.h"
#include "wire/wire_format.h"
#include "testing/fake_clock.h"
#include "testing/fake_serial_line.h"
#include "workstation/peer.h"

using Bytes = std::vector<uint8_t>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes Frame(const Bytes& payload) {
  return BlockFrame(payload.data(), payload.size());
}

class ScriptedRemote {
 public:
  ScriptedRemote() {
    line.responder = [this](const uint8_t* data, size_t n) {
      pending_.insert(pending_.end(), data, data + n);
      Match();
    };
    ws.line = &line;
    ws.clock = &clock;
  }

  // When the workstation has written |expect|, Glimbrel answers |reply|.
  ScriptedRemote& On(const Bytes& expect, const Bytes& reply = {},
                     int64_t delay_us = 2000) {
    steps_.push_back({expect, reply, delay_us});
    return *this;
  }
  // Glimbrel's end of a block the workstation sends: 'Y', then the echo,
  // then |after| (Glimbrel's next byte).
  ScriptedRemote& TakesBlock(const Bytes& payload, const Bytes& after = {}) {
    if (payload.size() <= 1) return On(payload, after);
    On(Frame(payload), {AckByte});
    return On({AckByte}, after);
  }
  // Glimbrel's end of a block it sends when the workstation writes
  // |request|: the frame, then the echo of the workstation's 'Y'.
  ScriptedRemote& GivesBlock(const Bytes& request, const Bytes& payload) {
    if (payload.size() <= 1) return On(request, payload);
    On(request, Frame(payload));
    return On({AckByte}, {AckByte});
  }
  // The opening of a command: one probe, '?', the length, the text; then
  // Glimbrel's first byte of the command's own exchange.
  ScriptedRemote& Command(const Bytes& text, const Bytes& first_reply = {}) {
    On({LinkCheckByte}, {DoneByte});
    On({ReadyByte}, {DoneByte});
    On({static_cast<uint8_t>(text.size())}, {DoneByte});
    return TakesBlock(text, first_reply);
  }

  // Glimbrel's side of sending one file, from the workstation's '?' after the
  // name's '!' to the last block (followed by |after|), the workstation
  // asking for blocks of up to 255 bytes.
  ScriptedRemote& SendsFile(const std::string& name, const std::string& data,
                            const Bytes& after = {}) {
    const LengthBytes length = EncodeLengthToWorkstation(static_cast<uint32_t>(data.size()));
    On({ReadyByte}, {FileByte});
    GivesBlock({ReadyByte}, Bytes(length.begin(), length.end()));
    On({ReadyByte}, {static_cast<uint8_t>(name.size())});
    GivesBlock({ReadyByte}, B(name));
    On({ReadyByte}, {DoneByte});
    for (size_t at = 0; at < data.size();) {
      const size_t k = std::min<size_t>(255, data.size() - at);
      const Bytes block = B(data.substr(at, k));
      at += k;
      const Bytes next = at == data.size() ? after : Bytes{};
      if (k == 1) {
        On({1}, Cat(block, next));
      } else {
        On({static_cast<uint8_t>(k)}, Frame(block));
        On({AckByte}, Cat({AckByte}, next));
      }
    }
    if (data.empty() && !after.empty()) On({}, after);
    return *this;
  }
  // Glimbrel's side of announcing a directory it sends: the mark and the name.
  ScriptedRemote& SendsDirName(const std::string& name) {
    On({ReadyByte}, {DirByte});
    On({ReadyByte}, {static_cast<uint8_t>(name.size())});
    return GivesBlock({ReadyByte}, B(name));
  }
  // A whole DIR: the command, each line, the end mark.
  ScriptedRemote& Lists(const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
      const uint8_t n = static_cast<uint8_t>(lines[i].size());
      if (i == 0) {
        Command(B("2"), {n});
      } else {
        On({ReadyByte}, {n});
      }
      GivesBlock({ReadyByte}, B(lines[i]));
    }
    if (lines.empty()) {
      Command(B("2"), {0});
    } else {
      On({ReadyByte}, {0});
    }
    return On({ReadyByte}, {DoneByte});
  }

  // Every step was played and nothing unexpected was written.
  void ExpectFinished() {
    EXPECT_EQ(failure_, "");
    EXPECT_EQ(next_, steps_.size()) << "script stopped at step " << next_;
    EXPECT_TRUE(pending_.empty()) << "unexpected bytes written: " << Hex(pending_);
  }

  FakeClock clock;
  FakeSerialLine line{&clock};
  Workstation ws;

 private:
  struct Step {
    Bytes expect;
    Bytes reply;
    int64_t delay_us;
  };

  static std::string Hex(const Bytes& bytes) {
    std::string out;
    char text[4];
    for (uint8_t b : bytes) {
      std::snprintf(text, sizeof text, "%02X ", b);
      out += text;
    }
    return out;
  }

  void Match() {
    while (failure_.empty() && next_ < steps_.size()) {
      const Step& step = steps_[next_];
      size_t n = step.expect.size();
      size_t have = std::min(n, pending_.size());
      if (!std::equal(pending_.begin(), pending_.begin() + static_cast<long>(have),
                      step.expect.begin())) {
        failure_ = "step " + std::to_string(next_) + ": expected " +
                   Hex(step.expect) + "got " + Hex(pending_);
        ADD_FAILURE() << failure_;
        return;
      }
      if (have < n) return;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
      if (!step.reply.empty()) line.Arrive(step.reply, step.delay_us, 100);
      ++next_;
      if (pending_.empty() && (next_ >= steps_.size() || !steps_[next_].expect.empty())) {
        return;
      }
    }
    if (failure_.empty() && !pending_.empty() && next_ >= steps_.size()) {
      failure_ = "bytes written after the script ended: " + Hex(pending_);
      ADD_FAILURE() << failure_;
    }
  }

  std::vector<Step> steps_;
  size_t next_ = 0;
  Bytes pending_;
  std::string failure_;
};

// A length as Glimbrel sends it: most significant byte first.
inline Bytes Be32(uint32_t v) {
  const LengthBytes bytes = EncodeLengthToWorkstation(v);
  return Bytes(bytes.begin(), bytes.end());
}

