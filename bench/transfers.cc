#include "bench/transfers.h"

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

#include "bench/bench_case.h"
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

namespace bench {

using e2e::Cable;
using e2e::Process;
using e2e::SpawnOptions;

// |baseline_block| is the baseline's time for one block cycle (0: none).
void PrintTransferHeading() {
  std::printf("%-7s %8s  %-5s  %10s %13s %8s %9s %8s %10s\n", "baud", "lat(us)", "way", "time",
              "rate", "of line", "of ceil.", "of cable", "CPU s/MiB");
  std::fflush(stdout);
}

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

namespace {

// Stores a file of |size| bytes over |session| and fetches it back; the
// fetch only after a good store.
void StoreAndFetch(e2e::Link& session, size_t size, TransferFigures* put, TransferFigures* get) {
  std::string error;
  const std::string source = session.local() + "/bench.bin";
  if (!WriteBenchFile(source, size)) {
    put->error = get->error = "cannot write " + source;
    return;
  }

  // Store: the workstation sends, Glimbrel receives.
  LocalNode node;
  if (!ScanLocal(source, "BENCH.BIN", false, &node, &error)) {
    put->error = error;
  } else {
    const double cpu0 = ScheduledCpuSeconds(session.glimbrel().pid());
    const double t0 = NowSeconds();
    const WsResult r = StoreToRemote(session.ws(), node, false, false);
    put->seconds = NowSeconds() - t0;
    put->cpu = ScheduledCpuSeconds(session.glimbrel().pid()) - cpu0;
    put->ok = r.ok() && SameFile(source, session.drive() + "/BENCH.BIN");
    if (!put->ok) put->error = r.ok() ? "the stored file differs" : r.message;
  }

  // Fetch: Glimbrel sends, the workstation receives.
  const std::string back = session.local() + "/back.bin";
  if (!put->ok) {
    get->error = "not tried (the store failed)";
    return;
  }
  const double cpu0 = ScheduledCpuSeconds(session.glimbrel().pid());
  const double t0 = NowSeconds();
  const WsResult r = FetchFromRemote(session.ws(), "BENCH.BIN", back, false);
  get->seconds = NowSeconds() - t0;
  get->cpu = ScheduledCpuSeconds(session.glimbrel().pid()) - cpu0;
  get->ok = r.ok() && SameFile(source, back);
  if (!get->ok) get->error = r.ok() ? "the fetched file differs" : r.message;
}

}  // namespace

void RunTransferCase(const BenchOptions& options, const BenchCase& c, double baseline_block,
                     int* failures, const std::string& program) {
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
  StoreAndFetch(session, options.size, &put, &get);
  PrintTransfer(store_label, c, options.size, baseline_block, put);
  PrintTransfer(fetch_label, c, options.size, baseline_block, get);
  if (!put.ok) ++*failures;
  if (!get.ok) ++*failures;
}

void RunSer2netCase(const BenchOptions& options, int* failures) {
  const BenchCase c = {115200, 0};
  PrintTransferHeading();
  TransferFigures figures[2][2];  // [direct, ser2net][store, fetch]
  for (int through = 0; through < 2; ++through) {
    e2e::Link session;
    std::string error;
    TransferFigures& put = figures[through][0];
    TransferFigures& get = figures[through][1];
    if (StartSession(session, c, false, &error, "", through == 1))
      StoreAndFetch(session, options.size, &put, &get);
    else
      put.error = get.error = error;
    PrintTransfer(through ? "s2n-s" : "store", c, options.size, 0, put);
    PrintTransfer(through ? "s2n-f" : "fetch", c, options.size, 0, get);
  }
  for (int d = 0; d < 2; ++d) {
    const TransferFigures& direct = figures[0][d];
    const TransferFigures& served = figures[1][d];
    if (!direct.ok || !served.ok) {
      ++*failures;
      continue;
    }
    std::printf("%s through ser2net: %.2fx the direct cable's time\n", d == 0 ? "store" : "fetch",
                served.seconds / direct.seconds);
  }
  std::fflush(stdout);
}

}  // namespace bench
