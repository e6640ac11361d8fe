// The benchmark: build/glimbrel serving a scratch drive on one end of
// build/glimbrel-cable, the workstation peer on the other. For each line
// speed and one-way latency it stores a file and fetches it back, and prints
// the throughput against the line rate and against the protocol's ceiling,
// and Glimbrel's CPU time per MiB. Then Glimbrel's CPU share while it waits
// for a command (verbose, and with the idle display), and how long an 'L'
// probe takes to be answered while the idle display runs. Beside each case
// it measures what the machine allows: the same block cycle between two
// programs that do nothing else over the cable, and the cost of a turn over
// a bare pty pair, with no cable at all; and ZMODEM (lrzsz) moving the same
// file over the same cable. Then, for big directories, the time and CPU to
// fetch one as a tree, store a tree as big, and list it.
//
//   glimbrel_bench [--size=BYTES] [--cases=BAUD:LATENCY_US,...]
//                  [--idle-seconds=N] [--probes=N] [--no-transfers] [--no-zmodem]
//                  [--big-dirs=N,...] [--list-entries=N] [--no-big-dirs] [--no-idle]
//                  [--before=GLIMBREL] [--no-dos-view] [--no-line-dirs]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drives/host_dos_fs.h"
#include "platform/clock.h"
#include "platform/linux/linux_serial_line.h"
#include "testing/file_bytes.h"
#include "testing/process_figures.h"
#include "testing/scoped_temp_dir.h"
#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"
#include "workstation/local_files.h"
#include "workstation/peer.h"
#include "workstation/remote_commands.h"

namespace {

using e2e::Cable;
using e2e::Process;
using e2e::SpawnOptions;

struct BenchCase {
  uint32_t baud;
  int64_t latency_us;
};

struct BenchOptions {
  size_t size = 2u << 20;
  std::vector<BenchCase> cases = {{115200, 0}, {115200, 1000}, {38400, 0}, {38400, 1000}};
  int idle_seconds = 10;
  int probes = 40;
  bool transfers = true;
  bool zmodem = true;
  std::string before;  // another glimbrel to run the transfers with too
  std::vector<size_t> big_dirs = {1000, 4000, 16000};
  size_t list_entries = 20000;
  bool dos_view = true;
  bool line_dirs = true;
  bool idle = true;
};

int SpeedIndexOf(uint32_t baud) {
  static constexpr uint32_t kBauds[] = {300, 600, 1200, 2400, 4800,
                                        9600, 19200, 38400, 57600, 115200};
  for (int i = 0; i < 10; ++i)
    if (kBauds[i] == baud) return i;
  return -1;
}

// The protocol's best time for |size| bytes: each block of up to 255 bytes
// costs its size plus five characters (the size byte asked for or
// announced, the two-byte sum, the acknowledgement and its echo) and four
// one-way latencies.
double CeilingSeconds(size_t size, uint32_t baud, int64_t latency_us) {
  const double cps = baud / 10.0;
  const double per_turn = 4.0 * static_cast<double>(latency_us) / 1e6;
  const size_t full = size / 255;
  const size_t rest = size % 255;
  double seconds = static_cast<double>(full) * (260.0 / cps + per_turn);
  if (rest != 0) seconds += static_cast<double>(rest + 5) / cps + per_turn;
  return seconds;
}

// One link set up at |c|'s speed: the cable, Glimbrel on a terminal of its
// own (the idle display needs one) serving a scratch drive, and the
// workstation's end.
bool StartSession(e2e::Link& session, const BenchCase& c, bool verbose, std::string* error,
                  const std::string& program = "") {
  e2e::LinkOptions options;
  options.program = program;
  if (c.latency_us > 0) options.cable_args.push_back("--latency-us=" + std::to_string(c.latency_us));
  options.verbose = verbose;
  options.settings.method = 'H';
  options.settings.speed_index = SpeedIndexOf(c.baud);
  options.settings.timeout_seconds = 3;
  options.settings.retries = 3;
  if (!session.Start(options, error)) return false;
  const WsResult r = session.Connect();
  if (!r.ok()) {
    *error = "set-up failed: " + r.message;
    return false;
  }
  if (session.ws().baud != c.baud) {
    *error = "the negotiation settled at " + std::to_string(session.ws().baud) + " baud, not " +
             std::to_string(c.baud);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- baseline

// An end of the cable opened raw at |baud|, for the baseline; -1 on failure.
int OpenRawEnd(const std::string& path, uint32_t baud) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios modes;
  if (tcgetattr(fd, &modes) != 0) {
    close(fd);
    return -1;
  }
  cfmakeraw(&modes);
  modes.c_cflag |= CLOCAL | CREAD;
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  const speed_t speed = baud == 115200 ? B115200 : baud == 57600 ? B57600
                        : baud == 38400 ? B38400 : baud == 19200 ? B19200 : B9600;
  cfsetispeed(&modes, speed);
  cfsetospeed(&modes, speed);
  if (tcsetattr(fd, TCSANOW, &modes) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly |n| bytes; false on an error, end of file, or ten seconds
// without a byte (a clean cable loses nothing, so that is a broken one).
bool ReadExactly(int fd, uint8_t* data, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd readable = {fd, POLLIN, 0};
    const int ready = poll(&readable, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = read(fd, data + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t n) {
  size_t put = 0;
  while (put < n) {
    const ssize_t w = write(fd, data + put, n - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  return true;
}

// The cable with both ends opened raw at |baud| by the benchmark itself,
// for the baselines. The ends close with it.
class RawCable {
 public:
  bool Start(const std::vector<std::string>& args, uint32_t baud, std::string* error) {
    if (!cable_.Start(args, error)) return false;
    a_ = OpenRawEnd(cable_.a(), baud);
    b_ = OpenRawEnd(cable_.b(), baud);
    if (a_ < 0 || b_ < 0) {
      *error = "cannot open the cable's ends";
      return false;
    }
    // The speed change must reach the cable before the first byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
  }
  ~RawCable() {
    if (a_ >= 0) close(a_);
    if (b_ >= 0) close(b_);
  }
  // Ends the cable: a program still waiting on an end sees it go away.
  void Stop() { cable_.Stop(); }
  int a() const { return a_; }
  int b() const { return b_; }

 private:
  Cable cable_;
  int a_ = -1, b_ = -1;
};

// The block cycle of a fetch between two programs that do nothing else:
// the size byte, the 257-byte frame, the acknowledgement and its echo, over
// the same cable. What it reaches is the best that any pair of programs can
// reach over this cable on this machine.
bool CableBaseline(const BenchCase& c, int blocks, double* seconds, std::string* error) {
  std::vector<std::string> args;
  if (c.latency_us > 0) args.push_back("--latency-us=" + std::to_string(c.latency_us));
  RawCable cable;
  if (!cable.Start(args, c.baud, error)) return false;
  std::thread responder([a = cable.a(), blocks] {
    uint8_t frame[257];
    for (int i = 0; i < 257; ++i) frame[i] = static_cast<uint8_t>(i);
    uint8_t byte = 0;
    for (int i = 0; i < blocks; ++i) {
      if (!ReadExactly(a, &byte, 1) || !WriteAll(a, frame, sizeof frame) ||
          !ReadExactly(a, &byte, 1) || !WriteAll(a, &byte, 1))
        return;
    }
  });
  bool ok = true;
  const double t0 = NowSeconds();
  uint8_t frame[257];
  const uint8_t size = 255, yes = 'Y';
  for (int i = 0; i < blocks && ok; ++i) {
    uint8_t echo = 0;
    ok = WriteAll(cable.b(), &size, 1) && ReadExactly(cable.b(), frame, sizeof frame) &&
         WriteAll(cable.b(), &yes, 1) && ReadExactly(cable.b(), &echo, 1);
  }
  *seconds = NowSeconds() - t0;
  if (!ok) {
    // Unblock the responder: its end goes away.
    *error = "the baseline exchange broke off";
    cable.Stop();
  }
  responder.join();
  return ok;
}

// The mean time of one turn (a byte written, read at the far end) over a
// bare pty pair, two threads bouncing a byte with nothing in between. Every
// turn of a real exchange costs at least this on top of the line time, so
// the ceiling plus four such turns a block is the best that any pair of
// programs can reach over ptys on this machine, with a perfect cable.
bool PtyTurnSeconds(int round_trips, double* seconds, std::string* error) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  int slave = -1;
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
      ptsname_r(master, name, sizeof name) == 0)
    slave = OpenRawEnd(name, 115200);
  if (slave < 0) {
    *error = std::string("cannot open a pty pair: ") + std::strerror(errno);
    if (master >= 0) close(master);
    return false;
  }
  std::thread echo([slave, round_trips] {
    uint8_t byte = 0;
    for (int i = 0; i < round_trips; ++i)
      if (!ReadExactly(slave, &byte, 1) || !WriteAll(slave, &byte, 1)) return;
  });
  bool ok = true;
  const double t0 = NowSeconds();
  for (int i = 0; i < round_trips && ok; ++i) {
    uint8_t byte = static_cast<uint8_t>(i);
    ok = WriteAll(master, &byte, 1) && ReadExactly(master, &byte, 1);
  }
  *seconds = (NowSeconds() - t0) / (2.0 * round_trips);
  if (!ok) {
    *error = "the pty pair stopped carrying bytes";
    close(master);  // ends the echo's wait
    master = -1;
  }
  echo.join();
  close(slave);
  if (master >= 0) close(master);
  return ok;
}

struct TransferFigures {
  bool ok = false;
  std::string error;
  double seconds = 0;
  double cpu = 0;
};

// |baseline_block| is the baseline's time for one block cycle (0: none).
void PrintTransfer(const char* direction, const BenchCase& c, size_t size,
                   double baseline_block, const TransferFigures& f) {
  if (!f.ok) {
    std::printf("%-7u %8" PRId64 "  %-5s  FAILED: %s\n", c.baud, c.latency_us, direction,
                f.error.c_str());
    return;
  }
  const double rate = static_cast<double>(size) / f.seconds;
  const double line = rate / (c.baud / 10.0);
  const double ceiling = CeilingSeconds(size, c.baud, c.latency_us) / f.seconds;
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  // The cable's best for as many blocks, the last one short.
  const double cable_best =
      baseline_block * (CeilingSeconds(size, c.baud, c.latency_us) /
                        CeilingSeconds(255, c.baud, c.latency_us));
  char of_cable[16] = "-";
  if (baseline_block > 0)
    std::snprintf(of_cable, sizeof of_cable, "%.1f%%", 100.0 * cable_best / f.seconds);
  char cpu[16] = "-";
  if (f.cpu >= 0) std::snprintf(cpu, sizeof cpu, "%.4f", f.cpu / mib);
  std::printf("%-7u %8" PRId64 "  %-5s  %8.1f s %9.0f B/s %7.1f%% %8.1f%% %8s %10s\n",
              c.baud, c.latency_us, direction, f.seconds, rate, 100.0 * line, 100.0 * ceiling,
              of_cable, cpu);
  std::fflush(stdout);
}

bool SameFile(const std::string& a, const std::string& b) {
  std::string x, y;
  return ReadWholeFile(a, &x) && ReadWholeFile(b, &y) && x == y;
}

// The file every transfer moves: |size| bytes that do not compress.
bool WriteBenchFile(const std::string& path, size_t size) {
  std::string content(size, '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& ch : content) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    ch = static_cast<char>(state >> 24);
  }
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(content.data(), 1, content.size(), out) != content.size()) {
    if (out != nullptr) std::fclose(out);
    std::fprintf(stderr, "glimbrel_bench: cannot write %s\n", path.c_str());
    return false;
  }
  return std::fclose(out) == 0;
}

// Starts |argv| in |dir| with |line| as its standard input and output (and
// no standard error); -1 when it cannot be started.
pid_t StartOnLine(const std::vector<std::string>& argv, const std::string& dir, int line) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_WRONLY);
  if (chdir(dir.c_str()) != 0 || dup2(line, 0) < 0 || dup2(line, 1) < 0 || null < 0 ||
      dup2(null, 2) < 0)
    _exit(126);
  execvp(args[0], args.data());
  _exit(127);
}

// ZMODEM (lrzsz's sz and rz) moving the same file over the same cable at
// the same speed and latency: a streaming protocol's share of the line.
// The time runs to the sender's exit; a receiver still waiting a few
// seconds after the file is complete is ended (sz's closing "OO" can be
// lost on a pty). |f|'s CPU is the receiver's.
void ZmodemTransfer(const BenchCase& c, size_t size, TransferFigures* f) {
  std::vector<std::string> args;
  if (c.latency_us > 0) args.push_back("--latency-us=" + std::to_string(c.latency_us));
  ScopedTempDir dir;
  const std::string send_dir = dir.Path("send"), receive_dir = dir.Path("receive");
  if (mkdir(send_dir.c_str(), 0755) != 0 || mkdir(receive_dir.c_str(), 0755) != 0 ||
      !WriteBenchFile(send_dir + "/bench.bin", size)) {
    f->error = "cannot prepare the files";
    return;
  }
  RawCable cable;
  if (!cable.Start(args, c.baud, &f->error)) return;
  const pid_t receiver = StartOnLine({"rz", "-b", "-y", "-q"}, receive_dir, cable.b());
  const double t0 = NowSeconds();
  const pid_t sender = StartOnLine({"sz", "-b", "-8", "-q", "bench.bin"}, send_dir, cable.a());
  if (receiver < 0 || sender < 0) {
    f->error = "cannot start sz and rz";
    if (receiver > 0) kill(receiver, SIGKILL), waitpid(receiver, nullptr, 0);
    if (sender > 0) kill(sender, SIGKILL), waitpid(sender, nullptr, 0);
    return;
  }
  int status = 0;
  rusage usage {};
  while (wait4(sender, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  f->seconds = NowSeconds() - t0;
  const bool sent = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  int receiver_status = 0;
  pid_t done = 0;
  for (int i = 0; i < 50 && done == 0; ++i) {
    done = wait4(receiver, &receiver_status, WNOHANG, &usage);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    kill(receiver, SIGTERM);
    wait4(receiver, &receiver_status, 0, &usage);
  }
  f->cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  f->ok = sent && SameFile(send_dir + "/bench.bin", receive_dir + "/bench.bin");
  if (!f->ok) {
    f->error = !WIFEXITED(status) ? "sz did not end by itself"
               : WEXITSTATUS(status) == 127 ? "sz or rz is missing (apt-get install lrzsz)"
               : "the received file differs";
  }
}

// |program| empty: the glimbrel built beside the benchmark; otherwise the
// rows are |program|'s, labelled "old".
void RunTransferCase(const BenchOptions& options, const BenchCase& c, double baseline_block,
                     int* failures, const std::string& program = "") {
  e2e::Link session;
  std::string error;
  TransferFigures put, get;
  const char* store_label = program.empty() ? "store" : "old-s";
  const char* fetch_label = program.empty() ? "fetch" : "old-f";
  if (!StartSession(session, c, false, &error, program)) {
    put.error = get.error = error;
    PrintTransfer(store_label, c, options.size, baseline_block, put);
    ++*failures;
    return;
  }
  const std::string source = session.local() + "/bench.bin";
  if (!WriteBenchFile(source, options.size)) {
    ++*failures;
    return;
  }

  // Store: the workstation sends, Glimbrel receives.
  LocalNode node;
  if (!ScanLocal(source, "BENCH.BIN", false, &node, &error)) {
    put.error = error;
  } else {
    const double cpu0 = ScheduledCpuSeconds(session.glimbrel().pid());
    const double t0 = NowSeconds();
    const WsResult r = StoreToRemote(session.ws(), node, false, false);
    put.seconds = NowSeconds() - t0;
    put.cpu = ScheduledCpuSeconds(session.glimbrel().pid()) - cpu0;
    put.ok = r.ok() && SameFile(source, session.drive() + "/BENCH.BIN");
    if (!put.ok) put.error = r.ok() ? "the stored file differs" : r.message;
  }
  PrintTransfer(store_label, c, options.size, baseline_block, put);

  // Fetch: Glimbrel sends, the workstation receives.
  const std::string back = session.local() + "/back.bin";
  if (put.ok) {
    const double cpu0 = ScheduledCpuSeconds(session.glimbrel().pid());
    const double t0 = NowSeconds();
    const WsResult r = FetchFromRemote(session.ws(), "BENCH.BIN", back, false);
    get.seconds = NowSeconds() - t0;
    get.cpu = ScheduledCpuSeconds(session.glimbrel().pid()) - cpu0;
    get.ok = r.ok() && SameFile(source, back);
    if (!get.ok) get.error = r.ok() ? "the fetched file differs" : r.message;
  } else {
    get.error = "not tried (the store failed)";
  }
  PrintTransfer(fetch_label, c, options.size, baseline_block, get);
  if (!put.ok) ++*failures;
  if (!get.ok) ++*failures;
}

// ---------------------------------------------------------- big directories

// The |i|th name of a big directory: every other one a long name.
std::string BigDirName(size_t i) {
  char name[64];
  if (i % 2 == 0) {
    std::snprintf(name, sizeof name, "Long name of file %06zu.text", i);
  } else {
    std::snprintf(name, sizeof name, "F%07zu.DAT", i);
  }
  return name;
}

bool MakeBigDir(const std::string& path, size_t files) {
  if (mkdir(path.c_str(), 0755) != 0) return false;
  for (size_t i = 0; i < files; ++i) {
    const int fd = open((path + "/" + BigDirName(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    close(fd);
  }
  return true;
}

void PrintBigDir(size_t files, const char* work, const TransferFigures& f) {
  if (!f.ok) {
    std::printf("%7zu  %-6s  FAILED: %s\n", files, work, f.error.c_str());
  } else {
    std::printf("%7zu  %-6s  %8.1f s %9.2f s %11.3f\n", files, work, f.seconds, f.cpu,
                1000.0 * f.cpu / static_cast<double>(files));
  }
  std::fflush(stdout);
}

// One directory of |files| empty files on each side, at 115200 baud without
// latency: the time and Glimbrel's CPU to fetch it as a tree, to store a
// tree of as many files, and to list it. With |list_only| just the listing.
// |program| as for RunTransferCase: its rows are labelled "old".
void RunBigDirCase(size_t files, bool list_only, int* failures, const std::string& program = "") {
  e2e::Link session;
  std::string error;
  TransferFigures fetch, store, list;
  const char* fetch_label = program.empty() ? "fetch" : "old-f";
  const char* store_label = program.empty() ? "store" : "old-s";
  const char* list_label = program.empty() ? "list" : "old-l";
  const bool started = StartSession(session, {115200, 0}, false, &error, program) &&
                       (MakeBigDir(session.drive() + "/BIG", files) ||
                        (error = "cannot make the directory", false)) &&
                       (list_only || MakeBigDir(session.local() + "/tree", files) ||
                        (error = "cannot make the local tree", false));
  if (!started) {
    list.error = error;
    PrintBigDir(files, list_label, list);
    ++*failures;
    return;
  }
  const pid_t pid = session.glimbrel().pid();
  auto measure = [&](TransferFigures* f, auto&& work) {
    const double cpu0 = ScheduledCpuSeconds(pid);
    const double t0 = NowSeconds();
    const WsResult r = work();
    f->seconds = NowSeconds() - t0;
    f->cpu = ScheduledCpuSeconds(pid) - cpu0;
    f->ok = r.ok();
    if (!f->ok) f->error = r.message;
  };
  if (!list_only) {
    measure(&fetch, [&] {
      return FetchFromRemote(session.ws(), "BIG", session.local() + "/fetched", true);
    });
    if (fetch.ok && EntriesIn(session.local() + "/fetched") != files) {
      fetch.ok = false;
      fetch.error = "the fetched tree lacks files";
    }
    PrintBigDir(files, fetch_label, fetch);
    LocalNode node;
    if (!ScanLocal(session.local() + "/tree", "STORED", true, &node, &error)) {
      store.error = error;
    } else {
      measure(&store, [&] { return StoreToRemote(session.ws(), node, false, false); });
      if (store.ok && EntriesIn(session.drive() + "/STORED") != files) {
        store.ok = false;
        store.error = "the stored tree lacks files";
      }
    }
    PrintBigDir(files, store_label, store);
  }
  std::string current;
  std::vector<std::string> lines;
  WsResult cd = ChangeRemoteDirectory(session.ws(), "BIG", &current);
  if (!cd.ok()) {
    list.error = cd.message;
  } else {
    measure(&list, [&] { return ListRemoteDirectory(session.ws(), &lines); });
    if (list.ok && lines.size() < files) {
      list.ok = false;
      list.error = "the listing lacks entries";
    }
  }
  PrintBigDir(files, list_label, list);
  if (!list.ok) ++*failures;
  if (!list_only && !fetch.ok) ++*failures;
  if (!list_only && !store.ok) ++*failures;
}

// The DOS view's own share of the big-directory work, in this process with
// no line at all: the calls a tree fetch makes for each entry (its search
// and its open), one listing, and the calls a tree store makes for each new
// file. With |kept| false no directory's names are kept between calls.
void RunDosViewCase(size_t files, bool kept, int* failures) {
  ScopedTempDir dir;
  const char* label = kept ? "kept" : "unkept";
  if (!MakeBigDir(dir.Path("BIG"), files) || mkdir(dir.Path("STORED").c_str(), 0755) != 0) {
    std::printf("%7zu  %-7s FAILED: cannot make the directory\n", files, label);
    ++*failures;
    return;
  }
  HostDosFileSystem fs(LinuxHostFileOps(),
                       kept ? DirNameCache::Limits{} : DirNameCache::Limits{0, 0});
  std::string error;
  if (!fs.AddDrive('C', dir.path(), &error) || !fs.ChangeDir("BIG")) {
    std::printf("%7zu  %-7s FAILED: %s\n", files, label, error.c_str());
    ++*failures;
    return;
  }
  size_t fetched = 0, listed = 0, stored = 0;
  double t0 = ThreadCpuSeconds();
  DosFindRecord walk;
  for (bool more = fs.FindFirst("*.*", kSearchAllMask, &walk); more; more = fs.FindNext(&walk)) {
    DosFindRecord found;
    const std::string name = walk.name;
    if (name == "." || name == "..") continue;
    if (fs.FindFirst(name.c_str(), kSearchAllMask, &found)) {
      std::unique_ptr<DosFile> file = fs.OpenForRead(name.c_str());
      if (file != nullptr && file->Commit()) ++fetched;
    }
  }
  const double fetch_cpu = ThreadCpuSeconds() - t0;
  t0 = ThreadCpuSeconds();
  DosFindRecord entry;
  for (bool more = fs.FindFirst("*.*", kSearchAllMask, &entry); more; more = fs.FindNext(&entry))
    listed += entry.name[0] != '.';
  const double list_cpu = ThreadCpuSeconds() - t0;
  fs.ChangeDir("\\STORED");
  t0 = ThreadCpuSeconds();
  for (size_t i = 0; i < files; ++i) {
    const std::string name = BigDirName(i);
    DosFindRecord found;
    if (fs.OpenForRead(name.c_str()) != nullptr ||
        fs.FindFirst(name.c_str(), kSearchAllMask, &found))
      continue;
    std::unique_ptr<DosFile> file = fs.CreateForWrite(name.c_str());
    if (file != nullptr && file->Commit()) ++stored;
  }
  const double store_cpu = ThreadCpuSeconds() - t0;
  const bool ok = fetched == files && listed == files && stored == files;
  if (!ok) ++*failures;
  const double n = static_cast<double>(files);
  std::printf("%7zu  %-7s %12.4f %12.4f %12.4f  %s\n", files, label, 1000.0 * fetch_cpu / n,
              1000.0 * list_cpu / n, 1000.0 * store_cpu / n, ok ? "" : "FAILED: files missing");
  std::fflush(stdout);
}

// Glimbrel's CPU share over |seconds| while it waits for a command.
bool IdleShare(bool verbose, int seconds, double* share, std::string* error) {
  e2e::Link session;
  if (!StartSession(session, {115200, 0}, verbose, error)) return false;
  // Let the set-up's last steps and the screen settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = ScheduledCpuSeconds(session.glimbrel().pid());
  const double t0 = NowSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  *share = (ScheduledCpuSeconds(session.glimbrel().pid()) - cpu0) / (NowSeconds() - t0);
  return true;
}

// The times from an 'L' sent to its answer read, in milliseconds, sorted.
bool ProbeTimes(bool verbose, int probes, std::vector<double>* times, std::string* error) {
  e2e::Link session;
  if (!StartSession(session, {115200, 0}, verbose, error)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Workstation& ws = session.ws();
  DrainFor(ws, 100000);
  uint64_t state = 12345;
  for (int i = 0; i < probes; ++i) {
    // At a different moment of the display's 45 ms step each time.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + (state >> 33) % 60000));
    const double t0 = NowSeconds();
    WriteByte(ws, 'L');
    uint8_t answer = 0;
    if (!ReadByteWithin(ws, &answer, 2'000'000) || answer != '!') {
      *error = "probe " + std::to_string(i + 1) + " was not answered";
      return false;
    }
    times->push_back((NowSeconds() - t0) * 1000.0);
  }
  std::sort(times->begin(), times->end());
  return true;
}

// The value below which |percent| of the sorted |times| lie.
double Percentile(const std::vector<double>& times, int percent) {
  size_t at = times.size() * static_cast<size_t>(percent) / 100;
  if (at >= times.size()) at = times.size() - 1;
  return times[at];
}

// The same probes answered by a program that does nothing else, over the
// same cable: the part of a probe's time that is the cable's and the
// machine's, not Glimbrel's.
bool ProbeBaseline(int probes, std::vector<double>* times, std::string* error) {
  RawCable cable;
  if (!cable.Start({}, 115200, error)) return false;
  std::thread responder([a = cable.a(), probes] {
    uint8_t byte = 0;
    const uint8_t answer = '!';
    for (int i = 0; i < probes; ++i)
      if (!ReadExactly(a, &byte, 1) || !WriteAll(a, &answer, 1)) return;
  });
  bool ok = true;
  uint64_t state = 12345;
  for (int i = 0; i < probes && ok; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + (state >> 33) % 60000));
    const uint8_t probe = 'L';
    uint8_t answer = 0;
    const double t0 = NowSeconds();
    ok = WriteAll(cable.b(), &probe, 1) && ReadExactly(cable.b(), &answer, 1);
    times->push_back((NowSeconds() - t0) * 1000.0);
  }
  if (!ok) {
    *error = "the cable stopped carrying bytes";
    cable.Stop();
  }
  responder.join();
  std::sort(times->begin(), times->end());
  return ok;
}

bool ParseCases(const std::string& text, std::vector<BenchCase>* cases) {
  cases->clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    unsigned baud = 0;
    long long latency = 0;
    if (std::sscanf(item.c_str(), "%u:%lld", &baud, &latency) != 2 ||
        SpeedIndexOf(baud) < 0 || latency < 0)
      return false;
    cases->push_back({baud, latency});
    at = end + 1;
  }
  return !cases->empty();
}

// On |out|: stdout when asked for with --help, stderr after a bad argument.
int Usage(FILE* out = stderr) {
  std::fprintf(out,
               "usage: glimbrel_bench [--size=BYTES] [--cases=BAUD:LATENCY_US,...]\n"
               "                      [--idle-seconds=N] [--probes=N] [--no-transfers]"
               " [--no-zmodem]\n"
               "                      [--before=GLIMBREL] [--no-dos-view] [--no-line-dirs]\n"
               "                      [--big-dirs=N,...] [--list-entries=N] [--no-big-dirs]"
               " [--no-idle]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    char* end = nullptr;
    if (name == "--size" && !value.empty()) {
      options.size = std::strtoull(value.c_str(), &end, 10);
      if (*end == 'K' || *end == 'k') options.size <<= 10, ++end;
      else if (*end == 'M' || *end == 'm') options.size <<= 20, ++end;
      if (*end != '\0' || options.size == 0) return Usage();
    } else if (name == "--cases") {
      if (!ParseCases(value, &options.cases)) return Usage();
    } else if (name == "--idle-seconds" && !value.empty()) {
      options.idle_seconds = static_cast<int>(std::strtol(value.c_str(), &end, 10));
      if (*end != '\0' || options.idle_seconds <= 0) return Usage();
    } else if (name == "--probes" && !value.empty()) {
      options.probes = static_cast<int>(std::strtol(value.c_str(), &end, 10));
      if (*end != '\0' || options.probes <= 0) return Usage();
    } else if (arg == "--help") {
      Usage(stdout);
      std::fprintf(stdout,
                   "Defaults: --size=2M --cases=115200:0,115200:1000,38400:0,38400:1000\n"
                   "          --big-dirs=1000,4000,16000 --list-entries=20000\n"
                   "          --idle-seconds=10 --probes=40\n"
                   "Columns: of line = rate / (baud / 10); of ceil. = the protocol's best\n"
                   "(260 characters and four one-way latencies a 255-byte block) / time;\n"
                   "of cable = the cable baseline's time for as many blocks / time.\n"
                   "Rows: cable = two programs doing nothing else over the cable; ptys = the\n"
                   "ceiling plus four turns of a bare pty pair a block (a perfect cable);\n"
                   "zmod. = lrzsz's sz to rz over the same cable (CPU: the receiver's);\n"
                   "old-s, old-f (old-l) = store and fetch (list) by the program given with\n"
                   "--before.\n");
      return 0;
    } else if (arg == "--no-transfers") {
      options.transfers = false;
    } else if (name == "--big-dirs") {
      options.big_dirs.clear();
      for (size_t at = 0; at < value.size();) {
        const size_t n = std::strtoull(value.c_str() + at, &end, 10);
        if (n == 0 || (*end != ',' && *end != '\0')) return Usage();
        options.big_dirs.push_back(n);
        at = static_cast<size_t>(end - value.c_str()) + (*end == ',');
      }
    } else if (name == "--list-entries" && !value.empty()) {
      options.list_entries = std::strtoull(value.c_str(), &end, 10);
      if (*end != '\0') return Usage();
    } else if (arg == "--no-big-dirs") {
      options.big_dirs.clear();
      options.list_entries = 0;
    } else if (name == "--before" && !value.empty()) {
      // Absolute: the program runs in a directory of its own.
      char* real = realpath(value.c_str(), nullptr);
      if (real == nullptr) return Usage();
      options.before = real;
      std::free(real);
    } else if (arg == "--no-dos-view") {
      options.dos_view = false;
    } else if (arg == "--no-line-dirs") {
      options.line_dirs = false;
    } else if (arg == "--no-zmodem") {
      options.zmodem = false;
    } else if (arg == "--no-idle") {
      options.idle = false;
    } else {
      return Usage();
    }
  }

  int failures = 0;
  if (options.transfers) {
    // What the cable itself allows, measured just before each case so that
    // both see the same machine: a figure below the ceiling can then be told
    // apart from a cable (or a machine) that cannot hold the line rate.
    const int blocks = 200;
    std::printf("Transfers of %zu bytes over glimbrel-cable (store: to Glimbrel; fetch: from it;\n"
                "cable: %d block cycles of a fetch between two programs that do nothing else;\n"
                "ptys: the ceiling plus four turns of a bare pty pair a block, the best any\n"
                "programs can reach over ptys on this machine, even with a perfect cable)\n",
                options.size, blocks);
    std::printf("%-7s %8s  %-5s  %10s %13s %8s %9s %8s %10s\n", "baud", "lat(us)", "way", "time",
                "rate", "of line", "of ceil.", "of cable", "CPU s/MiB");
    std::fflush(stdout);
    for (const BenchCase& c : options.cases) {
      TransferFigures baseline;
      baseline.cpu = -1;
      baseline.ok = CableBaseline(c, blocks, &baseline.seconds, &baseline.error);
      const double per_block = baseline.ok ? baseline.seconds / blocks : 0.0;
      PrintTransfer("cable", c, static_cast<size_t>(blocks) * 255, per_block, baseline);
      if (!baseline.ok) ++failures;
      TransferFigures ptys;
      ptys.cpu = -1;
      double turn = 0;
      ptys.ok = PtyTurnSeconds(2000, &turn, &ptys.error);
      ptys.seconds = blocks * (CeilingSeconds(255, c.baud, c.latency_us) + 4 * turn);
      PrintTransfer("ptys", c, static_cast<size_t>(blocks) * 255, 0, ptys);
      if (!ptys.ok) ++failures;
      RunTransferCase(options, c, per_block, &failures);
      if (!options.before.empty()) RunTransferCase(options, c, per_block, &failures, options.before);
      if (options.zmodem) {
        TransferFigures zmodem;
        ZmodemTransfer(c, options.size, &zmodem);
        PrintTransfer("zmod.", c, options.size, per_block, zmodem);
        if (!zmodem.ok) ++failures;
      }
    }
  }
  if (options.dos_view && !options.big_dirs.empty()) {
    std::printf("\nThe DOS view alone (no line): CPU ms a file for a tree fetch's calls, one\n"
                "listing, and a tree store's calls; kept = names kept between calls, unkept =\n"
                "read afresh at every call (unkept only up to 4000 files: it grows as n^2)\n");
    std::printf("%7s  %-7s %12s %12s %12s\n", "files", "names", "fetch", "list", "store");
    for (size_t files : options.big_dirs) {
      RunDosViewCase(files, true, &failures);
      if (files <= 4000) RunDosViewCase(files, false, &failures);
    }
  }
  if (options.line_dirs && !options.big_dirs.empty()) {
    std::printf("\nBig directories at 115200 baud, no latency: one directory of empty files,\n"
                "every other one with a long name (fetch: as a tree from Glimbrel; store: a tree\n"
                "of as many to it; list: DIR of it). CPU is Glimbrel's.\n");
    std::printf("%7s  %-6s  %10s %11s %11s\n", "files", "work", "time", "CPU", "CPU ms/file");
    std::fflush(stdout);
    for (size_t files : options.big_dirs) {
      RunBigDirCase(files, false, &failures);
      if (!options.before.empty()) RunBigDirCase(files, false, &failures, options.before);
    }
    if (options.list_entries > 0) {
      RunBigDirCase(options.list_entries, true, &failures);
      if (!options.before.empty())
        RunBigDirCase(options.list_entries, true, &failures, options.before);
    }
  }
  if (options.idle) {
    std::printf("\nWaiting for a command, %d s at 115200 baud\n", options.idle_seconds);
    for (bool verbose : {false, true}) {
      double share = 0;
      std::string error;
      if (IdleShare(verbose, options.idle_seconds, &share, &error)) {
        std::printf("  %-28s CPU %6.3f%% of a core\n",
                    verbose ? "verbose:" : "idle display:", 100.0 * share);
      } else {
        std::printf("  %-28s FAILED: %s\n", verbose ? "verbose:" : "idle display:",
                    error.c_str());
        ++failures;
      }
      std::fflush(stdout);
    }
    // 0: the idle display, 1: verbose, 2: the cable alone.
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<double> times;
      std::string error;
      static const char* const kLabels[] = {"'L' probe, idle display:", "'L' probe, verbose:",
                                            "'L' probe, cable alone:"};
      const bool ok = kind == 2 ? ProbeBaseline(options.probes, &times, &error)
                                : ProbeTimes(kind == 1, options.probes, &times, &error);
      if (ok) {
        std::printf("  %-28s median %.2f ms, 95%% %.2f ms, max %.2f ms (%d probes)\n",
                    kLabels[kind], Percentile(times, 50), Percentile(times, 95), times.back(),
                    options.probes);
      } else {
        std::printf("  %-28s FAILED: %s\n", kLabels[kind], error.c_str());
        ++failures;
      }
      std::fflush(stdout);
    }
  }
  return failures == 0 ? 0 : 1;
}
