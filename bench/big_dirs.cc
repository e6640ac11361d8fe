#include "bench/big_dirs.h"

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

// ---------------------------------------------------------- big directories

namespace {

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

}  // namespace

// One directory of |files| empty files on each side, at 115200 baud without
// latency: the time and Glimbrel's CPU to fetch it as a tree, to store a
// tree of as many files, and to list it. With |list_only| just the listing.
// |program| as for RunTransferCase: its rows are labelled "old".
void RunBigDirCase(size_t files, bool list_only, int* failures, const std::string& program) {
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

}  // namespace bench
