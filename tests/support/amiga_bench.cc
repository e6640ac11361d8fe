#include "tests/support/amiga_bench.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace e2e {
namespace {

// fs-uae from PATH, or empty.
std::string EmulatorProgram() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/fs-uae";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

}  // namespace

std::string AmigaProgram(const std::string& name) { return BuiltProgram("amiga/" + name); }

std::string AmigaBenchMissing() {
  if (EmulatorProgram().empty()) return "fs-uae is not installed (scripts/deps --for=amiga)";
  if (!PathExists(AmigaProgram("Devs/serial.device")))
    return "the Amiga programs were not built (no m68k-linux-gnu-gcc: scripts/deps --for=amiga)";
  return "";
}

AmigaBench::AmigaBench() {
  if (dir_.path().empty()) return;
  disk_ = dir_.Path("disk");
  Install("Devs/serial.device", AmigaProgram("Devs/serial.device"));
}

AmigaBench::~AmigaBench() { StopEmulator(); }

bool AmigaBench::WriteFile(const std::string& relative, const std::string& contents) {
  return dir_.WriteFile("disk/" + relative, contents);
}

bool AmigaBench::Install(const std::string& relative, const std::string& source) {
  std::string bytes;
  return ReadWholeFile(source, &bytes) && WriteFile(relative, bytes);
}

bool AmigaBench::StartCable(const std::vector<std::string>& options, std::string* error) {
  return cable_.Start(options, error);
}

bool AmigaBench::StartEmulator(std::string* error) {
  if (disk_.empty()) {
    *error = "cannot make a temporary directory";
    return false;
  }
  if (cable_.a().empty()) {
    *error = "start the cable before the emulator";
    return false;
  }
  // The free built-in ROM (no kickstart_file), no display, no sound, no
  // input grab, the fast CPU; its files (logs, caches) stay in the test's
  // directory through base_dir and HOME.
  const std::string config = dir_.Path("amiga.fs-uae");
  const std::string text = "[fs-uae]\n"
                           "amiga_model = A500\n"
                           "audio_driver = null\n"
                           "uae_cpu_speed = max\n"
                           "uae_cpu_cycle_exact = false\n"
                           "uae_cpu_compatible = false\n"
                           "automatic_input_grab = 0\n"
                           "initial_input_grab = 0\n"
                           "hard_drive_0 = " + disk_ + "\n"
                           "serial_port = " + cable_.a() + "\n"
                           "base_dir = " + dir_.Path("fs-uae") + "\n" +
                           (floppy_.empty() ? "" : "floppy_drive_0 = " + floppy_ + "\n");
  if (!WriteWholeFile(config, text) || mkdir(dir_.Path("home").c_str(), 0700) != 0) {
    *error = "cannot write the emulator's configuration";
    return false;
  }
  SpawnOptions spawn;
  spawn.cwd = dir_.path();
  spawn.env = {"HOME=" + dir_.Path("home"), "SDL_VIDEODRIVER=offscreen", "DISPLAY=",
               "SDL_AUDIODRIVER=dummy"};
  // Its log is long (a line per frame at times): keep the end.
  spawn.output_limit = 256 * 1024;
  emulator_ = Process::Start({EmulatorProgram(), config}, spawn, error);
  return emulator_ != nullptr;
}

bool AmigaBench::WaitForFile(const std::string& relative, int64_t timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  const std::string path = DiskPath(relative);
  while (!PathExists(path)) {
    if (emulator_ == nullptr || !emulator_->Running() || NowMs() >= deadline) return false;
    usleep(20000);
  }
  return true;
}

bool AmigaBench::StopEmulator(int64_t timeout_ms) {
  if (emulator_ == nullptr || !emulator_->Running()) return true;
  emulator_->Signal(SIGTERM);
  const bool clean = emulator_->Wait(timeout_ms);
  if (!clean) emulator_->Kill();
  return clean;
}

std::string AmigaBench::EmulatorLog() const {
  std::string log = "emulator output:\n";
  if (emulator_ != nullptr) log += emulator_->Output() + emulator_->Errors();
  std::string file;
  if (ReadWholeFile(dir_.Path("fs-uae/Cache/Logs/fs-uae.log.txt"), &file)) {
    if (file.size() > 16384) file = file.substr(file.size() - 16384);
    log += "\nfs-uae.log.txt (end):\n" + file;
  }
  return log;
}

}  // namespace e2e
