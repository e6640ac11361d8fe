#include "cable/cable.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace cable {
namespace {

constexpr const char* kProgram = "glimbrel-cable";
// Bytes taken from a sender ahead of the wire, like a UART driver's transmit
// buffer; beyond it the sender's own writes wait.
constexpr size_t kMaxQueued = 1024;
// Timer wake-ups come late by some tens of microseconds; the loop learns by
// how much and asks to be woken that much earlier, up to this, so that bytes
// go out on time on average rather than always late.
constexpr int64_t kMaxEarlyNs = 50 * 1000;
// Bytes that have more bytes behind them on the wire are handed over in
// batches, as a UART's receive FIFO does: at most this late. The last byte
// of a burst is always handed over the moment it has arrived, so a reader
// that waits for a whole block or a single answer waits no longer for it;
// and the cable wakes some thousand times a second, not once a character.
constexpr int64_t kBatchNs = 1000 * 1000;
// How long reading an end rests after it reported a hang-up of its own.
constexpr int64_t kReadPauseNs = 20 * 1000 * 1000;

bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v > max) return false;
  *value = v;
  return true;
}

bool ParseRate(std::string_view text, double* value) {
  if (text.empty() || text.size() > 40) return false;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(copy.c_str(), &end);
  if (errno != 0 || end != copy.c_str() + copy.size() || !(v >= 0.0 && v <= 1.0)) {
    return false;
  }
  *value = v;
  return true;
}

}  // namespace

const char* CableHelpText() {
  return "Usage: glimbrel-cable [OPTION]...\n"
         "A virtual null-modem cable: two pseudo-terminal ends, A and B, joined so\n"
         "that every byte takes the time that the line speed set (with termios) at\n"
         "its sending end gives it, ten bit times a character, and arrives garbled\n"
         "when the two ends run at different speeds. Prints \"A PATH\" and \"B PATH\",\n"
         "the ends' terminal devices, one line each, when they are ready.\n"
         "Like a UART's receive FIFO, bytes with more behind them on the wire are\n"
         "handed over in batches, at most a millisecond late; the last byte of a\n"
         "burst is handed over as soon as it has arrived.\n"
         "\n"
         "  --link-a=PATH      also reach end A at PATH, a symlink (an existing\n"
         "                     symlink there is replaced; removed on exit)\n"
         "  --link-b=PATH      the same for end B\n"
         "  --max-clean=BAUD   above BAUD the line corrupts bytes at the dirty rate\n"
         "  --dirty-rate=P     chance per byte of a corruption above --max-clean\n"
         "                     (default 0.05)\n"
         "  --noise=P          chance per byte of a corruption at any speed (0)\n"
         "  --latency-us=N     deliver each byte N microseconds after it has fully\n"
         "                     arrived (one way)\n"
         "  --seed=N           seed of the fault generator (default 1): the same\n"
         "                     seed and traffic give the same faults\n"
         "  --hangup-for-ms=N  a hung-up end comes back by itself after N ms\n"
         "  --control=PATH     make a FIFO at PATH that takes commands, one a line:\n"
         "                       hangup A|B    the end goes away\n"
         "                       restore A|B   it comes back\n"
         "                       noise P       set the noise rate\n"
         "                       stats         print the counts now\n"
         "  --stats            print the counts of each direction on exit\n"
         "  --help             show this text\n"
         "  --version          show the version\n"
         "\n"
         "Signals: SIGUSR1 hangs up end A, SIGUSR2 brings it back; SIGINT, SIGTERM\n"
         "and SIGHUP stop the cable (exit status 0).\n"
         "\n"
         "A hang-up is an unplugged USB adapter: the end's program reads end of\n"
         "file or gets EIO and POLLHUP, the device node and the link go away, and\n"
         "bytes sent towards the end meanwhile are lost. It comes back as a new\n"
         "pty: the link points at it again and a new \"A PATH\" line is printed\n"
         "(without a link the device path may differ). Bytes sent to an end that\n"
         "no program has open are kept until one opens it.\n"
         "\n"
         "Counts (--stats, stats): per direction, the bytes taken from the sender,\n"
         "delivered to the receiver, corrupted, and dropped.\n"
         "Exit status: 0 stopped by a signal, 1 failure at run time, 2 bad usage.\n";
}

const char* CableVersionText() { return "glimbrel-cable (Glimbrel V" GLIMBREL_VERSION ")\n"; }

ParseResult ParseCableOptions(int argc, char** argv, CableOptions* options,
                              std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return ParseResult::kHelp;
    if (arg == "--version") return ParseResult::kVersion;
    if (arg == "--stats") {
      options->stats = true;
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
    const bool has_value = eq != std::string_view::npos;
    auto bad = [&](const char* what) {
      *error = std::string(kProgram) + ": " + std::string(name) + " needs " + what +
               " (see --help)";
      return ParseResult::kUsageError;
    };
    uint64_t number = 0;
    if (name == "--link-a" || name == "--link-b" || name == "--control") {
      if (!has_value || value.empty()) return bad("a path");
      std::string& target = name == "--control" ? options->control
                            : name == "--link-a" ? options->link[0]
                                                 : options->link[1];
      target = std::string(value);
    } else if (name == "--max-clean") {
      if (!ParseUnsigned(value, 4000000, &number) || number == 0) {
        return bad("a speed in baud, 1 to 4000000");
      }
      options->faults.max_clean_baud = static_cast<uint32_t>(number);
    } else if (name == "--dirty-rate") {
      if (!ParseRate(value, &options->faults.dirty_rate)) return bad("a rate from 0 to 1");
    } else if (name == "--noise") {
      if (!ParseRate(value, &options->faults.noise_rate)) return bad("a rate from 0 to 1");
    } else if (name == "--latency-us") {
      if (!ParseUnsigned(value, 60000000, &number)) {
        return bad("microseconds, 0 to 60000000");
      }
      options->faults.latency_ns = static_cast<int64_t>(number) * 1000;
    } else if (name == "--seed") {
      if (!ParseUnsigned(value, UINT64_MAX, &number)) return bad("a whole number");
      options->seed = number;
    } else if (name == "--hangup-for-ms") {
      if (!ParseUnsigned(value, 86400000, &number) || number == 0) {
        return bad("milliseconds, 1 to 86400000");
      }
      options->hangup_for_ms = static_cast<int64_t>(number);
    } else {
      *error = std::string(kProgram) + ": unknown " +
               (arg.substr(0, 1) == "-" ? "option" : "argument") + " '" +
               std::string(arg) + "' (see --help)";
      return ParseResult::kUsageError;
    }
  }
  if (!options->link[0].empty() && options->link[0] == options->link[1]) {
    *error = std::string(kProgram) + ": --link-a and --link-b name the same path";
    return ParseResult::kUsageError;
  }
  return ParseResult::kRun;
}

uint32_t BaudOfSpeed(unsigned speed) {
  struct Pair {
    speed_t code;
    uint32_t baud;
  };
  static constexpr Pair kSpeeds[] = {
      {B50, 50},           {B75, 75},           {B110, 110},
      {B134, 134},         {B150, 150},         {B200, 200},
      {B300, 300},         {B600, 600},         {B1200, 1200},
      {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
      {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
      {B57600, 57600},     {B115200, 115200},   {B230400, 230400},
      {B460800, 460800},   {B500000, 500000},   {B576000, 576000},
      {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
      {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
      {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
  };
  for (const Pair& p : kSpeeds) {
    if (p.code == speed) return p.baud;
  }
  return 0;
}

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  const int saved = errno;
  const uint8_t b = static_cast<uint8_t>(signo);
  if (write(g_signal_pipe[1], &b, 1) < 0) {
    // The pipe is full: enough signals are already waiting.
  }
  errno = saved;
}

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string Reason(const std::string& what) {
  return std::string(kProgram) + ": " + what + ": " + std::strerror(errno);
}

struct End {
  char name = 'A';
  std::string link;
  int master = -1;
  int holder = -1;  // our own descriptor of the slave: never read
  std::string path;
  uint32_t send_baud = 0;
  uint32_t recv_baud = 0;
  bool write_blocked = false;
  int64_t read_paused_until = 0;
  int64_t back_at_ns = kNever;  // hung up: when it comes back by itself
  bool up() const { return master >= 0; }
};

class Cable {
 public:
  explicit Cable(const CableOptions& options)
      : options_(options),
        dirs_{LineDirection(options.faults, options.seed),
              LineDirection(options.faults, options.seed ^ 0x5DEECE66Dull)} {
    ends_[0].name = 'A';
    ends_[1].name = 'B';
    ends_[0].link = options.link[0];
    ends_[1].link = options.link[1];
  }

  int Run();

 private:
  bool OpenEnd(End& end);
  void HangUp(int index);
  bool PlaceLink(const End& end);
  void RemoveLink(const End& end);
  bool OpenControl();
  void RefreshSpeeds();
  void Deliver(int64_t now);
  void ReadFrom(int index, int64_t now);
  void HandleSignals();
  void HandleControl();
  void RunCommand(std::string_view line);
  void PrintStats();
  void Shutdown();

  const CableOptions& options_;
  End ends_[2];
  LineDirection dirs_[2];  // [0]: A to B, [1]: B to A
  int control_fd_ = -1;
  int control_writer_ = -1;  // keeps the FIFO from reporting end of file
  bool made_control_ = false;
  std::string control_line_;
  bool stop_ = false;
  bool failed_ = false;
  int64_t early_ns_ = 0;
};

bool Cable::OpenEnd(End& end) {
  end.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (end.master < 0) {
    std::fprintf(stderr, "%s\n", Reason("cannot create a pty").c_str());
    return false;
  }
  char name[128];
  if (grantpt(end.master) != 0 || unlockpt(end.master) != 0 ||
      ptsname_r(end.master, name, sizeof name) != 0) {
    std::fprintf(stderr, "%s\n", Reason("cannot set up a pty").c_str());
    return false;
  }
  end.path = name;
  // On Linux the master's termios calls reach the slave's settings: start it
  // raw at 9600 8N1, as a serial port, so that nothing echoes or translates
  // before the program at the end sets its own.
  termios t;
  if (tcgetattr(end.master, &t) == 0) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(end.master, TCSANOW, &t);
  }
  // Held open so that the end's program can close and reopen the slave
  // without the master reporting a hang-up; write-only, so it can never take
  // a byte meant for that program.
  end.holder = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (end.holder < 0) {
    std::fprintf(stderr, "%s\n", Reason(std::string("cannot open ") + name).c_str());
    return false;
  }
  end.write_blocked = false;
  end.read_paused_until = 0;
  end.back_at_ns = kNever;
  if (!end.link.empty() && !PlaceLink(end)) return false;
  std::printf("%c %s\n", end.name, end.path.c_str());
  std::fflush(stdout);
  return true;
}

bool Cable::PlaceLink(const End& end) {
  struct stat st;
  if (lstat(end.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    std::fprintf(stderr, "%s: %s exists and is not a symlink: not replacing it\n",
                 kProgram, end.link.c_str());
    return false;
  }
  // A new link renamed over the old one: the path never goes missing.
  const std::string temp = end.link + ".cable-" + std::to_string(getpid());
  unlink(temp.c_str());
  if (symlink(end.path.c_str(), temp.c_str()) != 0) {
    std::fprintf(stderr, "%s\n", Reason("cannot make the link " + end.link).c_str());
    return false;
  }
  if (rename(temp.c_str(), end.link.c_str()) != 0) {
    std::fprintf(stderr, "%s\n", Reason("cannot make the link " + end.link).c_str());
    unlink(temp.c_str());
    return false;
  }
  return true;
}

void Cable::RemoveLink(const End& end) {
  if (end.link.empty()) return;
  // Only our own link: someone may have pointed the path elsewhere.
  char target[256];
  const ssize_t n = readlink(end.link.c_str(), target, sizeof target - 1);
  if (n < 0) return;
  target[n] = '\0';
  if (end.path == target) unlink(end.link.c_str());
}

void Cable::HangUp(int index) {
  End& end = ends_[index];
  if (!end.up()) return;
  RemoveLink(end);
  // Closing the master hangs up the slave: its reader gets end of file,
  // EIO and POLLHUP, and the device node goes away.
  close(end.master);
  close(end.holder);
  end.master = end.holder = -1;
  end.send_baud = end.recv_baud = 0;
  dirs_[1 - index].DropAll();
  end.back_at_ns =
      options_.hangup_for_ms > 0 ? NowNs() + options_.hangup_for_ms * 1000000 : kNever;
}

bool Cable::OpenControl() {
  const char* path = options_.control.c_str();
  if (mkfifo(path, 0600) == 0) {
    made_control_ = true;
  } else {
    struct stat st;
    if (errno != EEXIST || stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      std::fprintf(stderr, "%s\n", Reason("cannot make the control FIFO " +
                                          options_.control).c_str());
      return false;
    }
  }
  control_fd_ = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (control_fd_ >= 0) control_writer_ = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (control_fd_ < 0 || control_writer_ < 0) {
    std::fprintf(stderr, "%s\n",
                 Reason("cannot open the control FIFO " + options_.control).c_str());
    return false;
  }
  return true;
}

void Cable::RefreshSpeeds() {
  for (End& end : ends_) {
    if (!end.up()) continue;
    termios t;
    if (tcgetattr(end.master, &t) != 0) continue;
    end.send_baud = BaudOfSpeed(cfgetospeed(&t));
    const uint32_t in = BaudOfSpeed(cfgetispeed(&t));
    // An input speed of 0 means "as the output speed".
    end.recv_baud = in != 0 ? in : end.send_baud;
  }
}

void Cable::Deliver(int64_t now) {
  uint8_t buf[4096];
  for (int d = 0; d < 2; ++d) {
    End& receiver = ends_[1 - d];
    if (!receiver.up()) {
      dirs_[d].DropAll();
      continue;
    }
    while (!receiver.write_blocked) {
      const size_t n = dirs_[d].PeekDue(now, buf, sizeof buf);
      if (n == 0) break;
      const ssize_t w = write(receiver.master, buf, n);
      if (w > 0) dirs_[d].Consume(static_cast<size_t>(w));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) {
        std::fprintf(stderr, "%s\n",
                     Reason(std::string("writing to end ") + receiver.name).c_str());
        dirs_[d].DropAll();
        break;
      }
      // The receiving program is not reading: keep the bytes until it does.
      if (w < static_cast<ssize_t>(n)) receiver.write_blocked = true;
    }
  }
}

void Cable::ReadFrom(int index, int64_t now) {
  End& end = ends_[index];
  const End& other = ends_[1 - index];
  LineDirection& dir = dirs_[index];
  uint8_t buf[kMaxQueued];
  while (dir.Queued() < kMaxQueued) {
    const ssize_t n = read(end.master, buf, kMaxQueued - dir.Queued());
    if (n > 0) {
      if (other.up()) {
        dir.Send(buf, static_cast<size_t>(n), end.send_baud, other.recv_baud, now);
      } else {
        dir.CountDropped(static_cast<size_t>(n));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // End of file or EIO: no slave is open. Our holder prevents that, but
    // rest a while rather than spin on it.
    end.read_paused_until = now + kReadPauseNs;
    return;
  }
}

void Cable::HandleSignals() {
  uint8_t signals[64];
  ssize_t n;
  while ((n = read(g_signal_pipe[0], signals, sizeof signals)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      switch (signals[i]) {
        case SIGUSR1:
          HangUp(0);
          break;
        case SIGUSR2:
          if (!ends_[0].up() && !OpenEnd(ends_[0])) failed_ = stop_ = true;
          break;
        default:
          stop_ = true;
      }
    }
  }
}

void Cable::HandleControl() {
  char buf[512];
  ssize_t n;
  while ((n = read(control_fd_, buf, sizeof buf)) > 0) {
    control_line_.append(buf, static_cast<size_t>(n));
    size_t newline;
    while ((newline = control_line_.find('\n')) != std::string::npos) {
      RunCommand(std::string_view(control_line_).substr(0, newline));
      control_line_.erase(0, newline + 1);
    }
    // A line without an end is no command; do not let it grow unbounded.
    if (control_line_.size() > 1024) control_line_.clear();
  }
}

void Cable::RunCommand(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line.empty()) return;
  const size_t space = line.find(' ');
  const std::string_view verb = line.substr(0, space);
  std::string_view arg = space == std::string_view::npos ? "" : line.substr(space + 1);
  while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
  int index = -1;
  if (arg == "A" || arg == "a") index = 0;
  if (arg == "B" || arg == "b") index = 1;
  double rate = 0;
  if (verb == "hangup" && index >= 0) {
    HangUp(index);
  } else if (verb == "restore" && index >= 0) {
    if (!ends_[index].up() && !OpenEnd(ends_[index])) failed_ = stop_ = true;
  } else if (verb == "noise" && ParseRate(arg, &rate)) {
    dirs_[0].set_noise_rate(rate);
    dirs_[1].set_noise_rate(rate);
  } else if (verb == "stats" && arg.empty()) {
    PrintStats();
  } else {
    std::fprintf(stderr, "%s: unknown control command '%.*s' (see --help)\n", kProgram,
                 static_cast<int>(std::min<size_t>(line.size(), 80)), line.data());
  }
}

void Cable::PrintStats() {
  const char* names[2] = {"A->B", "B->A"};
  for (int d = 0; d < 2; ++d) {
    const DirectionStats& s = dirs_[d].stats();
    std::printf("%s: taken %llu, delivered %llu, corrupted %llu, dropped %llu\n",
                names[d], static_cast<unsigned long long>(s.taken),
                static_cast<unsigned long long>(s.delivered),
                static_cast<unsigned long long>(s.corrupted),
                static_cast<unsigned long long>(s.dropped));
  }
  std::fflush(stdout);
}

void Cable::Shutdown() {
  for (End& end : ends_) {
    RemoveLink(end);
    if (end.master >= 0) close(end.master);
    if (end.holder >= 0) close(end.holder);
    end.master = end.holder = -1;
  }
  if (control_fd_ >= 0) close(control_fd_);
  if (control_writer_ >= 0) close(control_writer_);
  if (made_control_) unlink(options_.control.c_str());
}

int Cable::Run() {
  // Bytes are due every 87 us at 115200: wake-ups must not be rounded up.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::fprintf(stderr, "%s\n", Reason("cannot make a pipe").c_str());
    return 1;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if ((!options_.control.empty() && !OpenControl()) || !OpenEnd(ends_[0]) ||
      !OpenEnd(ends_[1])) {
    Shutdown();
    return 1;
  }

  while (!stop_) {
    int64_t now = NowNs();
    for (End& end : ends_) {
      if (!end.up() && end.back_at_ns <= now && !OpenEnd(end)) failed_ = stop_ = true;
    }
    Deliver(now + early_ns_);

    pollfd fds[4];
    fds[0] = {g_signal_pipe[0], POLLIN, 0};
    fds[1] = {control_fd_, POLLIN, 0};
    int64_t deadline = kNever;  // of other timers
    int64_t due = kNever;       // of the next byte
    for (int i = 0; i < 2; ++i) {
      End& end = ends_[i];
      fds[2 + i] = {-1, 0, 0};
      if (end.up()) {
        short events = 0;
        if (dirs_[i].Queued() < kMaxQueued) events |= POLLIN;
        if (end.write_blocked) events |= POLLOUT;
        if (end.read_paused_until > now) {
          events = 0;
          deadline = std::min(deadline, end.read_paused_until);
        }
        if (events != 0) fds[2 + i] = {end.master, events, 0};
      }
      deadline = std::min(deadline, end.back_at_ns);
      if (!ends_[1 - i].write_blocked && dirs_[i].Queued() > 0) {
        due = std::min({due, dirs_[i].LastDue(), dirs_[i].NextDue() + kBatchNs});
      }
    }
    const bool byte_timer = due != kNever && due - early_ns_ < deadline;
    if (byte_timer) deadline = due - early_ns_;
    timespec wait;
    timespec* timeout = nullptr;
    if (deadline != kNever) {
      const int64_t ns = std::max<int64_t>(0, deadline - now);
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &wait;
    }
    const int ready = ppoll(fds, 4, timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s\n", Reason("poll").c_str());
      failed_ = true;
      break;
    }
    if (ready == 0 && byte_timer) {
      const int64_t late = NowNs() - deadline;
      early_ns_ = std::clamp<int64_t>((7 * early_ns_ + late) / 8, 0, kMaxEarlyNs);
    }
    if (fds[0].revents & POLLIN) HandleSignals();
    if (fds[1].revents & POLLIN) HandleControl();
    if (stop_) break;
    // A speed change must be seen before the bytes sent after it.
    bool readable = false;
    for (int i = 0; i < 2; ++i) {
      readable = readable || (fds[2 + i].fd >= 0 && (fds[2 + i].revents & ~POLLOUT) != 0);
    }
    if (readable) RefreshSpeeds();
    now = NowNs();
    for (int i = 0; i < 2; ++i) {
      End& end = ends_[i];
      if (!end.up() || fds[2 + i].fd != end.master) continue;
      if (fds[2 + i].revents & POLLOUT) end.write_blocked = false;
      if (fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(i, now);
    }
  }
  if (options_.stats) PrintStats();
  Shutdown();
  return failed_ ? 1 : 0;
}

}  // namespace

int RunCable(const CableOptions& options) {
  Cable cable(options);
  return cable.Run();
}

}  // namespace cable
