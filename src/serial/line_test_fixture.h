// The setting of the line-level tests: a scripted far end on a fake clock,
// log lines caught by a fake console, every PC-level port access recorded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "platform/fake_serial_line.h"
#include "platform/platform.h"
#include "serial/access_methods.h"
#include "serial/link_settings.h"
#include "serial/tick_clock.h"

using Bytes = std::vector<uint8_t>;

inline Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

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
