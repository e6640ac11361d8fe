// Setting up a session: looking for Glimbrel with the messages that say so,
// the note of the speed and the remote directory, and the settings a
// Glimbrel already serving keeps.
#include <algorithm>
#include <string>
#include <vector>

#include "wire/protocol.h"
#include "workstation/far_end_text.h"
#include "workstation/remote_commands.h"
#include "workstation/session.h"

namespace {

constexpr int64_t kHintAfterMicros = 3'000'000;

const char* const kSetUpHint = "is Glimbrel running and past its Return prompt?";

// The set-up's messages: a line at once, on a terminal the seconds counted
// in place, and the hint once Glimbrel has been silent for a few seconds.
class SetUpProgress {
 public:
  SetUpProgress(WsSession& s, int64_t start_us, int64_t limit_us)
      : s_(s), start_us_(start_us), limit_us_(limit_us) {}

  void Start() {
    if (s_.quiet) return;
    std::fprintf(s_.err, "looking for Glimbrel on %s...", s_.device.c_str());
    if (!s_.on_terminal) std::fputc('\n', s_.err);
    std::fflush(s_.err);
    shown_ = true;
  }
  // Called while the set-up waits.
  void Tick(int64_t now_us) {
    if (!shown_) return;
    const int64_t elapsed = now_us - start_us_;
    // Glimbrel answered, but from inside an exchange an earlier run left:
    // the hint would mislead.
    const char* line = nullptr;
    if (!hinted_ && s_.ws->waiting_out) {
      line = "Glimbrel is busy with an exchange an earlier run left; waiting for it to give up";
    } else if (!hinted_ && elapsed >= kHintAfterMicros) {
      line = kSetUpHint;
    }
    if (line != nullptr) {
      hinted_ = true;
      if (s_.on_terminal) std::fputs("\r\033[K", s_.err);
      std::fprintf(s_.err, "%s\n", line);
      if (s_.on_terminal) seconds_shown_ = -1;  // the count comes again below
    }
    const int64_t seconds = elapsed / 1'000'000;
    if (s_.on_terminal && seconds != seconds_shown_) {
      seconds_shown_ = seconds;
      const int64_t left = std::max<int64_t>((limit_us_ - now_us + 999'999) / 1'000'000, 0);
      std::fprintf(s_.err, "\r\033[Klooking for Glimbrel on %s... %llds (giving up in %llds)",
                   s_.device.c_str(), static_cast<long long>(seconds),
                   static_cast<long long>(left));
    }
    std::fflush(s_.err);
  }
  // Before a line of the --verbose trace: on a terminal the count-down line
  // gives way, and comes again below the trace.
  void MakeWayForALine() {
    if (!shown_ || !s_.on_terminal) return;
    std::fputs("\r\033[K", s_.err);
    std::fflush(s_.err);
    seconds_shown_ = -1;
  }
  void Finish() {
    if (shown_ && s_.on_terminal) std::fputs("\r\033[K", s_.err);
    std::fflush(s_.err);
  }
  bool hinted() const { return hinted_; }

 private:
  WsSession& s_;
  int64_t start_us_, limit_us_;
  bool shown_ = false;
  bool hinted_ = false;
  int64_t seconds_shown_ = -1;
};

std::string BaudText(int index) {
  return index >= 0 && index < kSpeedCount ? std::to_string(BaudRate[index]) + " baud" : "?";
}

// A Glimbrel found serving keeps the settings it was set up with: the link
// settings asked for that cannot take effect, and how to change them; empty
// when none.
std::string SettingsNotInForce(const WsSession& s) {
  const Workstation& ws = *s.ws;
  const PeerSettings& asked = ws.settings;
  std::vector<std::string> parts;
  if (s.asked.speed && ws.agreed_index != asked.speed_index) {
    parts.push_back("it serves at " + BaudText(ws.agreed_index) + ", agreed then, not up to the " +
                    BaudText(asked.speed_index) + " of --speed=" +
                    std::to_string(asked.speed_index));
  }
  if (s.asked.method) {
    std::string part = std::string("--method=") + static_cast<char>(asked.method) +
                       " does not change how it drives its port";
    if (asked.method == kMethodBiosByte && ws.agreed_index >= kBiosSpeedCount) {
      part += " (at " + BaudText(ws.agreed_index) + " it uses the UART registers)";
    }
    parts.push_back(part);
  }
  if (s.asked.timeout || s.asked.retries) {
    std::string mine;
    if (s.asked.timeout) mine += " --timeout=" + std::to_string(asked.timeout_seconds);
    if (s.asked.retries) mine += " --retries=" + std::to_string(asked.retries);
    parts.push_back("it keeps the timeout and retries it was set up with (this side uses" + mine +
                    ")");
  }
  if (parts.empty()) return "";
  std::string text = "glimbrel-ws: Glimbrel was serving already, set up by an earlier run: ";
  for (size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? "; " : "") + parts[i];
  return text + ". To change that, shutdown, then start Glimbrel again and glimbrel-ws with "
                "these options";
}

}  // namespace

void WatchForInterrupt(WsSession& s) {
  if (s.interrupted) {
    std::function<bool()> interrupted = s.interrupted;
    s.ws->keep_waiting = [interrupted] { return !interrupted(); };
  } else {
    s.ws->keep_waiting = nullptr;
  }
}

int ConnectWs(WsSession& s) {
  Workstation& ws = *s.ws;
  const int64_t start = ws.clock->NowMicros();
  const int64_t limit = start + int64_t{s.wait_seconds} * 1'000'000;
  ws.connect_timeout_us = limit - start;
  SetUpProgress progress(s, start, limit);
  progress.Start();
  bool out_of_time = false;
  ws.keep_waiting = [&] {
    if (s.interrupted && s.interrupted()) return false;
    const int64_t now = ws.clock->NowMicros();
    progress.Tick(now);
    out_of_time = now >= limit;
    return !out_of_time;
  };
  const std::function<void(const std::string&)> trace = ws.trace;
  if (trace) {
    ws.trace = [&](const std::string& text) {
      progress.MakeWayForALine();
      trace(text);
    };
  }
  ws.stopped = false;
  WsResult r = Connect(ws);
  ws.trace = trace;
  progress.Finish();
  if (out_of_time) ws.stopped = false;
  WatchForInterrupt(s);
  if (!r.ok() && ws.stopped) {
    std::fprintf(s.err, "glimbrel-ws: set-up interrupted\n");
    return kWsExitFailed;
  }
  if (!r.ok()) {
    std::string why = ws.gone ? "serial line has gone away" : r.message;
    if (!ws.gone && r.code == WsCode::kNotResponding) why += std::string(" (") + kSetUpHint + ")";
    std::fprintf(s.err, "glimbrel-ws: cannot set up the link: %s\n", TerminalSafe(why).c_str());
    return kWsExitFailed;
  }
  const int index = ws.agreed_index;
  std::string note = std::string(ws.resumed ? "found Glimbrel already serving at "
                                            : "link set up at ") +
                     BaudText(index) + " (speed index " + std::to_string(index) + ")";
  // Where a put lands (an earlier run may have changed the drive), and
  // where a cd without a path goes back to.
  std::string current;
  if (ChangeRemoteDirectory(ws, ".", &current).ok() && !current.empty()) {
    note += "; remote directory " + Latin1ToUtf8(current);
    if (s.start_dir.empty()) s.start_dir = current;
  }
  ShowNote(s, note);
  // Not a note: what was asked for does not hold, also under --quiet.
  const std::string kept = ws.resumed ? SettingsNotInForce(s) : "";
  if (!kept.empty()) std::fprintf(s.err, "%s\n", kept.c_str());
  return kWsExitOk;
}

