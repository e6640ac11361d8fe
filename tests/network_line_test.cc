// Glimbrel serving a line that a serial server exports over TCP: Debian's
// ser2net exporting end A of the virtual cable on a loopback port, Glimbrel
// connecting with rfc2217: (the server's port then follows every speed
// Glimbrel sets) or tcp: (raw bytes, the server's speed fixed), and
// build/glimbrel-ws on end B. The set-up, whole files both ways, a dropped
// connection, and a server that cannot be had at start.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/tcp_socket.h"
#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"
#include "tests/support/screen_text.h"
#include "tests/support/serial_server.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 120000;

// The file each transfer carries. What goes wrong on a network line goes
// wrong at the telnet escapes: a 0xFF byte that is not doubled or not
// undoubled, a CR that gains or loses the byte after it, an escape split
// between two TCP segments or two blocks. Two bytes in five are 0xFF here
// (beside every byte value, and in pairs), every CR pair is there, and the
// file runs past 64 KiB: the escapes are crossed more often than in a
// mebibyte of random bytes, in a tenth of its line time (ten seconds or so
// at 115200). Run in both configurations: the sanitizers watch the escaping
// and the buffers of the network line in Glimbrel and glimbrel-ws.
constexpr size_t kFileSize = 64 * 1024 + 1000;
constexpr int64_t kTransferLimitMs = 120000;

std::string DenseInTelnetBytes(uint64_t seed) {
  std::string bytes = RandomBytes(kFileSize, seed);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 5 < 2) bytes[i] = '\xff';
  }
  // CR followed by each byte value: telnet's CR NUL and CR LF among them.
  for (size_t value = 0; value < 256; ++value) {
    bytes[2 * value] = '\r';
    bytes[2 * value + 1] = static_cast<char>(value);
  }
  return bytes;
}

size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      n += name != "." && name != "..";
    }
    closedir(d);
  }
  return n;
}

struct WsRun {
  int status = -1;
  std::string out, err;
};

class NetworkLine : public testing::Test {
 protected:
  void SetUp() override {
    if (Ser2netProgram().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/deps)";
    ASSERT_EQ(mkdir(dir_.Path("drive").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.Path("local").c_str(), 0755), 0);
  }
  void TearDown() override {
    if (glimbrel_ != nullptr) glimbrel_->Kill();
  }

  // The cable with |cable_args|, end A exported by ser2net as |kind|, and
  // Glimbrel on the export, past its start screen.
  void Start(SerialServer::Kind kind, const std::vector<std::string>& cable_args) {
    std::string error;
    ASSERT_TRUE(cable_.Start(cable_args, &error)) << error;
    ASSERT_TRUE(server_.Start(kind, cable_.a(), 115200, &error)) << error;
    SpawnOptions spawn;
    spawn.cwd = dir_.path();  // its console on pipes: the log as plain lines
    glimbrel_ = StartGlimbrelPastItsStartScreen(
        {BuiltProgram("glimbrel"), "-v", "--com2=" + server_.Line(), "--drive=C:" + drive()}, spawn,
        &error);
    ASSERT_NE(glimbrel_, nullptr) << error;
  }

  std::string drive() const { return dir_.Path("drive"); }
  std::string local() const { return dir_.Path("local"); }
  std::string Log(size_t from = 0) { return ShownSince(*glimbrel_, from); }

  // Starts glimbrel-ws on |line| with |args|, in its own folder.
  std::unique_ptr<Process> StartWs(const std::string& line, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BuiltProgram("glimbrel-ws"), "--line=" + line, "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions spawn;
    spawn.cwd = local();
    std::string error;
    std::unique_ptr<Process> p = Process::Start(argv, spawn, &error);
    EXPECT_NE(p, nullptr) << error;
    return p;
  }

  // Runs glimbrel-ws on |line| with |args| to its end.
  WsRun Ws(const std::string& line, const std::vector<std::string>& args,
           int64_t limit_ms = kLimitMs) {
    WsRun run;
    std::unique_ptr<Process> p = StartWs(line, args);
    if (p == nullptr) return run;
    EXPECT_TRUE(p->Wait(limit_ms)) << "glimbrel-ws did not end";
    p->WaitForOutputEnd(limit_ms);
    run.status = p->exit_status();
    run.out = p->Output();
    run.err = p->Errors();
    return run;
  }

  // The server drops Glimbrel's connection: ser2net lets a new client take
  // the port over. Waits until Glimbrel has said so.
  void DropConnection(size_t mark) {
    std::string error;
    std::unique_ptr<NetSocket> intruder =
        ConnectTcp("127.0.0.1", std::to_string(server_.port()), 5000000, &error);
    ASSERT_NE(intruder, nullptr) << error;
    ASSERT_TRUE(WaitForShown(*glimbrel_,
                             "SerialLine(): Device " + server_.Line() + " Gone, Waiting For It\n",
                             kLimitMs, mark))
        << Log(mark);
  }

  // A file dense in telnet's bytes fetched from Glimbrel (or stored,
  // |store|) over |ws_line| comes out byte for byte, at the top speed.
  void CarryAFile(const std::string& ws_line, bool store) {
    const std::string contents = DenseInTelnetBytes(store ? 2 : 1);
    ASSERT_TRUE(dir_.WriteFile(store ? "local/big.bin" : "drive/BIG.BIN", contents));
    const WsRun run = Ws(ws_line, store ? std::vector<std::string>{"put", "big.bin", "BIG.BIN"}
                                        : std::vector<std::string>{"get", "BIG.BIN"},
                         kTransferLimitMs);
    ASSERT_EQ(run.status, 0) << run.err << Log();
    std::string arrived;
    ASSERT_TRUE(ReadWholeFile(store ? drive() + "/BIG.BIN" : local() + "/BIG.BIN", &arrived));
    EXPECT_TRUE(arrived == contents) << "the file that arrived differs";
    EXPECT_NE(Log().find("SetSerial(): Speed Set At 9\n"), std::string::npos) << Log();
  }

  // The workstation's end of the cable exported raw as well (see below).
  std::string RawWorkstationLine() {
    std::string error;
    EXPECT_TRUE(ws_server_.Start(SerialServer::Kind::kRaw, cable_.b(), 115200, &error)) << error;
    return ws_server_.Line();
  }

  ScopedTempDir dir_;
  Cable cable_;
  SerialServer server_, ws_server_;
  std::unique_ptr<Process> glimbrel_;
};

TEST_F(NetworkLine, Rfc2217StepsDownOnADirtyCableAsOnADirectLine) {
  Start(SerialServer::Kind::kRfc2217, {"--max-clean=38400"});
  ASSERT_TRUE(dir_.WriteFile("drive/NOTES.TXT", RandomBytes(20000, 3)));
  ASSERT_TRUE(dir_.WriteFile("local/back.bin", RandomBytes(20000, 4)));
  const WsRun run = Ws(cable_.b(), {"get", "NOTES.TXT", "put", "back.bin", "BACK.BIN"});
  ASSERT_EQ(run.status, 0) << run.err << Log();

  // Every speed from the top down to the clean one was tried, in order, and
  // the server's port followed each: the files went through at 38400.
  std::string setup;
  const std::string log = Log();
  for (size_t at = log.find("SetSerial(): "); at != std::string::npos;
       at = log.find("SetSerial(): ", at + 1))
    setup += log.substr(at, log.find('\n', at) + 1 - at);
  EXPECT_EQ(setup,
            "SetSerial(): Trying Speed No. 9\n"
            "SetSerial(): Trying Speed No. 8\n"
            "SetSerial(): Trying Speed No. 7\n"
            "SetSerial(): Speed Set At 7\n")
      << log;
  std::string fetched, stored;
  ASSERT_TRUE(ReadWholeFile(local() + "/NOTES.TXT", &fetched));
  ASSERT_TRUE(ReadWholeFile(drive() + "/BACK.BIN", &stored));
  EXPECT_TRUE(fetched == RandomBytes(20000, 3));
  EXPECT_TRUE(stored == RandomBytes(20000, 4));
}

TEST_F(NetworkLine, Rfc2217FetchesAFileOfTelnetBytesIntact) {
  Start(SerialServer::Kind::kRfc2217, {});
  CarryAFile(cable_.b(), false);
}

TEST_F(NetworkLine, Rfc2217StoresAFileOfTelnetBytesIntact) {
  Start(SerialServer::Kind::kRfc2217, {});
  CarryAFile(cable_.b(), true);
}

// A raw export cannot carry a speed: the server's port stays at its own
// (115200 here), so the workstation reaches its end through a raw export
// too, and the cable sees the same speed at both ends all the time.
TEST_F(NetworkLine, RawTcpFetchesAFileOfTelnetBytesIntact) {
  Start(SerialServer::Kind::kRaw, {});
  CarryAFile(RawWorkstationLine(), false);
}

TEST_F(NetworkLine, RawTcpStoresAFileOfTelnetBytesIntact) {
  Start(SerialServer::Kind::kRaw, {});
  CarryAFile(RawWorkstationLine(), true);
}

// A dropped connection gives the same messages as a device that went away,
// and a connection again at the speed agreed once the port is free.
TEST_F(NetworkLine, ADroppedConnectionIsAHangUpAndIsMadeAgain) {
  Start(SerialServer::Kind::kRfc2217, {});
  ASSERT_EQ(Ws(cable_.b(), {"ls"}).status, 0) << Log();
  const size_t mark = glimbrel_->OutputSize();
  DropConnection(mark);
  ASSERT_TRUE(WaitForShown(*glimbrel_,
                           "SerialLine(): Device " + server_.Line() + " Back At 115200 Baud\n",
                           kLimitMs, mark))
      << Log(mark);
  const WsRun again = Ws(cable_.b(), {"ls"});
  EXPECT_EQ(again.status, 0) << again.err << Log(mark);
  EXPECT_EQ(Log(mark).find("Getting Communication Parameters"), std::string::npos) << Log(mark);
}

TEST_F(NetworkLine, DuringAStoreADroppedConnectionFailsTheCommandAndHarmsNoFile) {
  Start(SerialServer::Kind::kRfc2217, {});
  const std::string old_contents = "the file as it was\n";
  ASSERT_TRUE(dir_.WriteFile("drive/KEEP.DAT", old_contents));
  ASSERT_TRUE(dir_.WriteFile("local/new.dat", RandomBytes(120000, 9)));
  const size_t mark = glimbrel_->OutputSize();
  std::unique_ptr<Process> ws = StartWs(cable_.b(), {"--timeout=1", "put", "new.dat", "KEEP.DAT"});
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(WaitForShown(*glimbrel_, "main(): Command Received", kLimitMs, mark)) << Log(mark);
  // Well into the file, which takes some ten seconds at 115200.
  usleep(1500000);
  DropConnection(mark);
  ASSERT_TRUE(WaitForShown(*glimbrel_, "main(): Failed", kLimitMs, mark)) << Log(mark);
  ASSERT_TRUE(ws->Wait(kLimitMs));
  EXPECT_EQ(ws->exit_status(), 1);
  ASSERT_TRUE(WaitForShown(*glimbrel_, "Back At 115200 Baud", kLimitMs, mark)) << Log(mark);

  std::string on_disk;
  ASSERT_TRUE(ReadWholeFile(drive() + "/KEEP.DAT", &on_disk));
  EXPECT_EQ(on_disk, old_contents) << "the old file was harmed by a cut transfer";
  EXPECT_EQ(FilesIn(drive()), 1u) << "a part of the cut file was left behind";
  const WsRun listing = Ws(cable_.b(), {"ls"});
  EXPECT_EQ(listing.status, 0) << listing.err << Log(mark);
  EXPECT_NE(listing.out.find("KEEP.DAT"), std::string::npos) << listing.out;
}

TEST_F(NetworkLine, AServerThatCannotBeHadAtStartIsOneLineAndStatusOne) {
  std::string error;
  ASSERT_TRUE(cable_.Start({}, &error)) << error;
  SerialServer raw;
  ASSERT_TRUE(raw.Start(SerialServer::Kind::kRaw, cable_.a(), 115200, &error)) << error;
  RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(closed.port());
  const std::string raw_port = "127.0.0.1:" + std::to_string(raw.port());
  struct Case {
    std::string line, message;
  };
  const Case cases[] = {
      {"tcp:" + refused, "cannot connect to tcp:" + refused + " (COM2): Connection refused"},
      {"rfc2217:" + refused,
       "cannot connect to rfc2217:" + refused + " (COM2): Connection refused"},
      {"rfc2217:" + raw_port, "cannot set up rfc2217:" + raw_port +
                                  " (COM2): the server did not answer the COM-PORT-OPTION"
                                  " (RFC 2217)"},
      {"tcp:127.0.0.1", "'tcp:127.0.0.1' names no address: use tcp:HOST:PORT"},
      {"tcp:127.0.0.1:70000", "'tcp:127.0.0.1:70000': port 70000 is out of range (1 to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::unique_ptr<Process> p = Process::Start(
        {BuiltProgram("glimbrel"), "--com2=" + c.line, "--drive=C:" + drive()}, SpawnOptions(),
        &error);
    ASSERT_NE(p, nullptr) << error;
    ASSERT_TRUE(p->Wait(kLimitMs));
    p->WaitForOutputEnd(kLimitMs);
    EXPECT_EQ(p->exit_status(), 1);
    EXPECT_EQ(p->Errors(), "glimbrel: " + c.message + "\n");
    EXPECT_EQ(p->Output(), "");
  }
}

}  // namespace
}  // namespace e2e
