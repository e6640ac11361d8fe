#include "cli.h"

#include "commands.h"
#include "gws_os.h"
#include "link.h"
#include "text.h"

namespace {

constexpr const char* kTemplate =
    "SPEED/K/N,METHOD/K,TIMEOUT/K/N,RETRIES/K/N,UNIT/K/N,DEVICE/K,QUIET/S,COMMAND,ARGS/M\n";
constexpr const char* kCommands =
    "Commands: DIR, CD path, PWD, GET remote [local], PUT local [remote] [TEXT] [NOREPLACE],\n"
    "          MAKEDIR name, REMOVEDIR name, DELETE name, QUIT\n";
constexpr int kConnectSeconds = 30;
constexpr int kMaxWords = 16;

void Say(const char* text) { os::Out(text, TextLength(text)); }

// ------------------------------------------------------------------ words

struct Words {
  char storage[512];
  const char* word[kMaxWords];
  bool quoted[kMaxWords];
  int count = 0;
};

// Splits a line into words: spaces between, "double quotes" around a word
// that holds spaces. False when there are too many or the line is too long.
bool SplitWords(const char* text, size_t n, Words* w) {
  size_t out = 0;
  size_t i = 0;
  w->count = 0;
  for (;;) {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= n) return true;
    if (w->count == kMaxWords) return false;
    bool quoted = text[i] == '"';
    if (quoted) ++i;
    w->word[w->count] = w->storage + out;
    w->quoted[w->count] = quoted;
    ++w->count;
    while (i < n && (quoted ? text[i] != '"' : (text[i] != ' ' && text[i] != '\t' &&
                                                text[i] != '\n' && text[i] != '\r'))) {
      if (out + 2 >= sizeof w->storage) return false;
      w->storage[out++] = text[i++];
    }
    if (quoted && i < n) ++i;
    w->storage[out++] = 0;
  }
}

// ---------------------------------------------------------------- options

struct Options {
  LinkSettings link;
  uint32_t unit = 0;
  char device[64] = "serial.device";
  bool quiet = false;
};

// Takes KEY=value or KEY value for a keyword; returns the words used, 0
// when |at| is no option, -1 on a bad value (said).
int TakeOption(const Words& w, int at, Options* o) {
  static const char* const kKeys[] = {"SPEED", "METHOD", "TIMEOUT", "RETRIES", "UNIT", "DEVICE"};
  const char* word = w.word[at];
  if (w.quoted[at]) return 0;
  if (SameWord(word, "QUIET")) {
    o->quiet = true;
    return 1;
  }
  for (int k = 0; k < 6; ++k) {
    size_t key_length = TextLength(kKeys[k]);
    char key[16];
    size_t i = 0;
    for (; word[i] != 0 && word[i] != '=' && i + 1 < sizeof key; ++i) key[i] = word[i];
    key[i] = 0;
    if (i != key_length || !SameWord(key, kKeys[k])) continue;
    const char* value;
    int used = 1;
    if (word[i] == '=') {
      value = word + i + 1;
    } else if (at + 1 < w.count) {
      value = w.word[at + 1];
      used = 2;
    } else {
      Say("GWS: ");
      Say(kKeys[k]);
      Say(" needs a value\n");
      return -1;
    }
    uint32_t n = 0;
    bool number = ParseNumber(value, &n);
    bool good = true;
    switch (k) {
      case 0: good = number && n < kSpeedCount; o->link.speed_index = static_cast<int>(n); break;
      case 1:
        o->link.method = static_cast<uint8_t>(value[0] & ~0x20);
        good = (o->link.method == kMethodBiosByte || o->link.method == kMethodUartByte) &&
               value[1] == 0;
        break;
      case 2: good = number && n >= 1 && n <= 99; o->link.timeout_seconds = static_cast<int>(n); break;
      case 3: good = number && n <= 99; o->link.retries = static_cast<int>(n); break;
      case 4: good = number; o->unit = n; break;
      case 5: {
        TextBuffer device(o->device, sizeof o->device);
        device.Add(value);
        good = value[0] != 0 && !device.full();
        break;
      }
    }
    if (!good) {
      Say("GWS: bad value for ");
      Say(kKeys[k]);
      Say(" (SPEED 0-9, METHOD B or H, TIMEOUT 1-99, RETRIES 0-99)\n");
      return -1;
    }
    return used;
  }
  return 0;
}

// ---------------------------------------------------------------- session

struct Session {
  Options options;
  Link link;
  bool line_open = false;
  bool connected = false;
  bool link_failed = false;  // the set-up or an exchange failed on the line
  // Progress of the transfer under way.
  bool show_progress = false;
  uint32_t began = 0;
  uint32_t shown = 0;
  uint32_t total = 0;
  char name[64];
};

void ShowProgress(Session& s, uint32_t done, bool last) {
  uint32_t now = os::NowMicros();
  if (!last && now - s.shown < 250000) return;  // a few times a second at most
  s.shown = now;
  uint32_t tenths = (now - s.began) / 100000;
  char line_text[128];
  TextBuffer line(line_text, sizeof line_text);
  line.Add("\r").Add(s.name).Add("  ").AddNumber(done).Add("/").AddNumber(s.total).Add(" bytes");
  if (tenths > 0) line.Add("  ").AddNumber(done / tenths * 10 + done % tenths * 10 / tenths).Add(" B/s");
  line.Add("   ");
  if (last) line.Add("\n");
  os::Out(line.text(), line.size());
}

void WatchBegin(void* self, const char* name, uint32_t total) {
  Session& s = *static_cast<Session*>(self);
  TextBuffer n(s.name, sizeof s.name);
  n.Add(name);
  s.total = total;
  s.began = s.shown = os::NowMicros();
}
void WatchAdvance(void* self, uint32_t done) {
  Session& s = *static_cast<Session*>(self);
  if (s.show_progress) ShowProgress(s, done, false);
}
void WatchEnd(void* self, bool ok) {
  Session& s = *static_cast<Session*>(self);
  if (s.show_progress && ok) ShowProgress(s, s.total, true);
  if (s.show_progress && !ok) Say("\n");
}

void PrintListingLine(void*, const char* text, size_t n) {
  os::Out(text, n);
  Say("\n");
}

int Report(Session& s, const char* command, const Result& r) {
  if (r.ok()) return kReturnOk;
  s.link_failed = r.code == Code::kNotResponding || r.code == Code::kOutOfStep ||
                  r.code == Code::kBadBlock;
  char text[160];
  TextBuffer line(text, sizeof text);
  if (r.code == Code::kBroken) {
    line.Add("***Break\n");
  } else {
    line.Add("GWS: ").Add(command).Add(": ").Add(r.what);
    if (r.code == Code::kOutOfStep) line.Add(" (byte ").AddNumber(r.byte).Add(")");
    line.Add("\n");
  }
  os::Out(line.text(), line.size());
  switch (r.code) {
    case Code::kBroken: return kReturnWarn;
    case Code::kRefused:
    case Code::kLocal: return kReturnError;
    default: return kReturnFail;
  }
}

int Connect(Session& s) {
  if (s.connected) return kReturnOk;
  if (!s.line_open) {
    char why[96];
    if (!os::OpenLine(s.options.device, static_cast<int>(s.options.unit), why)) {
      s.link_failed = true;
      Say("GWS: cannot open ");
      Say(s.options.device);
      Say(": ");
      Say(why);
      Say("\n");
      return kReturnFail;
    }
    s.line_open = true;
  }
  s.link.settings = s.options.link;
  Result r = Connect(s.link, kConnectSeconds);
  if (!r.ok()) return Report(s, "set-up", r);
  s.connected = true;
  if (!s.options.quiet) {
    char text[96];
    TextBuffer line(text, sizeof text);
    line.Add(s.link.resumed ? "Glimbrel already serving at " : "Link set up at ")
        .AddNumber(BaudRate[s.link.agreed_index])
        .Add(" baud\n");
    os::Out(line.text(), line.size());
  }
  return kReturnOk;
}

bool Needs(const char* command, int given, int least, int most) {
  if (given >= least && given <= most) return true;
  Say("GWS: ");
  Say(command);
  Say(given < least ? ": argument missing\n" : ": too many arguments\n");
  return false;
}

// Runs one command: its words from |first| on. |*quit| is set by QUIT.
int RunCommand(Session& s, const Words& w, int first, bool* quit) {
  const char* command = w.word[first];
  const char* args[4] = {nullptr, nullptr, nullptr, nullptr};
  int count = 0;
  bool text = false, protect = false;
  bool is_put = SameWord(command, "PUT");
  for (int i = first + 1; i < w.count; ++i) {
    if (is_put && !w.quoted[i] && SameWord(w.word[i], "TEXT")) {
      text = true;
    } else if (is_put && !w.quoted[i] && SameWord(w.word[i], "NOREPLACE")) {
      protect = true;
    } else if (count < 4) {
      args[count++] = w.word[i];
    } else {
      ++count;
    }
  }
  enum { kDir, kCd, kPwd, kGet, kPut, kMakeDir, kRemoveDir, kDelete, kQuit, kNone } which = kNone;
  static const char* const kNames[] = {"DIR", "CD", "PWD", "GET", "PUT",
                                       "MAKEDIR", "REMOVEDIR", "DELETE", "QUIT"};
  static const int kLeast[] = {0, 1, 0, 1, 1, 1, 1, 1, 0};
  static const int kMost[] = {0, 1, 0, 2, 2, 1, 1, 1, 0};
  for (int k = 0; k < 9; ++k) {
    if (SameWord(command, kNames[k])) which = static_cast<decltype(which)>(k);
  }
  if (which == kNone) {
    Say("GWS: unknown command ");
    Say(command);
    Say("\n");
    Say(kCommands);
    return kReturnFail;
  }
  if (!Needs(kNames[which], count, kLeast[which], kMost[which])) return kReturnFail;
  int rc = Connect(s);
  if (rc != kReturnOk) return rc;
  TransferWatcher watcher;
  watcher.begin = WatchBegin;
  watcher.advance = WatchAdvance;
  watcher.end = WatchEnd;
  watcher.self = &s;
  s.show_progress = !s.options.quiet && os::OutputIsConsole();
  Result r;
  char current[256];
  switch (which) {
    case kDir: r = ListRemote(s.link, PrintListingLine, nullptr); break;
    case kCd:
    case kPwd:
      r = ChangeRemoteDirectory(s.link, which == kCd ? args[0] : ".", current);
      if (current[0] != 0) {
        Say(current);
        Say("\n");
      }
      break;
    case kGet: r = FetchFromRemote(s.link, args[0], args[1], watcher); break;
    case kPut: r = StoreToRemote(s.link, args[0], args[1], text, protect, watcher); break;
    case kMakeDir: r = MakeRemoteDirectory(s.link, args[0]); break;
    case kRemoveDir: r = RemoveRemoteDirectory(s.link, args[0]); break;
    case kDelete: r = DeleteRemoteFile(s.link, args[0]); break;
    case kQuit:
      r = QuitRemote(s.link);
      *quit = r.ok();
      break;
    case kNone: break;
  }
  return Report(s, kNames[which], r);
}

// Commands one a line from the input, until its end or QUIT. A failed link
// ends the run; other failures count in the return code.
int RunInput(Session& s) {
  bool console = os::InputIsConsole();
  int worst = kReturnOk;
  char line[256];
  for (;;) {
    if (console) Say("GWS> ");
    int n = os::ReadLine(line, sizeof line);
    if (n < 0) break;
    Words w;
    if (!SplitWords(line, static_cast<size_t>(n), &w)) {
      Say("GWS: line too long or too many words\n");
      if (worst < kReturnError) worst = kReturnError;
      continue;
    }
    if (w.count == 0) continue;
    bool quit = false;
    int rc = RunCommand(s, w, 0, &quit);
    if (rc > worst) worst = rc;
    // A script stops at a failed link; at the console the next command may
    // find Glimbrel again.
    if (quit || (s.link_failed && !console)) break;
    s.link_failed = false;
    os::ClearBreak();
  }
  return worst;
}

}  // namespace

int RunGws(const char* arguments, size_t length) {
  Words w;
  if (!SplitWords(arguments, length, &w)) {
    Say("GWS: too many arguments\n");
    return kReturnFail;
  }
  char again[256];
  if (w.count == 1 && !w.quoted[0] && w.word[0][0] == '?' && w.word[0][1] == 0) {
    // As AmigaDOS commands do: the template, then the arguments on a line.
    Say(kTemplate);
    Say(kCommands);
    Say(": ");
    int n = os::ReadLine(again, sizeof again);
    if (n <= 0) return kReturnOk;
    if (!SplitWords(again, static_cast<size_t>(n), &w)) {
      Say("GWS: too many arguments\n");
      return kReturnFail;
    }
  }
  static Session session;
  Session& s = session;
  s = Session{};
  int at = 0;
  while (at < w.count) {
    int used = TakeOption(w, at, &s.options);
    if (used < 0) return kReturnFail;
    if (used == 0) break;
    at += used;
  }
  if (s.options.link.method == kMethodBiosByte && s.options.link.speed_index >= kBiosSpeedCount) {
    s.options.link.speed_index = kBiosSpeedCount - 1;  // the most that method reaches
  }
  int rc;
  if (at < w.count) {
    bool quit = false;
    rc = RunCommand(s, w, at, &quit);
  } else {
    rc = RunInput(s);
  }
  if (s.line_open) os::CloseLine();
  return rc;
}
