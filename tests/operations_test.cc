// build/glimbrel as the people who run it meet it: a log file that keeps
// every line, a service unit and a udev rule that their tools accept, and an
// Amiga emulator served through socat over TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/linux/linux_serial_line.h"
#include "testing/log_lines.h"
#include "tests/support/harness.h"
#include "workstation/peer.h"
#include "workstation/remote_commands.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 30000;

// |name| found on $PATH, or empty.
std::string OnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::unique_ptr<Process> StartGlimbrel(const std::vector<std::string>& args, std::string* error) {
  std::vector<std::string> argv = {BuiltProgram("glimbrel")};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.env = {"TERM=xterm"};
  return Process::Start(argv, options, error);
}

// The workstation on a line opened at |path|.
struct WorkstationEnd {
  bool Begin(const std::string& path, std::string* error) {
    line = LinuxSerialLine::Open(path, "workstation end", error);
    if (line == nullptr) return false;
    ws.line = line.get();
    ws.clock = &SystemClock();
    ws.connect_timeout_us = 120'000'000;
    WsResult r = Connect(ws);
    if (!r.ok()) *error = r.message;
    return r.ok();
  }
  ~WorkstationEnd() { ws.line = nullptr; }

  std::unique_ptr<LinuxSerialLine> line;
  Workstation ws;
};

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return i;
  return std::string::npos;
}

TEST(ProgramLogFile, KeepsTheStartScreenAndEveryLineWithItsTimeWithoutVerbose) {
  Cable cable;
  std::string error;
  ASSERT_TRUE(cable.Start({}, &error)) << error;
  ScopedTempDir dir;
  ASSERT_TRUE(dir.WriteFile("drive/NOTES.TXT", "notes\n"));
  // A line from an earlier run stays: the file is appended to.
  ASSERT_TRUE(dir.WriteFile("glimbrel.log", "earlier\n"));
  std::unique_ptr<Process> glimbrel =
      StartGlimbrel({"--com2=" + cable.a(), "--drive=C:" + dir.Path("drive"),
                     "--log=" + dir.Path("glimbrel.log")},
                    &error);
  ASSERT_NE(glimbrel, nullptr) << error;
  glimbrel->CloseInput();
  WorkstationEnd end;
  ASSERT_TRUE(end.Begin(cable.b(), &error)) << error << "\n" << glimbrel->Output();
  std::vector<std::string> listing;
  ASSERT_TRUE(ListRemoteDirectory(end.ws, &listing).ok());
  ASSERT_TRUE(QuitRemote(end.ws).ok());
  ASSERT_TRUE(glimbrel->Wait(kLimitMs));
  EXPECT_EQ(glimbrel->exit_status(), 0);

  std::string log_text;
  ASSERT_TRUE(ReadWholeFile(dir.Path("glimbrel.log"), &log_text));
  ASSERT_EQ(log_text.rfind("earlier\n", 0), 0u);
  ASSERT_TRUE(dir.WriteFile("glimbrel.log", log_text.substr(8)));
  std::vector<std::string> lines = LogLines(dir.Path("glimbrel.log"));
  EXPECT_TRUE(AllStamped(lines)) << log_text;
  ASSERT_GE(lines.size(), 5u);
  // Ours first, once the device is open: what runs where.
  EXPECT_EQ(lines[0], "glimbrel: Glimbrel " GLIMBREL_VERSION " on " + cable.a() +
                          " (COM2), drives C: " + dir.Path("drive"));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5),
            (std::vector<std::string>{"Glimbrel V2.0 Beta (Invoke With ? Or /? For Information)",
                                      "Using Serial Port 2", "Press Control-Break To Quit",
                                      "Press Return Key To Begin:"}));
  const size_t exchange = IndexOf(lines, "main(): Getting Communication Parameters... Done");
  const size_t dir_command = IndexOf(lines, "main(): Command Received: DIR...");
  const size_t quit = IndexOf(lines, "main(): Command Received: Quiting...");
  ASSERT_NE(exchange, std::string::npos) << log_text;
  ASSERT_NE(dir_command, std::string::npos) << log_text;
  ASSERT_NE(quit, std::string::npos) << log_text;
  EXPECT_LT(exchange, dir_command);
  EXPECT_LT(dir_command, quit);
  EXPECT_EQ(lines.back(), "Glimbrel: Quitted");
  // Not verbose: the screen had none of it.
  EXPECT_EQ(glimbrel->Output().find("main(): "), std::string::npos) << glimbrel->Output();
}

// A name from the workstation with line ends and escape sequences: on the
// verbose screen and in the log file alike it stays inside its own line and
// cannot act on a terminal.
TEST(ProgramLogFile, ANameFromTheLineForgesNoLineOnTheScreenOrInTheFile) {
  Cable cable;
  std::string error;
  ASSERT_TRUE(cable.Start({}, &error)) << error;
  ScopedTempDir dir;
  ASSERT_TRUE(dir.WriteFile("drive/NOTES.TXT", "notes\n"));
  std::unique_ptr<Process> glimbrel =
      StartGlimbrel({"-v", "--com2=" + cable.a(), "--drive=C:" + dir.Path("drive"),
                     "--log=" + dir.Path("glimbrel.log")},
                    &error);
  ASSERT_NE(glimbrel, nullptr) << error;
  glimbrel->CloseInput();
  WorkstationEnd end;
  ASSERT_TRUE(end.Begin(cable.b(), &error)) << error << "\n" << glimbrel->Output();
  const std::string hostile = "X\nmain(): Done\r\x1b]0;owned\x07\x9b" "2J";
  EXPECT_FALSE(FetchFromRemote(end.ws, hostile, dir.Path("local.bin"), false).ok());
  ASSERT_TRUE(QuitRemote(end.ws).ok());
  ASSERT_TRUE(glimbrel->Wait(kLimitMs));
  glimbrel->WaitForOutputEnd(kLimitMs);

  const std::string shown = "SendToAmiga(): Name = 'X?main(): Done??]0;owned??2J'";
  std::string log_text;
  ASSERT_TRUE(ReadWholeFile(dir.Path("glimbrel.log"), &log_text));
  const std::vector<std::string> lines = LogLines(dir.Path("glimbrel.log"));
  EXPECT_TRUE(AllStamped(lines)) << log_text;
  EXPECT_NE(IndexOf(lines, shown), std::string::npos) << log_text;
  const std::string screen = glimbrel->Output();
  EXPECT_NE(screen.find("\n" + shown + "\n"), std::string::npos) << screen;
  for (const std::string& text : {log_text, screen}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x9b'), std::string::npos) << text;
  }
}

TEST(ProgramLogFile, ALogFileThatCannotBeWrittenIsNamedBeforeTheDevice) {
  ScopedTempDir dir;
  std::string error;
  std::unique_ptr<Process> glimbrel = StartGlimbrel(
      {"--log=" + dir.Path("missing/glimbrel.log"), "--com2=/nonexistent/ttyNONE"}, &error);
  ASSERT_NE(glimbrel, nullptr) << error;
  glimbrel->CloseInput();
  ASSERT_TRUE(glimbrel->Wait(kLimitMs));
  glimbrel->WaitForOutputEnd(kLimitMs);
  EXPECT_EQ(glimbrel->exit_status(), 2);
  EXPECT_EQ(glimbrel->Errors(), "glimbrel: cannot open log file " + dir.Path("missing/glimbrel.log") +
                                    ": No such file or directory\n");
}

// The service unit as shipped, with the program's path made the built one.
TEST(Contrib, TheServiceUnitPassesSystemdAnalyzeAndItsOptionsAreTaken) {
  std::string unit;
  ASSERT_TRUE(ReadWholeFile(std::string(GLIMBREL_SOURCE_DIR) + "/contrib/glimbrel.service", &unit));
  for (const char* line : {"StandardInput=null\n", "Restart=always\n", "/dev/serial/by-id/",
                           "--drive=C:/srv/", " --wait-for-device ", " --log=/var/log/"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // Not verbose: the screen's lines, every repeat kept, stay out of the
  // journal; the log file counts repeats.
  EXPECT_EQ(unit.find("glimbrel -v"), std::string::npos) << unit;
  const std::string installed = "/usr/local/bin/glimbrel";
  const size_t at = unit.find(installed);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, installed.size(), BuiltProgram("glimbrel"));
  ScopedTempDir dir;
  ASSERT_TRUE(dir.WriteFile("glimbrel.service", unit));

  // The options of ExecStart, with the places made the test's own: the
  // program gets as far as the device, which is not there, and waits for it
  // until it is stopped.
  const size_t exec = unit.find("\nExecStart=");
  ASSERT_NE(exec, std::string::npos);
  std::string command;
  // Its continuation lines joined: a backslash at a line's end.
  for (size_t i = exec + std::strlen("\nExecStart="); i < unit.size() && unit[i] != '\n'; ++i) {
    if (unit[i] == '\\' && i + 1 < unit.size() && unit[i + 1] == '\n') {
      command += ' ';
      i += 1;
      continue;
    }
    command += unit[i];
  }
  std::vector<std::string> args;
  std::stringstream words(command);
  std::string program;
  words >> program;
  ASSERT_TRUE(dir.WriteFile("srv/.keep", ""));
  for (std::string word; words >> word;) {
    if (word.rfind("--com2=", 0) == 0) word = "--com2=" + dir.Path("no-such-adapter");
    if (word.rfind("--drive=C:", 0) == 0) word = "--drive=C:" + dir.Path("srv");
    if (word.rfind("--log=", 0) == 0) word = "--log=" + dir.Path("glimbrel.log");
    args.push_back(word);
  }
  std::string error;
  std::unique_ptr<Process> glimbrel = StartGlimbrel(args, &error);
  ASSERT_NE(glimbrel, nullptr) << error;
  glimbrel->CloseInput();
  EXPECT_NE(glimbrel->WaitForErrors("glimbrel: " + dir.Path("no-such-adapter") +
                                        " (COM2) is not there: waiting for it to appear\n",
                                    kLimitMs),
            std::string::npos)
      << glimbrel->Errors();
  ASSERT_TRUE(glimbrel->Signal(SIGTERM));
  ASSERT_TRUE(glimbrel->Wait(kLimitMs));
  glimbrel->WaitForOutputEnd(kLimitMs);
  EXPECT_EQ(glimbrel->exit_status(), 0) << glimbrel->Errors();

  const std::string analyze = OnPath("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  std::unique_ptr<Process> verify = Process::Start(
      {analyze, "verify", "--man=no", dir.Path("glimbrel.service")}, SpawnOptions{}, &error);
  ASSERT_NE(verify, nullptr) << error;
  ASSERT_TRUE(verify->Wait(kLimitMs));
  verify->WaitForOutputEnd(kLimitMs);
  EXPECT_EQ(verify->exit_status(), 0) << verify->Output() << verify->Errors();
  EXPECT_EQ(verify->Errors(), "");
}

TEST(Contrib, TheUdevRuleSetsTheFtdiLatencyTimerAndPassesUdevadm) {
  std::string rule;
  const std::string path =
      std::string(GLIMBREL_SOURCE_DIR) + "/contrib/99-glimbrel-ftdi-latency.rules";
  ASSERT_TRUE(ReadWholeFile(path, &rule));
  // "change" too: udevadm trigger sends it for an adapter plugged in already.
  EXPECT_NE(rule.find("ACTION==\"add|change\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
                      "ATTR{latency_timer}=\"1\""),
            std::string::npos)
      << rule;
  const std::string udevadm = OnPath("udevadm");
  if (udevadm.empty()) GTEST_SKIP() << "udevadm is not installed";
  std::string error;
  std::unique_ptr<Process> verify =
      Process::Start({udevadm, "verify", path}, SpawnOptions{}, &error);
  ASSERT_NE(verify, nullptr) << error;
  ASSERT_TRUE(verify->Wait(kLimitMs));
  verify->WaitForOutputEnd(kLimitMs);
  // udevadm from before systemd 254 has no verify: nothing to check with.
  if (verify->Errors().find("Unknown command") != std::string::npos)
    GTEST_SKIP() << "this udevadm cannot verify rules";
  EXPECT_EQ(verify->exit_status(), 0) << verify->Output() << verify->Errors();
}

struct ScriptRun {
  int status = -1;
  std::string out, err;
};
ScriptRun RunScript(const std::vector<std::string>& argv) {
  ScriptRun run;
  std::string error;
  std::unique_ptr<Process> p = Process::Start(argv, SpawnOptions{}, &error);
  if (p == nullptr) {
    ADD_FAILURE() << error;
    return run;
  }
  p->CloseInput();
  if (!p->Wait(kLimitMs)) {
    ADD_FAILURE() << argv[0] << " did not end";
    return run;
  }
  p->WaitForOutputEnd(kLimitMs);
  run.status = p->exit_status();
  run.out = p->Output();
  run.err = p->Errors();
  return run;
}

TEST(Scripts, EachHasHelpThatIsItsOwnTextAndNamesWhatItCannotFind) {
  const std::string scripts = std::string(GLIMBREL_SOURCE_DIR) + "/scripts/";
  for (const char* name : {"demo", "test", "bench", "fuzz", "deps"}) {
    ScriptRun run = RunScript({scripts + name, "--help"});
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_NE(run.out.find(std::string("scripts/") + name), std::string::npos) << run.out;
    // Only the opening comment, and nothing of the script itself.
    EXPECT_EQ(run.out.find("set -euo"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "") << name;
  }
  ScriptRun demo = RunScript({scripts + "demo", "--build-dir=/nonexistent/build", "--no-build"});
  EXPECT_NE(demo.status, 0);
  EXPECT_NE(demo.err.find("no build directory /nonexistent/build"), std::string::npos) << demo.err;
  // The Amiga session names what it lacks and how to install it: here a
  // build directory holding the PC's programs and no Amiga ones.
  ScopedTempDir pc_only;
  for (const char* tool : {"glimbrel", "glimbrel-ws", "glimbrel-cable"}) {
    ASSERT_EQ(symlink(BuiltProgram(tool).c_str(), pc_only.Path(tool).c_str()), 0) << tool;
  }
  ScriptRun amiga =
      RunScript({scripts + "demo", "--amiga", "--no-build", "--build-dir=" + pc_only.path()});
  EXPECT_EQ(amiga.status, 1);
  EXPECT_NE(amiga.err.find("scripts/deps --for=amiga"), std::string::npos) << amiga.err;
  EXPECT_EQ(amiga.out, "");
  ScriptRun deps = RunScript({scripts + "deps", "--for=everything"});
  EXPECT_EQ(deps.status, 2);
  EXPECT_NE(deps.err.find("'--for=everything'"), std::string::npos) << deps.err;
}

// An emulator's serial port as a TCP socket on the loopback, the port
// chosen by the kernel: the test listens, as an emulator does, and relays
// the bytes to a pty whose other end the workstation opens.
class EmulatorSocket {
 public:
  EmulatorSocket() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 1) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0)
      return;
    pty_path_ = name;
    relay_ = std::thread([this] { Relay(); });
  }
  ~EmulatorSocket() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    for (int fd : {listen_fd_, master_, connection_})
      if (fd >= 0) close(fd);
  }
  int port() const { return port_; }
  // Where the workstation opens its end.
  const std::string& pty_path() const { return pty_path_; }

 private:
  void Relay() {
    while (!stop_ && connection_ < 0) {
      pollfd ready = {listen_fd_, POLLIN, 0};
      if (poll(&ready, 1, 100) > 0) connection_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // One byte at a time each way: without this every small write waits
    // for the acknowledgement of the one before (Nagle).
    const int on = 1;
    setsockopt(connection_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char buffer[4096];
    while (!stop_) {
      pollfd fds[2] = {{connection_, POLLIN, 0}, {master_, POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        // The workstation's pty end not open yet, or closed: no bytes.
        if (n <= 0) {
          if (i == 0) return;
          usleep(10000);
          continue;
        }
        WriteAll(fds[1 - i].fd, buffer, static_cast<size_t>(n));
      }
    }
  }
  static void WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t done = write(fd, data, n);
      if (done <= 0) return;
      data += done;
      n -= static_cast<size_t>(done);
    }
  }

  int listen_fd_ = -1, master_ = -1, connection_ = -1;
  int port_ = 0;
  std::string pty_path_;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

TEST(Emulator, SocatBetweenItsTcpSerialPortAndAPtyCarriesAFileIntact) {
  const std::string socat = OnPath("socat");
  ASSERT_FALSE(socat.empty()) << "socat is not installed (scripts/deps --for=test installs it)";
  EmulatorSocket emulator;
  ASSERT_NE(emulator.port(), 0);
  ASSERT_FALSE(emulator.pty_path().empty());
  ScopedTempDir dir;
  std::string data(64 * 1024, '\0');
  std::mt19937 random(15);
  for (char& c : data) c = static_cast<char>(random());
  ASSERT_TRUE(dir.WriteFile("drive/GAME.ADF", data));

  // As the README says: socat makes the pty and connects it to the
  // emulator's socket; Glimbrel serves the pty.
  const std::string link = dir.Path("amiga-serial");
  std::string error;
  std::unique_ptr<Process> relay = Process::Start(
      {socat, "PTY,link=" + link + ",rawer", "TCP:127.0.0.1:" + std::to_string(emulator.port()) + ",nodelay"},
      SpawnOptions{}, &error);
  ASSERT_NE(relay, nullptr) << error;
  ASSERT_TRUE(WaitForPath(link, kLimitMs)) << relay->Errors();
  std::unique_ptr<Process> glimbrel =
      StartGlimbrel({"--com2=" + link, "--drive=C:" + dir.Path("drive")}, &error);
  ASSERT_NE(glimbrel, nullptr) << error;
  glimbrel->CloseInput();

  WorkstationEnd end;
  ASSERT_TRUE(end.Begin(emulator.pty_path(), &error))
      << error << "\n" << glimbrel->Errors() << relay->Errors();
  ASSERT_TRUE(FetchFromRemote(end.ws, "GAME.ADF", dir.Path("fetched.adf"), false).ok());
  std::string fetched;
  ASSERT_TRUE(ReadWholeFile(dir.Path("fetched.adf"), &fetched));
  EXPECT_TRUE(fetched == data) << "the file came through changed (" << fetched.size() << " bytes)";
  ASSERT_TRUE(QuitRemote(end.ws).ok());
  ASSERT_TRUE(glimbrel->Wait(kLimitMs));
  EXPECT_EQ(glimbrel->exit_status(), 0);
}

}  // namespace
}  // namespace e2e
