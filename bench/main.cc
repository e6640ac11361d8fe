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
//                  [--no-ser2net]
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

#include "bench/baselines.h"
#include "bench/bench_case.h"
#include "bench/big_dirs.h"
#include "bench/idle_probes.h"
#include "bench/transfers.h"
#include "bench/zmodem.h"
#include "tests/support/serial_server.h"

namespace bench {
namespace {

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
               " [--no-idle]\n"
               "                      [--no-ser2net]\n");
  return 2;
}


}  // namespace
}  // namespace bench

using namespace bench;  // NOLINT: the driver of the benchmark's own parts
using e2e::Ser2netProgram;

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
    } else if (arg == "--no-ser2net") {
      options.ser2net = false;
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
    PrintTransferHeading();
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
  if (options.ser2net) {
    std::printf("\nStore and fetch of %zu bytes through ser2net (RFC 2217, chardelay off) beside\n"
                "the direct cable, 115200 baud (s2n-s, s2n-f: through ser2net)\n",
                options.size);
    if (Ser2netProgram().empty())
      std::printf("skipped: ser2net is not installed (scripts/deps)\n");
    else
      RunSer2netCase(options, &failures);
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
