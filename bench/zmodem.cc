#include "bench/zmodem.h"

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

#include "bench/baselines.h"
#include "bench/bench_case.h"
#include "bench/transfers.h"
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

namespace {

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

}  // namespace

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

}  // namespace bench
