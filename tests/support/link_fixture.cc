#include "tests/support/link_fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "workstation/local_files.h"
#include "workstation/remote_commands.h"

namespace e2e {

Link::~Link() {
  // Glimbrel first: it holds end A of the cable.
  if (glimbrel_ != nullptr) glimbrel_->Kill();
  line_.reset();
}

bool Link::Start(const LinkOptions& options, std::string* error) {
  if (dir_.path().empty()) {
    *error = "cannot make a temporary directory";
    return false;
  }
  drive_ = dir_.Path("drive");
  local_ = dir_.Path("local");
  if (mkdir(drive_.c_str(), 0755) != 0 || mkdir(local_.c_str(), 0755) != 0) {
    *error = "cannot make the drive directory";
    return false;
  }
  if (!cable_.Start(options.cable_args, error)) return false;
  if (options.through_ser2net &&
      !server_.Start(SerialServer::Kind::kRfc2217, cable_.a(), 115200, error))
    return false;
  std::vector<std::string> argv = {options.program.empty() ? BuiltProgram("glimbrel")
                                                          : options.program};
  if (options.verbose) argv.push_back("-v");
  argv.push_back("--com2=" + (options.through_ser2net ? server_.Line() : cable_.a()));
  argv.push_back("--drive=C:" + drive_);
  argv.insert(argv.end(), options.glimbrel_args.begin(), options.glimbrel_args.end());
  SpawnOptions spawn;
  // Its console is a terminal, as for a person, unless the test wants plain
  // log lines; it stays in the temporary directory so that nothing else is
  // served by accident.
  spawn.on_pty = options.on_pty;
  spawn.cwd = dir_.path();
  spawn.env = options.env;
  spawn.output_limit = options.output_limit;
  spawn.file_size_limit = options.file_size_limit;
  glimbrel_ = StartGlimbrelPastItsStartScreen(argv, spawn, error);
  if (glimbrel_ == nullptr) return false;
  line_ = LinuxSerialLine::Open(cable_.b(), "workstation end", error);
  if (line_ == nullptr) return false;
  ws_.line = line_.get();
  ws_.clock = &SystemClock();
  ws_.settings = options.settings;
  ws_.connect_timeout_us = 120'000'000;
  return true;
}

WsResult Link::Connect() { return ::Connect(ws_); }

WsResult Link::Store(const std::string& name, const std::string& contents, bool text) {
  const std::string path = local_ + "/store-" + std::to_string(++files_made_);
  LocalNode node;
  std::string error;
  if (!dir_.WriteFile("local/store-" + std::to_string(files_made_), contents) ||
      !ScanLocal(path, name, false, &node, &error)) {
    return WsFail(WsCode::kLocal, "cannot make the local file: " + error);
  }
  WsResult r = StoreToRemote(ws_, node, text, false);
  unlink(path.c_str());
  return r;
}

WsResult Link::Fetch(const std::string& name, std::string* contents) {
  const std::string path = local_ + "/fetch-" + std::to_string(++files_made_);
  WsResult r = FetchFromRemote(ws_, name, path, false);
  contents->clear();
  if (r.ok() && !ReadWholeFile(path, contents)) {
    r = WsFail(WsCode::kLocal, "the fetched file is not there");
  }
  unlink(path.c_str());
  return r;
}

bool Link::ReopenWorkstationEnd(std::string* error) {
  const uint32_t baud = ws_.baud;
  ws_.line = nullptr;
  line_.reset();
  line_ = LinuxSerialLine::Open(cable_.b(), "workstation end", error);
  if (line_ == nullptr) return false;
  ws_.line = line_.get();
  ws_.gone = false;
  return SetLineSpeed(ws_, baud);
}

long ResidentKiB(pid_t pid) {
  std::string status;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/status", &status)) return -1;
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

std::vector<std::string> DescriptorTargets(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[512];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    out.push_back(std::string(e->d_name) + " -> " +
                  (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
  }
  closedir(d);
  return out;
}

int OpenDescriptors(pid_t pid) {
  const std::vector<std::string> fds = DescriptorTargets(pid);
  return fds.empty() ? -1 : static_cast<int>(fds.size());
}

std::string RandomBytes(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out[i] = static_cast<char>(state >> 24);
  }
  return out;
}

}  // namespace e2e
