// Glimbrel's log as text, from what its terminal was sent: the console
// places each line with a cursor move, and a terminal ends lines with CR LF.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/harness.h"

namespace e2e {

// Cursor moves become line ends, other control sequences and CRs go.
inline std::string ScreenText(const std::string& raw) {
  std::string out;
  // A redrawn line is padded to the screen's width: the padding goes.
  auto line_end = [&out] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      size_t j = i + 2;
      while (j < raw.size() && (raw[j] < 0x40 || raw[j] > 0x7e)) ++j;
      if (j < raw.size() && (raw[j] == 'H' || raw[j] == 'f')) line_end();
      i = j;
    } else if (c == '\x1b') {
      ++i;
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

// The screen text of what |p| printed from offset |from| on.
inline std::string ShownSince(Process& p, size_t from = 0) {
  const std::string all = p.Output();
  return ScreenText(from < all.size() ? all.substr(from) : std::string());
}

// Waits up to |timeout_ms| until the screen text from |from| on holds
// |wanted|. Polls: the text may span several cursor moves. A line end at its
// end is not waited for: the console moves the cursor only when the next
// line comes.
inline bool WaitForShown(Process& p, const std::string& wanted, int64_t timeout_ms,
                         size_t from = 0) {
  std::string text = wanted;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (ShownSince(p, from).find(text) != std::string::npos) return true;
    if (!p.Running()) {
      // What it printed last may still be on its way through the pipe.
      p.WaitForOutputEnd(timeout_ms);
      return ShownSince(p, from).find(text) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(50000);
  }
}

}  // namespace e2e
