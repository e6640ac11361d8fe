// A long scripted session over the cable: listings, transfers both ways,
// directory changes, directories made and removed, files deleted, refusals
// and time-outs, each result checked against a model of the drive. Glimbrel's
// memory and open descriptors must stay flat from start to end.
//
// GLIMBREL_SOAK_COMMANDS sets the number of commands; GLIMBREL_SOAK_SEED
// picks another mix. By default the Release run gives 2000 commands, over
// which memory that grows a little with each command shows; the sanitizer run
// gives 800, every kind of command dozens of times and both kinds of
// time-out, which is what its checks of each access need.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wire/protocol.h"
#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"
#include "workstation/peer.h"
#include "workstation/remote_commands.h"

namespace e2e {
namespace {

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return *end == '\0' && v > 0 ? v : fallback;
}

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 7) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

// What the drive should hold: the root and one subdirectory, WORK.
struct Folder {
  std::map<std::string, std::string> files;  // short name -> contents
  std::set<std::string> dirs;                // empty subdirectories
};

enum class Op {
  kList,
  kChangeDir,
  kChangeDirRefused,
  kMakeDir,
  kMakeDirRefused,
  kRemoveDir,
  kRemoveDirRefused,
  kStore,
  kFetch,
  kFetchRefused,
  kDelete,
  kDeleteRefused,
  kTimeOutOpening,  // a command opened, then silence
  kTimeOutReply,    // a command whose reply is never taken
};

const char* OpName(Op op) {
  static const char* const kNames[] = {
      "ls",  "cd",    "cd (refused)",    "mkdir",        "mkdir (refused)",
      "rmdir", "rmdir (refused)", "store", "fetch", "fetch (refused)",
      "del", "del (refused)", "time-out after opening", "time-out in a reply"};
  return kNames[static_cast<int>(op)];
}

struct Weighted {
  Op op;
  int weight;
};
// Refusals are few: after each the workstation lets Glimbrel's flush pass,
// a fifth of a second.
constexpr Weighted kMix[] = {
    {Op::kList, 10},          {Op::kChangeDir, 10},     {Op::kChangeDirRefused, 1},
    {Op::kMakeDir, 7},        {Op::kMakeDirRefused, 1}, {Op::kRemoveDir, 6},
    {Op::kRemoveDirRefused, 1}, {Op::kStore, 16},       {Op::kFetch, 16},
    {Op::kFetchRefused, 1},   {Op::kDelete, 6},         {Op::kDeleteRefused, 1},
};
// One command in this many is a time-out (they cost seconds each).
constexpr int kTimeOutEvery = 400;

// Appended to "F" rather than "F" + to_string(i): g++ 12 warns falsely
// (-Wrestrict) on inserting in front of a temporary string.
std::string FileName(size_t i) {
  return std::string("F").append(std::to_string(i)).append(".DAT");
}

class Soak {
 public:
  explicit Soak(Link& link, uint64_t seed) : link_(link), random_(seed) {}

  Folder& here() { return in_work_ ? work_ : root_; }
  std::string HostDir() { return link_.drive() + (in_work_ ? "/WORK" : ""); }

  // Runs one command and checks its result; false (with a message) when it
  // was not what the model expects.
  bool Run(Op op, std::string* why) {
    Workstation& ws = link_.ws();
    Folder& f = here();
    WsResult r;
    auto expect_ok = [&](const char* what) {
      if (r.ok()) return true;
      *why = std::string(what) + ": " + r.message;
      return false;
    };
    auto expect_refused = [&](const char* what) {
      if (r.code == WsCode::kRefused) return true;
      *why = std::string(what) + " was not refused: " + (r.ok() ? "success" : r.message);
      return false;
    };
    switch (op) {
      case Op::kList: {
        std::vector<std::string> lines;
        r = ListRemoteDirectory(ws, &lines);
        if (!expect_ok("ls")) return false;
        std::set<std::string> names;
        for (const std::string& line : lines) {
          ListingEntry e;
          if (!ParseListingLine(line, &e)) {
            *why = "ls: a line that does not parse: '" + line + "'";
            return false;
          }
          names.insert(e.name);
        }
        std::set<std::string> want;
        for (const auto& [name, contents] : f.files) want.insert(name);
        for (const std::string& d : f.dirs) want.insert(d);
        if (!in_work_) want.insert("WORK");
        if (names != want) {
          *why = "ls: " + testing::PrintToString(names) + " where " +
                 testing::PrintToString(want) + " was due";
          return false;
        }
        ++counts_.listings;
        return true;
      }
      case Op::kChangeDir: {
        std::string current;
        r = ChangeRemoteDirectory(ws, in_work_ ? "\\" : "WORK", &current);
        if (!expect_ok("cd")) return false;
        in_work_ = !in_work_;
        if ((current.find("WORK") != std::string::npos) != in_work_) {
          *why = "cd: the current directory is '" + current + "'";
          return false;
        }
        return true;
      }
      case Op::kChangeDirRefused: {
        std::string current;
        r = ChangeRemoteDirectory(ws, "NOSUCH", &current);
        ++counts_.refusals;
        return expect_refused("cd NOSUCH");
      }
      case Op::kMakeDir: {
        // A free name when there is one (a refusal costs the most time).
        std::string name;
        for (size_t k = 0, start = random_.Below(4); k < 4 && name.empty(); ++k) {
          const std::string candidate = std::string("D").append(std::to_string((start + k) % 4));
          if (f.dirs.count(candidate) == 0) name = candidate;
        }
        if (name.empty()) return Run(Op::kMakeDirRefused, why);
        r = MakeRemoteDirectory(ws, name);
        if (!expect_ok("mkdir")) return false;
        f.dirs.insert(name);
        return IsDirectory(HostDir() + "/" + name) || Fail(why, "mkdir: no directory on disk");
      }
      case Op::kMakeDirRefused: {
        r = MakeRemoteDirectory(ws, in_work_ ? ".." : "WORK");
        ++counts_.refusals;
        return expect_refused("mkdir of an existing directory");
      }
      case Op::kRemoveDir: {
        if (f.dirs.empty()) return Run(Op::kRemoveDirRefused, why);
        const std::string name = *f.dirs.begin();
        r = RemoveRemoteDirectory(ws, name);
        if (!expect_ok("rmdir")) return false;
        f.dirs.erase(name);
        struct stat st;
        return stat((HostDir() + "/" + name).c_str(), &st) != 0 ||
               Fail(why, "rmdir: the directory is still there");
      }
      case Op::kRemoveDirRefused: {
        r = RemoveRemoteDirectory(ws, "NOSUCH");
        ++counts_.refusals;
        return expect_refused("rmdir NOSUCH");
      }
      case Op::kStore: {
        const std::string name = FileName(random_.Below(8));
        // Around the block size, where the edge cases are; the line time
        // of bigger files is the noise test's.
        static constexpr size_t kSizes[] = {0, 1, 2, 254, 255, 256, 257, 511, 766, 1300};
        const size_t size = kSizes[random_.Below(std::size(kSizes))];
        const std::string data = RandomBytes(size, random_.Next());
        r = link_.Store(name, data);
        if (!expect_ok("store")) return false;
        f.files[name] = data;
        std::string on_disk;
        ++counts_.transfers;
        counts_.bytes += size;
        return (ReadWholeFile(HostDir() + "/" + name, &on_disk) && on_disk == data) ||
               Fail(why, "store: the file on disk differs");
      }
      case Op::kFetch: {
        if (f.files.empty()) return Run(Op::kFetchRefused, why);
        auto it = f.files.begin();
        std::advance(it, static_cast<long>(random_.Below(f.files.size())));
        std::string got;
        r = link_.Fetch(it->first, &got);
        if (!expect_ok("fetch")) return false;
        ++counts_.transfers;
        counts_.bytes += got.size();
        return got == it->second || Fail(why, "fetch: " + it->first + " came back different");
      }
      case Op::kFetchRefused: {
        std::string got;
        r = link_.Fetch("NOSUCH.DAT", &got);
        ++counts_.refusals;
        return expect_refused("fetch NOSUCH.DAT");
      }
      case Op::kDelete: {
        if (f.files.empty()) return Run(Op::kDeleteRefused, why);
        const std::string name = f.files.begin()->first;
        r = DeleteRemoteFile(ws, name);
        if (!expect_ok("del")) return false;
        f.files.erase(name);
        struct stat st;
        return stat((HostDir() + "/" + name).c_str(), &st) != 0 ||
               Fail(why, "del: the file is still there");
      }
      case Op::kDeleteRefused: {
        r = DeleteRemoteFile(ws, "NOSUCH.DAT");
        ++counts_.refusals;
        return expect_refused("del NOSUCH.DAT");
      }
      case Op::kTimeOutOpening: {
        // A store opened, then nothing: Glimbrel's wait for the item runs out.
        r = BeginCommand(ws, {kKeyReceiveFromAmiga});
        if (!expect_ok("opening a store")) return false;
        AbandonExchange(ws);
        ++counts_.timeouts;
        return true;
      }
      case Op::kTimeOutReply: {
        // A change to "." whose reply and text are never taken: Glimbrel
        // resends its text block until its attempts are spent.
        const std::vector<uint8_t> text = {kKeyChangeDir, '.'};
        r = BeginCommand(ws, text);
        if (!expect_ok("opening a cd")) return false;
        AbandonExchange(ws);
        ++counts_.timeouts;
        return true;
      }
    }
    return false;
  }

  Op Pick(int index) {
    if (index % kTimeOutEvery == kTimeOutEvery - 1) {
      return (index / kTimeOutEvery) % 2 == 0 ? Op::kTimeOutOpening : Op::kTimeOutReply;
    }
    int total = 0;
    for (const Weighted& w : kMix) total += w.weight;
    int pick = static_cast<int>(random_.Below(static_cast<size_t>(total)));
    for (const Weighted& w : kMix) {
      if (pick < w.weight) return w.op;
      pick -= w.weight;
    }
    return Op::kList;
  }

  struct Counts {
    int listings = 0, transfers = 0, refusals = 0, timeouts = 0;
    uint64_t bytes = 0;
  } counts_;

 private:
  static bool Fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
  }

  Link& link_;
  Random random_;
  Folder root_, work_;
  bool in_work_ = false;
};

TEST(SoakTest, ThousandsOfMixedCommandsWithFlatMemoryAndDescriptors) {
  const long commands = EnvNumber("GLIMBREL_SOAK_COMMANDS", kSanitizedBuild ? 800 : 2000);
  const uint64_t seed = static_cast<uint64_t>(EnvNumber("GLIMBREL_SOAK_SEED", 1));
  Link link;
  LinkOptions options;
  options.settings.timeout_seconds = 1;
  options.settings.retries = 2;
  options.output_limit = 256 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory waits in the sanitizer's quarantine (up to 256 MiB), which
  // would look like growth; a small quarantine keeps the figure honest.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                        ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
#endif
  std::string error;
  ASSERT_TRUE(link.Start(options, &error)) << error;
  ASSERT_EQ(mkdir((link.drive() + "/WORK").c_str(), 0755), 0);
  const WsResult connected = link.Connect();
  ASSERT_TRUE(connected.ok()) << connected.message;

  const pid_t pid = link.glimbrel().pid();
  const std::vector<std::string> fds_at_start = DescriptorTargets(pid);
  Soak soak(link, seed);
  const auto started = std::chrono::steady_clock::now();
  long rss_warm = -1, rss_peak = 0;
  const long warm_up = std::min<long>(100, commands / 10);
  std::map<Op, double> kind_seconds;
  std::map<Op, int> kind_count;
  for (long i = 0; i < commands; ++i) {
    const Op op = soak.Pick(static_cast<int>(i));
    std::string why;
    const auto op_started = std::chrono::steady_clock::now();
    const bool as_expected = soak.Run(op, &why);
    kind_seconds[op] +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - op_started).count();
    ++kind_count[op];
    ASSERT_TRUE(as_expected) << "command " << i << " (" << OpName(op) << "): " << why;
    ASSERT_TRUE(link.glimbrel().Running()) << "glimbrel ended at command " << i;
    // No descriptor stays open after a command. Glimbrel may still be
    // closing one just after the last byte of its exchange went out.
    std::vector<std::string> fds = DescriptorTargets(pid);
    for (int wait = 0; wait < 200 && fds.size() != fds_at_start.size(); ++wait) {
      usleep(10000);
      fds = DescriptorTargets(pid);
    }
    ASSERT_EQ(fds.size(), fds_at_start.size())
        << "after command " << i << " (" << OpName(op) << "): " << testing::PrintToString(fds);
    const long rss = ResidentKiB(pid);
    if (i == warm_up) rss_warm = rss;
    if (i >= warm_up) rss_peak = std::max(rss_peak, rss);
  }
  const long rss_end = ResidentKiB(pid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "[ figures  ] soak: %ld commands in %.0f s (seed %llu): %d listings, %d transfers "
      "(%llu bytes) checked, %d refusals, %d time-outs\n",
      commands, seconds, static_cast<unsigned long long>(seed), soak.counts_.listings,
      soak.counts_.transfers, static_cast<unsigned long long>(soak.counts_.bytes),
      soak.counts_.refusals, soak.counts_.timeouts);
  std::string kinds;
  for (const auto& [op, count] : kind_count) {
    char item[96];
    std::snprintf(item, sizeof item, "%s%s %d x %.0f ms", kinds.empty() ? "" : ", ", OpName(op),
                  count, 1000 * kind_seconds[op] / count);
    kinds += item;
  }
  std::printf("[ figures  ] soak: %s\n", kinds.c_str());
  std::printf("[ figures  ] soak: glimbrel VmRSS %ld KiB after warm-up, %ld KiB peak, %ld KiB "
              "at the end; %zu descriptors throughout\n",
              rss_warm, rss_peak, rss_end, fds_at_start.size());
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator and its small quarantine fill up for a while.
  constexpr long kSlackKiB = 2048;
#else
  constexpr long kSlackKiB = 512;
#endif
  EXPECT_LE(rss_peak - rss_warm, kSlackKiB) << "memory grew";
  // Glimbrel quits at the workstation's word and exits cleanly (in a
  // sanitizer build its leak check runs then, and fails the exit status).
  const WsResult quit = QuitRemote(link.ws());
  EXPECT_TRUE(quit.ok()) << quit.message;
  ASSERT_TRUE(link.glimbrel().Wait(60000)) << "glimbrel did not quit";
  EXPECT_EQ(link.glimbrel().exit_status(), 0);
  EXPECT_EQ(link.glimbrel().term_signal(), 0);
}

}  // namespace
}  // namespace e2e
