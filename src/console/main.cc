// Glimbrel's entry: options, devices, the Linux services, then the run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "console/main_loop.h"
#include "console/options.h"
#include "drives/host_dos_fs.h"
#include "platform/break_signal.h"
#include "platform/clock.h"
#include "platform/device_wait.h"
#include "platform/linux/log_file.h"
#include "platform/linux/terminal_console.h"
#include "platform/platform.h"
#include "platform/serial_line_factory.h"
#include "serial/link_settings.h"

namespace {

int Fail(const std::string& error, int status) {
  std::fprintf(stderr, "glimbrel: %s\n", error.c_str());
  return status;
}

// The low-latency notice belongs after the start screen, once Return is
// pressed and before the parameter exchange, and only where the device has
// the setting at all.
const OpenedLine* line_for_notice = nullptr;
void (*wait_for_return)() = nullptr;

void WaitForReturnThenTellLatency() {
  wait_for_return();
  if (!line_for_notice->has_latency_setting) return;
  if (line_for_notice->low_latency)
    Log("main(): Low-Latency Mode On\n");
  else
    Log("main(): Low-Latency Mode Not Available, Going On Without\n");
}

// A break while the device is awaited: nothing of the screen is taken yet,
// so only the message, and status 0 as at every other break.
[[noreturn]] void EndOnBreakBeforeStart() {
  BreakHandler();
  std::_Exit(0);
}

// With --wait-for-device: a device not there yet is waited for, saying so
// once, with breaks ending the wait as every other.
void WaitForPortDevice(const std::string& device, const char* port_name) {
  if (!CanWaitForDeviceAt(device)) return;
  WaitForDeviceAt(LinuxDeviceFacts(), device, [&](bool stranger) {
    // The run's own break action replaces this one at start-up.
    SetBreakAction(EndOnBreakBeforeStart);
    InstallBreakSignals();
    std::fprintf(stderr,
                 stranger ? "glimbrel: %s (%s) names a pty made after it, somebody else's: waiting "
                            "for the link to be made again\n"
                          : "glimbrel: %s (%s) is not there: waiting for it to appear\n",
                 device.c_str(), port_name);
  });
}

// "Glimbrel 2.0 Beta on /dev/ttyUSB0 (COM2), drives C: /srv/amiga,
// R: /srv/images (read-only)": what an operator needs to know of the run.
std::string StartSummary(const std::string& device, const char* port_name,
                         const std::vector<DriveOption>& drives) {
  std::string summary =
      std::string("Glimbrel ") + GLIMBREL_VERSION + " on " + device + " (" + port_name + "), drives ";
  const char* separator = "";
  for (const DriveOption& drive : drives) {
    summary += separator;
    summary += drive.letter;
    summary += ": " + drive.host_dir;
    if (drive.read_only) summary += " (read-only)";
    separator = ", ";
  }
  return summary;
}

}  // namespace

int main(int argc, char** argv) {
  ProgramOptions options;
  std::string error;
  switch (ParseOptions(argc, argv, &options, &error)) {
    case OptionsAction::kHelp:
      std::fputs(HelpText(), stdout);
      return 0;
    case OptionsAction::kVersion:
      std::fputs(VersionText(), stdout);
      return 0;
    case OptionsAction::kError:
      return Fail(error, 2);
    case OptionsAction::kRun:
      break;
  }
  LinkSettings.portIndex = options.portIndex;
  LinkSettings.verbose = options.verbose;

  // The drives are part of the options: a directory that cannot be served
  // is told before the device is touched.
  HostDosFileSystem files;
  for (const std::string& pattern : options.hidden) {
    if (!files.HideNames(pattern, &error)) {
      return Fail("option '--hide=" + pattern + "': " + error, 2);
    }
  }
  if (options.drives.empty()) {
    std::error_code failed;
    const std::string cwd = std::filesystem::current_path(failed).string();
    if (failed) return Fail("cannot serve the current directory as C: (try --drive=C:DIR)", 1);
    if (!files.AddDrive('C', cwd, &error)) return Fail("drive C: " + error, 1);
    options.drives.push_back(DriveOption{'C', cwd});
  } else {
    for (const DriveOption& drive : options.drives)
      if (!files.AddDrive(drive.letter, drive.host_dir, &error,
                          drive.read_only ? HostDosFileSystem::Access::kReadOnly
                                          : HostDosFileSystem::Access::kReadWrite))
        return Fail(std::string(drive.read_only ? "option '--drive-ro=" : "option '--drive=") +
                        drive.letter + ":" + drive.host_dir + "': " + error,
                    2);
  }

  std::unique_ptr<LogFile> log_file;
  if (!options.log_file.empty()) {
    log_file = LogFile::Open(options.log_file, &error);
    if (log_file == nullptr) return Fail(error, 2);
  }

  // Set before the device is had, for a break while it is awaited; the
  // screen is not touched yet.
  TerminalConsole console;  // on standard output
  Platform.clock = &SystemClock();
  Platform.console = &console;
  Platform.files = &files;
  Platform.log = log_file.get();

  // Then the device: a port that cannot be had is told before the screen
  // is touched.
  const bool com1 = LinkSettings.portIndex == 0;
  const std::string& device = com1 ? options.com1_device : options.com2_device;
  const char* port_name = com1 ? "COM1" : "COM2";
  if (options.wait_for_device) WaitForPortDevice(device, port_name);
  OpenedLine line =
      OpenSerialLine(device, port_name, [](const char* text) { Log("%s", text); }, &error);
  if (line.line == nullptr) return Fail(error, 1);
  Platform.line = line.line.get();
  Platform.notes_on_stderr = !StandardErrorIsTheScreen();
  OperatorNote("%s", StartSummary(device, port_name, options.drives).c_str());

  MainLoopSteps steps = StandardMainLoopSteps();
  line_for_notice = &line;
  wait_for_return = steps.waitForReturn;
  steps.waitForReturn = WaitForReturnThenTellLatency;
  return RunGlimbrel(steps);
}
